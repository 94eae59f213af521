// The worked exchange of docs/protocol.md, replayed against the built daemon: each "peer"
// block is sent as written and the daemon must answer exactly the "daemon" block that follows.
// A ".." in a daemon block stands for one varint of any value (a duration), and the answer
// must still split exactly into frames whose lengths hold.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/rpc_client.h"
#include "vorrel/agent.pb.h"

namespace vorrel::testing {
namespace {

// A byte of a block, or kAnyVarint.
constexpr int kAnyVarint = -1;

// One fenced block "```hex SIDE NAME": the bytes it spells.
struct Block {
  std::string side;  // "peer" or "daemon"
  std::string name;
  std::vector<int> pattern;
  int line = 0;  // of the opening fence, for messages

  bool literal() const {
    return std::find(pattern.begin(), pattern.end(), kAnyVarint) == pattern.end();
  }
  std::string bytes() const { return std::string(pattern.begin(), pattern.end()); }
};

// Hex byte pairs (or "..") separated by blanks; "#" starts a comment. Anything else is a
// fault of the document.
Result<std::vector<int>> parseHexLine(const std::string& raw) {
  std::string line = raw.substr(0, raw.find('#'));
  std::istringstream words(line);
  std::vector<int> out;
  for (std::string w; words >> w;) {
    if (w == "..") {
      out.push_back(kAnyVarint);
      continue;
    }
    if (w.size() != 2 || !isxdigit(static_cast<unsigned char>(w[0])) ||
        !isxdigit(static_cast<unsigned char>(w[1]))) {
      return Error("not a hex byte: " + w);
    }
    out.push_back(std::stoi(w, nullptr, 16));
  }
  return out;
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

// Reads from `client` what `pattern` matches, byte by byte; fails at the first byte that does
// not match, with what had been read.
Result<std::string> readMatching(tls::testing::TlsClient& client,
                                 const std::vector<int>& pattern) {
  std::string got;
  auto next = [&]() -> Result<uint8_t> {
    Result<std::string> b = client.ReadExactly(1);
    if (!b.ok()) return std::move(b).error();
    if (b->size() != 1) return Error("connection ended after " + std::to_string(got.size()));
    got += (*b)[0];
    return static_cast<uint8_t>((*b)[0]);
  };
  for (int want : pattern) {
    if (want == kAnyVarint) {
      for (int i = 0;; ++i) {
        Result<uint8_t> b = next();
        if (!b.ok()) return std::move(b).error();
        if (*b < 0x80) break;
        if (i == 9) return Error("varint too long");
      }
      continue;
    }
    Result<uint8_t> b = next();
    if (!b.ok()) return std::move(b).error();
    if (*b != want) {
      return Error("byte " + std::to_string(got.size() - 1) + " differs, read: " + hex(got));
    }
  }
  return got;
}

// Splits `bytes` into frames: header, three varints, data of the third's length. Returns the
// frames' data, or an error when the bytes do not split exactly.
Result<std::vector<std::string>> splitFrames(std::string_view bytes) {
  std::vector<std::string> out;
  size_t i = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && i < bytes.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(bytes[i++]);
      *v |= uint64_t(b & 0x7F) << shift;
      if (b < 0x80) return true;
    }
    return false;
  };
  while (i < bytes.size()) {
    ++i;  // header
    uint64_t stream, message, len;
    if (!varint(&stream) || !varint(&message) || !varint(&len) || len > bytes.size() - i) {
      return Error("bytes do not split into frames");
    }
    out.emplace_back(bytes.substr(i, len));
    i += len;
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
      Result<std::vector<int>> bytes = parseHexLine(line);
      if (!bytes.ok()) {
        return Error(path + ":" + std::to_string(n) + ": " + bytes.error().text());
      }
      open->pattern.insert(open->pattern.end(), bytes->begin(), bytes->end());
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

TEST(ProtocolDocument, WorkedExchangeIsWhatTheDaemonDoes) {
  signal(SIGPIPE, SIG_IGN);
  Result<std::vector<Block>> blocks = readBlocks(VORREL_PROTOCOL_DOC);
  ASSERT_TRUE(blocks.ok()) << blocks.error().text();

  // Pairs in document order: a peer block, then the daemon block of the same name.
  struct Exchange {
    std::string name;
    std::string peer;
    std::vector<int> daemon;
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
    ASSERT_TRUE(b.literal()) << "a peer block sends bytes, not patterns";
    exchanges.push_back({b.name, b.bytes(), answer.pattern});
  }
  // The exchanges the document's text refers to.
  std::vector<std::string> names;
  for (const Exchange& e : exchanges) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"cpuusage", "echo", "false", "unknown", "metadata",
                                             "exec"}));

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
    Result<std::string> got = readMatching(**client, e.daemon);
    ASSERT_TRUE(got.ok()) << got.error().text();
    Result<std::vector<std::string>> frames = splitFrames(*got);
    ASSERT_TRUE(frames.ok()) << frames.error().text() << ": " << hex(*got);
    if (e.name == "exec") {
      // The exit record, whose duration the block leaves open, is a whole ExecEvent.
      ASSERT_EQ(frames->size(), 3u);
      ExecEvent exit;
      ASSERT_TRUE(exit.ParseFromString((*frames)[1]));
      EXPECT_TRUE(exit.GetReflection()->GetUnknownFields(exit).empty());
      EXPECT_TRUE(exit.exit().GetReflection()->GetUnknownFields(exit.exit()).empty());
      EXPECT_EQ(exit.exit().output_bytes(), 3u);
      EXPECT_GT(exit.exit().duration_us(), 0u);
    }
  }
  // Nothing beyond the documented bytes came, and the connection still serves calls.
  Result<CallReply> next = CallUnary(**client, 100, "/vorrel.Vorrel/CPUusage", "");
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->code, 12u);
  EXPECT_EQ(next->error, "Unimplemented");
}

}  // namespace
}  // namespace vorrel::testing
