// What the built daemon does about its resources: it raises its descriptor limit at start-up,
// and a connection that never starts its handshake costs it one thread, no more, while others
// are served.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

// The soft and hard "Max open files" of process `pid`, from /proc.
std::pair<std::string, std::string> openFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DaemonResources, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max <= 256) {
    GTEST_SKIP() << "no finite hard limit above 256";
  }
  TempDir dir;
  DaemonOptions options;
  options.cwd = dir.path();
  options.loglevel = "info";
  options.env = {"PATH=/usr/bin:/bin"};
  options.wrapper = {"prlimit", "--nofile=256:" + std::to_string(lim.rlim_max), "--"};
  auto daemon = StartInsecureDaemon(options);
  ASSERT_TRUE(daemon.ok()) << daemon.error().text();
  auto [soft, hard] = openFilesLimit(daemon->process->pid());
  EXPECT_EQ(hard, std::to_string(lim.rlim_max));
  EXPECT_EQ(soft, hard);
}

TEST(DaemonResources, SilentConnectionsCostOneThreadEachAndOthersAreServed) {
  TempDir dir;
  DaemonOptions options;
  options.cwd = dir.path();
  options.loglevel = "info";
  options.env = {"PATH=/usr/bin:/bin"};
  auto daemon = StartInsecureDaemon(options);
  ASSERT_TRUE(daemon.ok()) << daemon.error().text();
  const pid_t pid = daemon->process->pid();
  // The serving threads have all started once a connection has been accepted; without it the
  // count is the daemon's own.
  int baseline = 0;
  {
    auto warm = ConnectToDaemon(daemon->port, Duration(10000));
    ASSERT_TRUE(warm.ok()) << warm.error().text();
    ASSERT_TRUE(CallUnary(**warm, 1, "/vorrel.Vorrel/CPUusage", "").ok());
    baseline = ThreadCount(pid) - 1;
  }
  ASSERT_TRUE(WaitFor([&] { return ThreadCount(pid) == baseline; }, Duration(10000)));

  constexpr int kSilent = 50;
  std::vector<UniqueFd> silent;
  for (int i = 0; i < kSilent; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(daemon->port));
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(std::move(fd));
  }
  ASSERT_TRUE(WaitFor([&] { return ThreadCount(pid) == baseline + kSilent; }, Duration(10000)))
      << ThreadCount(pid) << " threads, " << baseline << " before";

  // A client that does speak is served at once, on one more thread.
  auto client = ConnectToDaemon(daemon->port, Duration(10000));
  ASSERT_TRUE(client.ok()) << client.error().text();
  Result<CallReply> reply = CallUnary(**client, 1, "/vorrel.Vorrel/CPUusage", "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->code, 12u);
  EXPECT_EQ(ThreadCount(pid), baseline + kSilent + 1);

  silent.clear();
  client->reset();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount(pid) == baseline; }, Duration(10000)))
      << ThreadCount(pid) << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace vorrel::testing
