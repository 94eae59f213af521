// The main function of every test binary. A test client that writes to a connection the other
// side has already closed must see EPIPE and report it, not die of SIGPIPE, so the signal is
// ignored in the test process. Processes that tests start get the default action back (the
// spawn helpers reset every signal).

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
