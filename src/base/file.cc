#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/strings.h"

namespace vorrel {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

Error tooLarge(const std::string& path, uint64_t max_bytes) {
  const std::string bound = max_bytes != 0 && max_bytes % kMiB == 0
                                ? std::to_string(max_bytes / kMiB) + " MiB"
                                : std::to_string(max_bytes) + " bytes";
  return Error("read " + path + ": larger than " + bound);
}

// One read(2) of at most `size` bytes, retried when interrupted; 0 at the end.
Result<size_t> readSome(int fd, const std::string& name, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("read " + name, errno);
  }
}

// Everything `read` gives (a count, 0 at the end) as one text.
template <typename ReadFn>
Result<std::string> readAll(ReadFn read) {
  std::string text;
  char buf[65536];
  for (;;) {
    Result<size_t> n = read(buf, sizeof buf);
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) return text;
    text.append(buf, *n);
  }
}

}  // namespace

Result<RegularFile> RegularFile::Open(const std::string& path, uint64_t max_bytes) {
  // A NUL would end the name early and open some other file.
  if (path.find('\0') != std::string::npos) return Error("open " + Quote(path) + ": bad name");
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Error::FromErrno("open " + path, errno);
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  // A folder fails as its read would.
  if (S_ISDIR(st.st_mode)) return Error::FromErrno("read " + path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return tooLarge(path, max_bytes);
  // Non-blocking mode was only for the open; reads of a regular file block as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::FromErrno("open " + path, errno);
  }
  return RegularFile(path, std::move(fd), st, max_bytes);
}

Result<size_t> RegularFile::Read(char* buf, size_t size) {
  Result<size_t> n = readSome(fd_.get(), path_, buf, size);
  if (!n.ok()) return n;
  read_ += *n;
  if (read_ > max_bytes_) return tooLarge(path_, max_bytes_);
  return n;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_mib) {
  Result<RegularFile> file = RegularFile::Open(path, uint64_t{max_mib} << 20);
  if (!file.ok()) return std::move(file).error();
  return readAll([&file](char* buf, size_t size) { return file->Read(buf, size); });
}

Result<std::string> ReadStream(int fd, const std::string& name, size_t max_mib) {
  const uint64_t max_bytes = uint64_t{max_mib} << 20;
  uint64_t read = 0;
  return readAll([&](char* buf, size_t size) -> Result<size_t> {
    Result<size_t> n = readSome(fd, name, buf, size);
    if (!n.ok()) return n;
    read += *n;
    if (read > max_bytes) return tooLarge(name, max_bytes);
    return n;
  });
}

}  // namespace vorrel
