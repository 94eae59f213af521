#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "log/format.h"
#include "log/logger.h"

namespace vorrel::audit {
namespace {

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kError:
      return "error";
    case Outcome::kDenied:
      return "denied";
    case Outcome::kRefused:
      return "refused";
  }
  return "error";
}

// "2026-12-20T19:07:50.123456789Z": UTC, always nine digits, so that lines sort as texts.
std::string utcNano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  // Digit by digit: this runs for every call, and printf costs more than the rest of the line.
  char buf[] = "0000-00-00T00:00:00.000000000Z";
  auto put = [&buf](size_t at, size_t width, long long v) {
    for (size_t k = width; k-- > 0; v /= 10) buf[at + k] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, tm.tm_year + 1900);
  put(5, 2, tm.tm_mon + 1);
  put(8, 2, tm.tm_mday);
  put(11, 2, tm.tm_hour);
  put(14, 2, tm.tm_min);
  put(17, 2, tm.tm_sec);
  put(20, 9, frac);
  return buf;
}

Error unavailable(const Error& why) {
  return Error::WithCode(Error::Wrap("audit unavailable", why), kAuditUnavailableCode);
}

}  // namespace

std::string FormatLine(const Record& r, std::chrono::steady_clock::time_point now) {
  // Written member by member rather than through a JSON document: the line is made on every
  // call, and building a document costs several times the rest of a small call's audit.
  std::string line;
  line.reserve(256);
  auto member = [&line](std::string_view name, std::string_view value) {
    line += line.empty() ? '{' : ',';
    line += '"';
    line += name;
    line += "\":";
    log::AppendJsonString(line, value);
  };
  auto number = [&line](std::string_view name, std::string_view digits) {
    line += ",\"";
    line += name;
    line += "\":";
    line += digits;
  };
  member("time", utcNano(r.time));
  member("peer", r.peer);
  member("identity", r.identity);
  member("fingerprint", r.fingerprint);
  member("method", r.method);
  if (r.program) member("program", *r.program);
  if (r.args) {
    line += ",\"args\":[";
    for (size_t i = 0; i < r.args->size(); ++i) {
      if (i > 0) line += ',';
      log::AppendJsonString(line, (*r.args)[i]);
    }
    line += ']';
  }
  if (r.unit) member("unit", *r.unit);
  if (r.path) member("path", *r.path);
  member("outcome", outcomeName(r.outcome));
  number("code", std::to_string(r.code));
  if (!r.error.empty()) member("error", r.error);
  if (r.exit_status) number("exit_status", std::to_string(*r.exit_status));
  number("bytes_in", std::to_string(r.bytes_in));
  number("bytes_out", std::to_string(r.bytes_out));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - r.started).count();
  if (us < 0) us = 0;
  // Milliseconds with up to three decimals, trailing zeros dropped: 1.5, 12, 0.042.
  std::string ms = std::to_string(us / 1000);
  if (us % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(us % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    ms += f;
  }
  number("duration_ms", ms);
  line += "}\n";
  return line;
}

AuditLog::AuditLog(std::string path) : path_(std::move(path)) {
  Status opened = OkStatus();
  {
    MutexLock lock(mu_);
    auto fd = reopen();
    if (!fd.ok()) opened = fd.error();
  }
  (void)settle(opened);
}

AuditLog::~AuditLog() = default;

Result<std::shared_ptr<const UniqueFd>> AuditLog::reopen() {
  mu_.AssertHeld();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Error::FromErrno("open " + path_, errno);
  auto opened = std::make_shared<const UniqueFd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat " + path_, errno);
  fd_ = std::move(opened);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return fd_;
}

Status AuditLog::Write(const Record& record) {
  const std::string line = FormatLine(record, std::chrono::steady_clock::now());
  // Whether the path still names the open file is asked without the lock: calls of many
  // connections write at once, and only a moved or deleted file needs the lock for longer.
  struct stat by_path {};
  const bool named = ::stat(path_.c_str(), &by_path) == 0;
  std::shared_ptr<const UniqueFd> fd;
  {
    MutexLock lock(mu_);
    if (fd_ != nullptr && named && by_path.st_dev == dev_ && by_path.st_ino == ino_) {
      fd = fd_;
    } else {
      // Not open yet, or the file was moved away or deleted: (re)open the path. Rare, so
      // the open happens under the lock, and concurrent writers do not open it twice.
      auto current = reopen();
      if (!current.ok()) return settle(current.error());
      fd = *std::move(current);
    }
  }
  // Outside the lock: one write on an O_APPEND descriptor lands whole at the end of the file.
  // A short write means the file system is full or over a limit; the rest is not retried,
  // since a second write could land after another thread's line.
  ssize_t n;
  do {
    n = ::write(fd->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return settle(Error::FromErrno("write " + path_, errno));
  if (static_cast<size_t>(n) != line.size()) {
    return settle(Error("write " + path_ + ": short write"));
  }
  return settle(OkStatus());
}

Status AuditLog::settle(Status written) {
  // The common case, a line written while the log is available, changes nothing.
  if (written.ok() && !unavailable_.load(std::memory_order_acquire)) return OkStatus();
  bool began = false;
  bool ended = false;
  Status out = OkStatus();
  {
    MutexLock lock(mu_);
    if (!written.ok()) {
      began = !failure_.has_value();
      failure_ = unavailable(written.error());
      out = *failure_;
    } else {
      ended = failure_.has_value();
      failure_.reset();
    }
    unavailable_.store(failure_.has_value(), std::memory_order_release);
  }
  if (began) {
    log::WithFields({{"path", path_}, {"error", written.error().text()}})
        .Error("Audit file cannot be written, calls are refused");
  } else if (ended) {
    log::WithFields({{"path", path_}}).Info("Audit file written again, calls are served");
  }
  return out;
}

Status AuditLog::Available() const {
  if (!unavailable_.load(std::memory_order_acquire)) return OkStatus();
  MutexLock lock(mu_);
  if (failure_) return *failure_;
  return OkStatus();
}

}  // namespace vorrel::audit
