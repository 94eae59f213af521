// The worked exchange of docs/protocol.md, replayed against the built daemon: each "peer"
// block is sent as written and the daemon must answer exactly the "daemon" block that follows.

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/rpc_client.h"

namespace vorrel::testing {
namespace {

// One fenced block "```hex SIDE NAME": the bytes it spells.
struct Block {
  std::string side;  // "peer" or "daemon"
  std::string name;
  std::string bytes;
  int line = 0;  // of the opening fence, for messages
};

// Hex byte pairs separated by blanks; "#" starts a comment. Anything else is a fault of the
// document.
Result<std::string> parseHexLine(const std::string& raw) {
  std::string line = raw.substr(0, raw.find('#'));
  std::istringstream words(line);
  std::string out;
  for (std::string w; words >> w;) {
    if (w.size() != 2 || !isxdigit(static_cast<unsigned char>(w[0])) ||
        !isxdigit(static_cast<unsigned char>(w[1]))) {
      return Error("not a hex byte: " + w);
    }
    out += static_cast<char>(std::stoi(w, nullptr, 16));
  }
  return out;
}

Result<std::vector<Block>> readBlocks(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot open " + path);
  std::vector<Block> blocks;
  std::string line;
  int n = 0;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    ++n;
    if (open) {
      if (line.rfind("```", 0) == 0) {
        open = nullptr;
        continue;
      }
      Result<std::string> bytes = parseHexLine(line);
      if (!bytes.ok()) {
        return Error(path + ":" + std::to_string(n) + ": " + bytes.error().text());
      }
      open->bytes += *bytes;
      continue;
    }
    if (line.rfind("```hex ", 0) != 0) continue;
    std::istringstream info(line.substr(7));
    Block b;
    info >> b.side >> b.name;
    b.line = n;
    if ((b.side != "peer" && b.side != "daemon") || b.name.empty()) {
      return Error(path + ":" + std::to_string(n) + ": expected ```hex peer|daemon NAME");
    }
    blocks.push_back(std::move(b));
    open = &blocks.back();
  }
  if (open) return Error(path + ": unclosed block");
  return blocks;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ProtocolDocument, WorkedExchangeIsWhatTheDaemonDoes) {
  signal(SIGPIPE, SIG_IGN);
  Result<std::vector<Block>> blocks = readBlocks(VORREL_PROTOCOL_DOC);
  ASSERT_TRUE(blocks.ok()) << blocks.error().text();

  // Pairs in document order: a peer block, then the daemon block of the same name.
  struct Exchange {
    std::string name;
    std::string peer;
    std::string daemon;
  };
  std::vector<Exchange> exchanges;
  for (size_t i = 0; i < blocks->size(); ++i) {
    const Block& b = (*blocks)[i];
    SCOPED_TRACE("line " + std::to_string(b.line));
    ASSERT_EQ(b.side, "peer") << "a daemon block without its peer block";
    ASSERT_LT(i + 1, blocks->size()) << "no daemon block for " << b.name;
    const Block& answer = (*blocks)[++i];
    ASSERT_EQ(answer.side, "daemon");
    ASSERT_EQ(answer.name, b.name);
    exchanges.push_back({b.name, b.bytes, answer.bytes});
  }
  // The exchanges the document's text refers to.
  std::vector<std::string> names;
  for (const Exchange& e : exchanges) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"cpuusage", "echo", "false", "unknown", "metadata"}));

  TempDir dir;
  DaemonOptions options;
  options.cwd = dir.path();
  options.env = {"PATH=/usr/bin:/bin"};
  Result<Daemon> daemon = StartInsecureDaemon(options);
  ASSERT_TRUE(daemon.ok()) << daemon.error().text();
  Result<std::unique_ptr<tls::testing::TlsClient>> client =
      ConnectToDaemon(daemon->port, Duration(10000));
  ASSERT_TRUE(client.ok()) << client.error().text();

  // All on one connection, one exchange after the other, as the document tells them.
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE((*client)->Write(e.peer).ok());
    Result<std::string> got = (*client)->ReadExactly(e.daemon.size());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(hex(*got), hex(e.daemon));
  }
  // Nothing beyond the documented bytes came, and the connection still serves calls.
  Result<CallReply> next = CallUnary(**client, 100, "/vorrel.Vorrel/CPUusage", "");
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->code, 12u);
  EXPECT_EQ(next->error, "Unimplemented");
}

}  // namespace
}  // namespace vorrel::testing
