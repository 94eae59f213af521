#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/strings.h"

namespace vorrel {

Result<std::string> ReadRegularFile(const std::string& path, size_t max_mib) {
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
  return ReadStream(fd.get(), path, max_mib);
}

Result<std::string> ReadStream(int fd, const std::string& name, size_t max_mib) {
  const size_t max_size = max_mib << 20;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + name, errno);
    }
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > max_size) {
      return Error("read " + name + ": larger than " + std::to_string(max_mib) + " MiB");
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vorrel
