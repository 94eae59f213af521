#include "files/put.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file.h"
#include "files/path.h"

namespace vorrel::files {
namespace {

constexpr int kTempAttempts = 100;
// Keeps the temporary name within NAME_MAX whatever the destination's name.
constexpr size_t kTempNameKeep = 200;

int retryEintr(const std::function<int()>& call) {
  int r = -1;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

Result<UniqueFd> openFolder(const std::string& folder) {
  const int fd =
      retryEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Error::FromErrno("open folder " + ShowPath(folder), errno);
  return UniqueFd(fd);
}

// Opens `folder`, making every missing element on the way (mode 0755 whatever the umask).
// Existing elements may be symbolic links to folders, as /lib is on merged-/usr systems.
Result<UniqueFd> makeFolders(const std::string& folder) {
  Result<UniqueFd> fd = openFolder("/");
  if (!fd.ok()) return fd;
  UniqueFd at = std::move(*fd);
  std::string walked;
  size_t pos = 0;
  while (pos < folder.size()) {
    size_t end = folder.find('/', pos);
    if (end == std::string::npos) end = folder.size();
    const std::string element = folder.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty()) continue;
    walked += "/" + element;
    auto openNext = [&] {
      return retryEintr(
          [&] { return ::openat(at.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    };
    int next = openNext();
    if (next < 0 && errno == ENOENT) {
      bool created = true;
      if (::mkdirat(at.get(), element.c_str(), 0755) != 0) {
        if (errno != EEXIST) return Error::FromErrno("make folder " + ShowPath(walked), errno);
        created = false;  // another writer made it meanwhile
      }
      next = openNext();
      if (next >= 0 && created) {
        UniqueFd made(next);
        if (::fchmod(made.get(), 0755) != 0 || ::fsync(at.get()) != 0) {
          return Error::FromErrno("make folder " + ShowPath(walked), errno);
        }
        next = made.Release();
      }
    }
    if (next < 0) return Error::FromErrno("open folder " + ShowPath(walked), errno);
    at.Reset(next);
  }
  return at;
}

Result<std::string> randomTempName(const std::string& name) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    return Error::FromErrno("random temporary name", errno);
  }
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(bits));
  return "." + name.substr(0, kTempNameKeep) + suffix;
}

// Writes every piece, in order, in as few writes as the kernel takes them.
Status writeAll(int fd, std::span<const std::string_view> pieces) {
  constexpr size_t kMostPieces = 64;
  size_t first = 0;
  size_t skip = 0;  // bytes of pieces[first] already written
  while (first < pieces.size()) {
    iovec iov[kMostPieces];
    size_t n_iov = 0;
    for (size_t i = first; i < pieces.size() && n_iov < kMostPieces; ++i) {
      const std::string_view piece = pieces[i].substr(i == first ? skip : 0);
      iov[n_iov++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    const ssize_t n = ::writev(fd, iov, static_cast<int>(n_iov));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    size_t left = static_cast<size_t>(n);
    while (first < pieces.size() && left >= pieces[first].size() - skip) {
      left -= pieces[first].size() - skip;
      skip = 0;
      ++first;
    }
    skip += left;
  }
  return OkStatus();
}

}  // namespace

FilePut::FilePut(PutOrder order, uid_t uid, gid_t gid, UniqueFd folder, std::string name,
                 tls::Sha256 digest)
    : order_(std::move(order)),
      uid_(uid),
      gid_(gid),
      folder_(std::move(folder)),
      name_(std::move(name)),
      digest_(std::move(digest)) {}

FilePut::~FilePut() {
  if (!temp_name_.empty()) ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
}

Result<std::unique_ptr<FilePut>> FilePut::Start(PutOrder order, TempNames temp_names) {
  const std::string context = "put " + ShowPath(order.path);
  if (Status checked = CheckPath(order.path); !checked.ok()) {
    return Error::Wrap(context, checked.error());
  }
  if (order.mode > 07777) {
    char text[64];
    std::snprintf(text, sizeof text, "mode 0%o is not within 0 to 07777", order.mode);
    return Error::Wrap(context, Error(text));
  }
  if (!order.sha256_at_finish && order.sha256.size() != tls::kSha256Size) {
    return Error::Wrap(context, Error("sha256 has " + std::to_string(order.sha256.size()) +
                                      " bytes, not 32"));
  }
  uid_t uid = ::geteuid();
  if (!order.owner.empty()) {
    Result<uid_t> r = ResolveUser(order.owner);
    if (!r.ok()) return Error::Wrap(context, r.error());
    uid = *r;
  }
  gid_t gid = ::getegid();
  if (!order.group.empty()) {
    Result<gid_t> r = ResolveGroup(order.group);
    if (!r.ok()) return Error::Wrap(context, r.error());
    gid = *r;
  }
  SplitPath parts = Split(order.path);
  Result<UniqueFd> folder = order.mkdirs ? makeFolders(parts.folder) : openFolder(parts.folder);
  if (!folder.ok()) return Error::Wrap(context, folder.error());
  Result<tls::Sha256> digest = tls::Sha256::Create();
  if (!digest.ok()) return Error::Wrap(context, digest.error());

  std::unique_ptr<FilePut> put(new FilePut(std::move(order), uid, gid, std::move(*folder),
                                           std::move(parts.name), std::move(*digest)));
  struct stat st {};
  if (::fstatat(put->folder_.get(), put->name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::Wrap(context, Error(ErrnoText(EISDIR)));
    if (S_ISREG(st.st_mode) && !put->order_.sha256_at_finish) {
      Result<bool> same = put->sameAsDestination(st);
      if (!same.ok()) return Error::Wrap(context, same.error());
      put->unchanged_ = *same;
    }
  } else if (errno != ENOENT) {
    return Error::Wrap(context, Error::FromErrno("stat", errno));
  }
  if (!put->unchanged_) VORREL_RETURN_IF_ERROR(put->createTemp(temp_names));
  return put;
}

Result<bool> FilePut::sameAsDestination(const struct stat& st) {
  if (static_cast<uint64_t>(st.st_size) != order_.size || (st.st_mode & 07777) != order_.mode ||
      st.st_uid != uid_ || st.st_gid != gid_) {
    return false;
  }
  // A destination this put cannot read is simply written anew.
  Result<RegularFile> file = RegularFile::Open(order_.path, order_.size);
  if (!file.ok()) return false;
  // The name may have been replaced since the stat above: compare only the file that was seen.
  if (file->stat().st_ino != st.st_ino || file->stat().st_dev != st.st_dev) return false;
  Result<tls::Sha256> digest = tls::Sha256::Create();
  if (!digest.ok()) return std::move(digest).error();
  std::string buf(65536, '\0');
  for (;;) {
    Result<size_t> n = file->Read(buf.data(), buf.size());
    if (!n.ok()) return false;
    if (*n == 0) break;
    VORREL_RETURN_IF_ERROR(digest->Update(std::string_view(buf.data(), *n)));
  }
  Result<std::string> existing = digest->Finish();
  if (!existing.ok()) return std::move(existing).error();
  return *existing == order_.sha256;
}

Status FilePut::createTemp(const TempNames& temp_names) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name;
    if (temp_names) {
      name = temp_names(attempt);
    } else {
      Result<std::string> random = randomTempName(name_);
      if (!random.ok()) return wrap(random.error());
      name = std::move(*random);
    }
    // O_EXCL with O_CREAT fails on any existing name, a symbolic link included, so nothing
    // planted at the name is ever opened.
    const int fd = retryEintr([&] {
      return ::openat(folder_.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    });
    if (fd >= 0) {
      temp_fd_.Reset(fd);
      temp_name_ = std::move(name);
      return OkStatus();
    }
    if (errno != EEXIST) return wrap(Error::FromErrno("create temporary file", errno));
  }
  return wrap(Error("create temporary file: every name tried exists"));
}

Status FilePut::Write(std::span<const std::string_view> pieces) {
  if (failed_) return *failed_;
  if (finished_) return wrap(Error("content after the end"));
  for (std::string_view data : pieces) {
    // A failure removes the temporary file, so what came before it need not be written.
    if (data.size() > order_.size - received_) {
      return fail(wrap(Error("content is longer than the announced " +
                             std::to_string(order_.size) + " bytes")));
    }
    received_ += data.size();
    if (Status s = digest_.Update(data); !s.ok()) return fail(wrap(s.error()));
  }
  if (temp_fd_.valid()) {
    if (Status s = writeAll(temp_fd_.get(), pieces); !s.ok()) return fail(wrap(s.error()));
  }
  return OkStatus();
}

Result<PutOutcome> FilePut::Finish(std::string_view sha256) {
  if (failed_) return *failed_;
  if (finished_) return wrap(Error("finished twice"));
  finished_ = true;
  if (received_ < order_.size) {
    return fail(wrap(Error("content ended after " + std::to_string(received_) + " of " +
                           std::to_string(order_.size) + " bytes")));
  }
  Result<std::string> got = digest_.Finish();
  if (!got.ok()) return fail(wrap(got.error()));
  const std::string_view want = order_.sha256_at_finish ? sha256 : std::string_view(order_.sha256);
  if (want.size() != tls::kSha256Size) {
    return fail(wrap(Error("sha256 has " + std::to_string(want.size()) + " bytes, not 32")));
  }
  if (*got != want) return fail(wrap(Error("content does not match its SHA-256")));
  if (unchanged_) return PutOutcome::kUnchanged;
  VORREL_RETURN_IF_ERROR(finishWrite());
  return PutOutcome::kChanged;
}

Status FilePut::finishWrite() {
  // chown clears the set-id bits, so the mode comes after it.
  if (::fchown(temp_fd_.get(), uid_, gid_) != 0) {
    return fail(wrap(Error::FromErrno("chown", errno)));
  }
  if (::fchmod(temp_fd_.get(), order_.mode) != 0) {
    return fail(wrap(Error::FromErrno("chmod", errno)));
  }
  if (::fsync(temp_fd_.get()) != 0) return fail(wrap(Error::FromErrno("sync", errno)));
  // Some filesystems report a full disk only when the file is closed.
  if (::close(temp_fd_.Release()) != 0) return fail(wrap(Error::FromErrno("close", errno)));
  if (::renameat(folder_.get(), temp_name_.c_str(), folder_.get(), name_.c_str()) != 0) {
    return fail(wrap(Error::FromErrno("rename", errno)));
  }
  temp_name_.clear();
  // The new file is in place; this only makes the rename survive a crash.
  if (::fsync(folder_.get()) != 0) return wrap(Error::FromErrno("sync folder", errno));
  return OkStatus();
}

Error FilePut::fail(Error err) {
  temp_fd_.Reset();
  if (!temp_name_.empty()) {
    ::unlinkat(folder_.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
  }
  failed_ = err;
  return err;
}

Error FilePut::wrap(Error inner) const {
  return Error::Wrap("put " + ShowPath(order_.path), inner);
}

}  // namespace vorrel::files
