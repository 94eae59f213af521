#include "ctl/process_policy.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "base/limits.h"
#include "ctl/ctl.h"

namespace vorrel::ctl {

namespace {

// Set to 0 by the policy's constructor on the main thread, counted up by the handler.
std::atomic<int> g_interrupts{0};
// The SIGINT handler found at construction; main thread only.
struct sigaction g_old_int {};

void onInterrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) {
    static const char msg[] = "\nvorrelctl: interrupted again: exiting at once\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(kExitInterrupted);
  }
}

}  // namespace

CallerProcessPolicy::CallerProcessPolicy() {
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  g_interrupts.store(0);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_old_int);
}

CallerProcessPolicy::~CallerProcessPolicy() { ::sigaction(SIGINT, &g_old_int, nullptr); }

bool CallerProcessPolicy::Interrupted() const { return g_interrupts.load() > 0; }

}  // namespace vorrel::ctl
