// PutFile and GetFile as a peer meets them: the built daemon runs in insecure mode on a free
// loopback port, and the test speaks the frame protocol to it over TLS itself, with records
// encoded and decoded by hand, field by field:
//   PutFileRequest: start = 1 (PutFileStart: path 1, mode 2, owner 3, group 4, size 5,
//                   sha256 6, mkdirs 7), data = 2
//   PutFileResponse: state = 1 (CHANGED 1, UNCHANGED 2)
//   GetFileRequest: path = 1, max_size = 2
//   GetFileEvent: info = 1 (FileInfo: size 1, mode 2, uid 3, gid 4, owner 5, group 6,
//                 mtime_ns 7), data = 2, sha256 = 3

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"
#include "tls/sha256.h"
#include "tls/testing/tls_client.h"

namespace vorrel::testing {
namespace {

using namespace std::string_literals;

constexpr char kPutFile[] = "/vorrel.Agent/PutFile";
constexpr char kGetFile[] = "/vorrel.Agent/GetFile";

std::string varintField(uint8_t tag, uint64_t v) {
  std::string out(1, static_cast<char>(tag));
  AppendVarint(out, v);
  return out;
}

struct Start {
  std::string path;
  uint32_t mode = 0644;
  std::string owner, group;
  uint64_t size = 0;
  std::string sha256;
  bool mkdirs = false;
};

Start startFor(const std::string& path, std::string_view content) {
  return Start{path, 0644, "", "", content.size(), *tls::Sha256Of(content), false};
}

std::string startRecord(const Start& s) {
  std::string inner = LengthDelimited(0x0A, s.path) + varintField(0x10, s.mode);
  if (!s.owner.empty()) inner += LengthDelimited(0x1A, s.owner);
  if (!s.group.empty()) inner += LengthDelimited(0x22, s.group);
  inner += varintField(0x28, s.size) + LengthDelimited(0x32, s.sha256);
  if (s.mkdirs) inner += varintField(0x38, 1);
  return LengthDelimited(0x0A, inner);
}

// The start record, then the content in records of 32 KiB.
std::vector<std::string> putRecords(const Start& s, std::string_view content) {
  std::vector<std::string> out = {startRecord(s)};
  for (size_t at = 0; at < content.size(); at += 32768) {
    out.push_back(LengthDelimited(0x12, content.substr(at, 32768)));
  }
  return out;
}

std::string getRequest(const std::string& path, uint64_t max_size = 0) {
  std::string out = LengthDelimited(0x0A, path);
  if (max_size != 0) out += varintField(0x10, max_size);
  return out;
}

// One field of a record: its number, and its value as a number or as bytes.
struct Field {
  int number = 0;
  uint64_t value = 0;
  std::string bytes;
};

// Reads the fields of a record that holds only varint and length-delimited ones.
Result<std::vector<Field>> parseFields(std::string_view b) {
  std::vector<Field> fields;
  size_t i = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64 && i < b.size(); shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(b[i++]);
      *v |= uint64_t(byte & 0x7F) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  };
  while (i < b.size()) {
    uint64_t tag = 0;
    Field f;
    if (!varint(&tag)) return Error("bad tag");
    f.number = static_cast<int>(tag >> 3);
    if ((tag & 7) == 0) {
      if (!varint(&f.value)) return Error("bad varint");
    } else if ((tag & 7) == 2) {
      uint64_t n = 0;
      if (!varint(&n) || n > b.size() - i) return Error("bad length");
      f.bytes.assign(b.substr(i, n));
      i += n;
    } else {
      return Error("unexpected wire type");
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

Result<Daemon> startDaemon(const TempDir& dir) {
  return StartInsecureDaemon({EnvironWithout({}), dir.path(), {}});
}

class FilesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Daemon> d = startDaemon(daemon_dir_);
    ASSERT_TRUE(d.ok()) << d.error().text();
    daemon_ = std::move(d->process);
    port_ = d->port;
    Result<std::unique_ptr<tls::testing::TlsClient>> c = ConnectToDaemon(port_, Duration(20000));
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = std::move(*c);
  }

  // The next call's stream ID on the test's connection.
  uint64_t nextStream() { return stream_ += 2; }

  Result<StreamReply> put(const Start& s, std::string_view content) {
    return CallStream(*client_, nextStream(), kPutFile, putRecords(s, content));
  }

  TempDir daemon_dir_;
  TempDir dir_;
  std::unique_ptr<Process> daemon_;
  int port_ = 0;
  std::unique_ptr<tls::testing::TlsClient> client_;
  uint64_t stream_ = static_cast<uint64_t>(-1);
};

TEST_F(FilesE2eTest, PutWritesContentModeAndOwnerThenAnswersUnchanged) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
  Start s = startFor(dir_.Path("etc/app/app.conf"), content);
  s.mode = 0640;
  s.mkdirs = true;
  if (::geteuid() == 0) {
    s.owner = "nobody";
    s.group = "65534";
  }
  Result<StreamReply> r = put(s, content);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->records, std::vector<std::string>{"\x08\x01"});  // CHANGED
  EXPECT_EQ(ReadWholeFile(s.path), content);
  struct stat st {};
  ASSERT_EQ(::lstat(s.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 65534u : ::geteuid());
  EXPECT_EQ(st.st_gid, ::geteuid() == 0 ? 65534u : ::getegid());
  ASSERT_EQ(::stat(dir_.Path("etc/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  r = put(s, content);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->records, std::vector<std::string>{"\x08\x02"});  // UNCHANGED
  EXPECT_EQ(FolderEntries(dir_.Path("etc/app")), std::vector<std::string>{"app.conf"});

  // An empty file is content too.
  r = put(startFor(dir_.Path("empty"), ""), "");
  ASSERT_TRUE(r.ok() && r->ok);
  EXPECT_EQ(r->records, std::vector<std::string>{"\x08\x01"});
  EXPECT_EQ(ReadWholeFile(dir_.Path("empty")), "");
}

TEST_F(FilesE2eTest, AbandonedPutLeavesOldFileAndNoTemporaryFile) {
  const std::string path = dir_.WriteFile("app.conf", "old\n");
  const std::string content(1 << 20, 'n');
  std::vector<std::string> records = putRecords(startFor(path, content), content);

  // All of the content, then Close where CloseSend belongs: the peer gave up on the call.
  Result<uint64_t> next = SendStreamStart(*client_, 1, kPutFile, records);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(client_->Write(EncodeFrame(kClosePacket, 1, *next, "")).ok());
  // Nothing at all answers an aborted call: the next call's answer comes first.
  Result<CallReply> after = CallUnary(*client_, 3, "/vorrel.Vorrel/CPUusage", "");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->error, "Unimplemented");
  EXPECT_TRUE(WaitFor([&] { return FolderEntries(dir_.path()).size() == 1; }, Duration(10000)));
  EXPECT_EQ(ReadWholeFile(path), "old\n");

  // The start and 128 KiB of the content, then the connection closes.
  records.resize(5);
  ASSERT_TRUE(SendStreamStart(*client_, 5, kPutFile, records).ok());
  // The temporary file appears beside the destination once the daemon has the start.
  ASSERT_TRUE(WaitFor([&] { return FolderEntries(dir_.path()).size() == 2; }, Duration(10000)));
  client_.reset();
  EXPECT_TRUE(WaitFor([&] { return FolderEntries(dir_.path()).size() == 1; }, Duration(10000)));
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"app.conf"});
  EXPECT_EQ(ReadWholeFile(path), "old\n");

  // The daemon serves the next connection as before.
  Result<std::unique_ptr<tls::testing::TlsClient>> c = ConnectToDaemon(port_, Duration(20000));
  ASSERT_TRUE(c.ok()) << c.error().text();
  client_ = std::move(*c);
  Result<StreamReply> r = put(startFor(path, content), content);
  ASSERT_TRUE(r.ok() && r->ok);
  EXPECT_EQ(ReadWholeFile(path), content);
}

TEST_F(FilesE2eTest, FailedPutsAnswerAnErrorNamingThePathAndChangeNothing) {
  const std::string d = dir_.path();
  const std::string path = dir_.WriteFile("app.conf", "old\n");
  ASSERT_EQ(::mkdir(dir_.Path("folder").c_str(), 0755), 0);
  const std::string content = "new content\n";
  auto recordsFor = [&](const std::string& p) { return putRecords(startFor(p, content), content); };
  Start wrong_sha = startFor(path, content);
  wrong_sha.sha256 = *tls::Sha256Of("other");
  Start longer = startFor(path, content);
  longer.size = content.size() + 1;
  Start shorter = startFor(path, content);
  shorter.size = content.size() - 1;
  std::vector<std::string> twice = recordsFor(path);
  twice.push_back(twice.front());
  struct Case {
    std::string name;
    std::vector<std::string> records;
    std::string error;
  };
  const Case kCases[] = {
      {"relative", recordsFor("etc/app.conf"), "put etc/app.conf: path is not absolute"},
      {"dot dot", recordsFor(d + "/../x"), "put " + d + "/../x: path has a \"..\" element"},
      {"dot", recordsFor(d + "/./x"), "put " + d + "/./x: path has a \".\" element"},
      {"NUL", recordsFor(d + "/a\0b"s), "put \"" + d + "/a\\x00b\": path has a NUL byte"},
      {"trailing slash", recordsFor(d + "/x/"), "put " + d + "/x/: path ends in \"/\""},
      {"folder", recordsFor(d + "/folder"), "put " + d + "/folder: is a directory"},
      {"missing parent", recordsFor(d + "/no/x"),
       "put " + d + "/no/x: open folder " + d + "/no: no such file or directory"},
      {"wrong checksum", putRecords(wrong_sha, content),
       "put " + path + ": content does not match its SHA-256"},
      {"short", putRecords(longer, content),
       "put " + path + ": content ended after 12 of 13 bytes"},
      {"long", putRecords(shorter, content),
       "put " + path + ": content is longer than the announced 11 bytes"},
      {"second start", twice, "put " + path + ": a second start record"},
      {"no start", {LengthDelimited(0x12, content)},
       "put: the first record is not a start record"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<StreamReply> r = CallStream(*client_, nextStream(), kPutFile, c.records);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->records.empty());
    EXPECT_EQ(r->code, 0u);
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(ReadWholeFile(path), "old\n");
    EXPECT_EQ(FolderEntries(d), (std::vector<std::string>{"app.conf", "folder"}));
    EXPECT_TRUE(FolderEntries(d + "/folder").empty());
  }
}

TEST_F(FilesE2eTest, GetGivesInfoThenContentThenDigest) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string path = dir_.WriteFile("data", content);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  Result<StreamReply> r = CallStream(*client_, nextStream(), kGetFile, {getRequest(path)});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->ok) << r->error;
  // info, four pieces of at most 32 KiB, the digest.
  ASSERT_EQ(r->records.size(), 6u);
  Result<std::vector<Field>> info = parseFields(r->records.front());
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0].number, 1);
  Result<std::vector<Field>> facts = parseFields((*info)[0].bytes);
  ASSERT_TRUE(facts.ok());
  std::map<int, Field> by;
  for (const Field& f : *facts) by[f.number] = f;
  EXPECT_EQ(by[1].value, content.size());
  EXPECT_EQ(by[2].value, 0604u);
  EXPECT_EQ(by[3].value, ::geteuid());
  EXPECT_EQ(by[4].value, ::getegid());
  if (::geteuid() == 0) {
    EXPECT_EQ(by[5].bytes, "root");
    EXPECT_EQ(by[6].bytes, "root");
  }
  EXPECT_EQ(by[7].value, 1700000000000000005u);
  std::string got;
  for (size_t i = 1; i + 1 < r->records.size(); ++i) {
    Result<std::vector<Field>> piece = parseFields(r->records[i]);
    ASSERT_TRUE(piece.ok());
    ASSERT_EQ(piece->size(), 1u);
    EXPECT_EQ((*piece)[0].number, 2);
    EXPECT_LE((*piece)[0].bytes.size(), 32768u);
    got += (*piece)[0].bytes;
  }
  EXPECT_EQ(got, content);
  Result<std::vector<Field>> digest = parseFields(r->records.back());
  ASSERT_TRUE(digest.ok());
  ASSERT_EQ(digest->size(), 1u);
  EXPECT_EQ((*digest)[0].number, 3);
  EXPECT_EQ((*digest)[0].bytes, *tls::Sha256Of(content));
}

TEST_F(FilesE2eTest, GetRefusesAtOnceWhatIsNotARegularFileWithinTheBound) {
  const std::string d = dir_.path();
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string ten = dir_.WriteFile("ten", "0123456789");
  struct Case {
    std::string path;
    uint64_t max;
    std::string error;
  };
  const Case kCases[] = {
      {d + "/missing", 0, "open " + d + "/missing: no such file or directory"},
      // The connection's reads are bounded, so a daemon waiting for a writer fails the test.
      {fifo, 0, "read " + fifo + ": not a regular file"},
      {"/dev/zero", 0, "read /dev/zero: not a regular file"},
      {d, 0, "read " + d + ": is a directory"},
      {ten, 9, "read " + ten + ": larger than 9 bytes"},
      {"relative", 0, "open relative: path is not absolute"},
      {d + "/../x", 0, "open " + d + "/../x: path has a \"..\" element"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Result<StreamReply> r =
        CallStream(*client_, nextStream(), kGetFile, {getRequest(c.path, c.max)});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->records.empty());
    EXPECT_EQ(r->code, 0u);
    EXPECT_EQ(r->error, c.error);
  }
}

// Three daemons on one filesystem put different content at one path at the same time.
TEST(FilesE2eSeveralDaemons, WritersOfOnePathLeaveOneWholeFileAndNothingElse) {
  constexpr int kDaemons = 3;
  TempDir dir;
  std::vector<TempDir> daemon_dirs(kDaemons);
  std::vector<Daemon> daemons;
  for (int i = 0; i < kDaemons; ++i) {
    Result<Daemon> d = startDaemon(daemon_dirs[i]);
    ASSERT_TRUE(d.ok()) << d.error().text();
    daemons.push_back(std::move(*d));
  }
  const std::string path = dir.Path("app.conf");
  std::vector<std::string> contents;
  for (int i = 0; i < kDaemons; ++i) contents.push_back(std::string(2 << 20, char('a' + i)));
  std::vector<std::string> failures(kDaemons);
  std::vector<std::thread> writers;
  for (int i = 0; i < kDaemons; ++i) {
    writers.emplace_back([&, i] {
      Result<std::unique_ptr<tls::testing::TlsClient>> c =
          ConnectToDaemon(daemons[i].port, Duration(30000));
      if (!c.ok()) {
        failures[i] = c.error().text();
        return;
      }
      Result<StreamReply> r = CallStream(**c, 1, kPutFile,
                                         putRecords(startFor(path, contents[i]), contents[i]));
      if (!r.ok()) failures[i] = r.error().text();
      else if (!r->ok) failures[i] = r->error;
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  const std::string got = ReadWholeFile(path);
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end());
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"app.conf"});
}

}  // namespace
}  // namespace vorrel::testing
