#include "files/put.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/test_util.h"
#include "tls/sha256.h"

namespace vorrel::files {
namespace {

using namespace std::string_literals;

std::string sha(std::string_view content) { return *tls::Sha256Of(content); }

PutOrder orderFor(const std::string& path, std::string_view content, uint32_t mode = 0644) {
  PutOrder order;
  order.path = path;
  order.mode = mode;
  order.size = content.size();
  order.sha256 = sha(content);
  return order;
}

// A whole put: start, the content in pieces of `piece` bytes, finish.
Result<PutOutcome> putAll(PutOrder order, std::string_view content, size_t piece = 7,
                          FilePut::TempNames names = nullptr) {
  Result<std::unique_ptr<FilePut>> put = FilePut::Start(std::move(order), std::move(names));
  if (!put.ok()) return put.error();
  for (size_t at = 0; at < content.size(); at += piece) {
    VORREL_RETURN_IF_ERROR((*put)->Write(content.substr(at, piece)));
  }
  return (*put)->Finish();
}

class FilePutTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(FilePutTest, WritesContentModeAndOwner) {
  struct Case {
    std::string name, owner, group;
    uint32_t mode;
    uid_t uid;
    gid_t gid;
  };
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"own", "", "", 0640, ::geteuid(), ::getegid()},
      {"no bits", "", "", 0, ::geteuid(), ::getegid()},
  };
  if (root) {
    // Set-id bits survive the change of owner, which alone would clear them.
    cases.push_back({"names", "nobody", "nogroup", 06755, 65534, 65534});
    cases.push_back({"numbers", "4242", "4343", 01600, 4242, 4343});
  }
  const std::string content = "listen 8080\n" + std::string(100000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Path("app.conf");
    PutOrder order = orderFor(path, content, c.mode);
    order.owner = c.owner;
    order.group = c.group;
    Result<PutOutcome> r = putAll(order, content, 32768);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, PutOutcome::kChanged);
    EXPECT_EQ(testing::ReadWholeFile(path), content);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(testing::FolderEntries(dir_.path()), std::vector<std::string>{"app.conf"});
  }
}

TEST_F(FilePutTest, SameContentModeAndOwnerIsUnchangedAndNotRewritten) {
  const std::string path = dir_.Path("app.conf");
  const std::string content = "same\n";
  ASSERT_EQ(*putAll(orderFor(path, content), content), PutOutcome::kChanged);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  Result<PutOutcome> again = putAll(orderFor(path, content), content);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, PutOutcome::kUnchanged);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(testing::FolderEntries(dir_.path()), std::vector<std::string>{"app.conf"});

  // Unchanged content still has to be the content announced.
  Result<PutOutcome> wrong = putAll(orderFor(path, "SAME\n"), content);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "put " + path + ": content does not match its SHA-256");

  // Each of mode, content of the same size and owner alone makes a change.
  EXPECT_EQ(*putAll(orderFor(path, content, 0600), content), PutOutcome::kChanged);
  EXPECT_EQ(*putAll(orderFor(path, "SAME\n", 0600), "SAME\n"), PutOutcome::kChanged);
  if (::geteuid() == 0) {
    PutOrder owned = orderFor(path, "SAME\n", 0600);
    owned.owner = "4242";
    EXPECT_EQ(*putAll(owned, "SAME\n"), PutOutcome::kChanged);
    EXPECT_EQ(*putAll(owned, "SAME\n"), PutOutcome::kUnchanged);
  }
  EXPECT_EQ(testing::ReadWholeFile(path), "SAME\n");
}

TEST_F(FilePutTest, FailedPutLeavesOldFileAndNoTemporaryFile) {
  const std::string path = dir_.Path("app.conf");
  const std::string old = "old content\n";
  ASSERT_TRUE(putAll(orderFor(path, old, 0600), old).ok());
  const std::string content(70000, 'n');
  struct Case {
    std::string name;
    PutOrder order;
    std::string sent;
    bool finish;
    std::string error;
  };
  PutOrder longer = orderFor(path, content);
  longer.size = content.size() - 1;
  const Case kCases[] = {
      {"abandoned", orderFor(path, content), content.substr(0, 40000), false, ""},
      {"abandoned before any content", orderFor(path, content), "", false, ""},
      {"short", orderFor(path, content), content.substr(0, 40000), true,
       "put " + path + ": content ended after 40000 of 70000 bytes"},
      {"long", longer, content, true,
       "put " + path + ": content is longer than the announced 69999 bytes"},
      {"wrong checksum", orderFor(path, content), std::string(70000, 'N'), true,
       "put " + path + ": content does not match its SHA-256"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<FilePut>> put = FilePut::Start(c.order);
    ASSERT_TRUE(put.ok()) << put.error().text();
    // The temporary file sits beside the destination while the content arrives.
    EXPECT_EQ(testing::FolderEntries(dir_.path()).size(), 2u);
    Status written = OkStatus();
    for (size_t at = 0; at < c.sent.size() && written.ok(); at += 32768) {
      written = (*put)->Write(std::string_view(c.sent).substr(at, 32768));
    }
    if (c.finish) {
      Error err = written.ok() ? (*put)->Finish().error() : written.error();
      EXPECT_EQ(err.text(), c.error);
      EXPECT_FALSE((*put)->Write("x").ok());
    }
    put->reset();
    EXPECT_EQ(testing::ReadWholeFile(path), old);
    EXPECT_EQ(testing::FolderEntries(dir_.path()), std::vector<std::string>{"app.conf"});
  }
}

// A fetch learns the digest after the content: the put checks it at the end and always
// writes, even over the same content.
TEST_F(FilePutTest, PiecesWrittenTogetherAreThePiecesWrittenOneByOne) {
  const std::string path = dir_.Path("f");
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  Result<std::unique_ptr<FilePut>> put = FilePut::Start(orderFor(path, content));
  ASSERT_TRUE(put.ok()) << put.error().text();
  const std::string_view c = content;
  const std::string_view first[] = {c.substr(0, 10), {}, c.substr(10, 40000)};
  const std::string_view rest[] = {c.substr(40010, 1), c.substr(40011)};
  ASSERT_TRUE((*put)->Write(first).ok());
  ASSERT_TRUE((*put)->Write(rest).ok());
  Result<PutOutcome> r = (*put)->Finish();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(testing::ReadWholeFile(path), content);

  // Too long by the last piece: the put fails as a Write of that piece would, leaving nothing.
  const std::string other = dir_.Path("g");
  put = FilePut::Start(orderFor(other, c.substr(0, 20)));
  ASSERT_TRUE(put.ok());
  const std::string_view pieces[] = {c.substr(0, 10), c.substr(10, 10), c.substr(20, 1)};
  Status st = (*put)->Write(pieces);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "put " + other + ": content is longer than the announced 20 bytes");
  EXPECT_EQ(testing::FolderEntries(dir_.path()).size(), 1u);
}

TEST_F(FilePutTest, DigestGivenAtFinishIsCheckedThere) {
  const std::string path = dir_.Path("fetched");
  const std::string content(70000, 'f');
  PutOrder order = orderFor(path, content, 0640);
  order.sha256.clear();
  order.sha256_at_finish = true;
  struct Case {
    std::string name, digest, error;
  };
  const Case kCases[] = {
      {"right digest", sha(content), ""},
      {"same content again", sha(content), ""},
      {"wrong digest", sha("other"), "put " + path + ": content does not match its SHA-256"},
      {"no digest", "", "put " + path + ": sha256 has 0 bytes, not 32"},
  };
  ino_t last_inode = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<FilePut>> put = FilePut::Start(order);
    ASSERT_TRUE(put.ok()) << put.error().text();
    ASSERT_TRUE((*put)->Write(content).ok());
    Result<PutOutcome> done = (*put)->Finish(c.digest);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_EQ(*done, PutOutcome::kChanged);
      EXPECT_NE(st.st_ino, last_inode);
      last_inode = st.st_ino;
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().text(), c.error);
      EXPECT_EQ(st.st_ino, last_inode);
    }
    EXPECT_EQ(testing::ReadWholeFile(path), content);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(testing::FolderEntries(dir_.path()), std::vector<std::string>{"fetched"});
  }
}

TEST_F(FilePutTest, RefusesBadRequestsNamingThePathAndCreatesNothing) {
  ASSERT_EQ(::mkdir(dir_.Path("folder").c_str(), 0755), 0);
  dir_.WriteFile("plain", "x");
  const std::string d = dir_.path();
  struct Case {
    std::string name;
    PutOrder order;
    std::string error;
  };
  auto order = [](std::string path) { return orderFor(path, "content"); };
  PutOrder bad_mode = order(d + "/f");
  bad_mode.mode = 010000;
  PutOrder short_sha = order(d + "/f");
  short_sha.sha256.resize(31);
  PutOrder unknown_user = order(d + "/f");
  unknown_user.owner = "no-such-user-here";
  PutOrder unknown_group = order(d + "/f");
  unknown_group.group = "no-such-group-here";
  const Case kCases[] = {
      {"relative", order("etc/app.conf"), "put etc/app.conf: path is not absolute"},
      {"empty", order(""), "put \"\": path is not absolute"},
      {"dot dot", order(d + "/../x"), "put " + d + "/../x: path has a \"..\" element"},
      {"dot", order(d + "/./x"), "put " + d + "/./x: path has a \".\" element"},
      {"NUL", order(d + "/a\0b"s), "put \"" + d + "/a\\x00b\": path has a NUL byte"},
      {"trailing slash", order(d + "/x/"), "put " + d + "/x/: path ends in \"/\""},
      {"folder", order(d + "/folder"), "put " + d + "/folder: is a directory"},
      {"missing parent", order(d + "/no/x"),
       "put " + d + "/no/x: open folder " + d + "/no: no such file or directory"},
      {"parent is a file", order(d + "/plain/x"),
       "put " + d + "/plain/x: open folder " + d + "/plain: not a directory"},
      {"mode", bad_mode, "put " + d + "/f: mode 010000 is not within 0 to 07777"},
      {"digest size", short_sha, "put " + d + "/f: sha256 has 31 bytes, not 32"},
      {"user", unknown_user, "put " + d + "/f: unknown user \"no-such-user-here\""},
      {"group", unknown_group, "put " + d + "/f: unknown group \"no-such-group-here\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<PutOutcome> r = putAll(c.order, "content");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(testing::FolderEntries(d), (std::vector<std::string>{"folder", "plain"}));
    EXPECT_TRUE(testing::FolderEntries(d + "/folder").empty());
  }
}

TEST_F(FilePutTest, MkdirsMakesMissingFoldersWithMode0755) {
  // The folders get 0755 whatever the umask says.
  const mode_t umask_was = ::umask(077);
  const std::string path = dir_.Path("a/b/c/app.conf");
  PutOrder order = orderFor(path, "x");
  order.mkdirs = true;
  Result<PutOutcome> r = putAll(order, "x");
  ::umask(umask_was);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(testing::ReadWholeFile(path), "x");
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Path(folder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  // Existing folders, and symbolic links to folders on the way, are used as they are.
  ASSERT_EQ(::symlink("a/b", dir_.Path("link").c_str()), 0);
  order = orderFor(dir_.Path("link/c/other"), "y");
  order.mkdirs = true;
  ASSERT_TRUE(putAll(order, "y").ok());
  EXPECT_EQ(testing::ReadWholeFile(dir_.Path("a/b/c/other")), "y");
}

TEST_F(FilePutTest, ReplacesASymbolicLinkAtTheDestinationAndNotItsTarget) {
  const std::string victim = dir_.WriteFile("victim", "precious\n");
  ASSERT_EQ(::mkdir(dir_.Path("etc").c_str(), 0755), 0);
  const std::string path = dir_.Path("etc/app.conf");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  // A link to a file with this very content and mode still is not that file.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  Result<PutOutcome> r = putAll(orderFor(path, "precious\n"), "precious\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, PutOutcome::kChanged);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(putAll(orderFor(path, "new\n"), "new\n").ok());
  EXPECT_EQ(testing::ReadWholeFile(path), "new\n");
  EXPECT_EQ(testing::ReadWholeFile(victim), "precious\n");
}

TEST_F(FilePutTest, NeverWritesThroughAnythingPlantedAtTheTemporaryName) {
  const std::string victim = dir_.WriteFile("victim", "precious\n");
  ASSERT_EQ(::mkdir(dir_.Path("etc").c_str(), 0755), 0);
  // A link to an existing file, a dangling link and a FIFO take the first three names.
  ASSERT_EQ(::symlink(victim.c_str(), dir_.Path("etc/.t0").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("made").c_str(), dir_.Path("etc/.t1").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.Path("etc/.t2").c_str(), 0600), 0);
  std::vector<int> tried;
  auto names = [&](int attempt) {
    tried.push_back(attempt);
    return ".t" + std::to_string(attempt);
  };
  const std::string path = dir_.Path("etc/app.conf");
  Result<PutOutcome> r = putAll(orderFor(path, "new\n"), "new\n", 7, names);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(tried, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(testing::ReadWholeFile(path), "new\n");
  EXPECT_EQ(testing::ReadWholeFile(victim), "precious\n");
  struct stat st {};
  EXPECT_NE(::lstat(dir_.Path("made").c_str(), &st), 0);
  EXPECT_EQ(testing::FolderEntries(dir_.Path("etc")),
            (std::vector<std::string>{".t0", ".t1", ".t2", "app.conf"}));
}

TEST_F(FilePutTest, ConcurrentWritersOfOnePathLeaveOneWholeFile) {
  constexpr int kWriters = 8;
  const std::string path = dir_.Path("app.conf");
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(300000, char('a' + i)));
  std::vector<std::string> errors(kWriters);
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<PutOutcome> r = putAll(orderFor(path, contents[i]), contents[i], 32768);
      if (!r.ok()) errors[i] = r.error().text();
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  const std::string got = testing::ReadWholeFile(path);
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end());
  EXPECT_EQ(testing::FolderEntries(dir_.path()), std::vector<std::string>{"app.conf"});
}

// A full disk, on a small tmpfs mounted in a mount namespace of a child process, so that
// nothing of it outlives the child.
TEST_F(FilePutTest, FullDiskLeavesOldFileAndNoTemporaryFile) {
  const std::string small = dir_.Path("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text, int code) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) say("unshare: " + ErrnoText(errno), 2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
      say("mount: " + ErrnoText(errno), 2);
    }
    const std::string path = small + "/app.conf";
    if (!putAll(orderFor(path, "old\n"), "old\n").ok()) say("first put failed", 1);
    const std::string big(1 << 20, 'b');
    Result<PutOutcome> r = putAll(orderFor(path, big), big, 32768);
    if (r.ok()) say("put of 1 MiB on 64 KiB succeeded", 1);
    say(r.error().text() + "|" + testing::ReadWholeFile(path) + "|" +
            std::to_string(testing::FolderEntries(small).size()),
        0);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here: " << said;
  ASSERT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_EQ(said, "put " + small + "/app.conf: write: no space left on device|old\n|1");
}

}  // namespace
}  // namespace vorrel::files
