// The three outputs. Each one builds a whole line (or JSON object) in memory and hands it to
// the descriptor in one write under its own lock, so lines of concurrent threads never mix.

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/mutex.h"
#include "base/strings.h"
#include "log/format.h"
#include "log/logger.h"

namespace vorrel::log {
namespace {

// Decimal digits and exponent of the shortest form that reads back: v = 0.d1d2... * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

Decimal shortestDecimal(double v) {
  Decimal d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

std::string fixedForm(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

std::string exponentForm(const Decimal& d, int min_exp_digits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  int exp = d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  std::string e = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(e.size()) < min_exp_digits) {
    e.insert(0, static_cast<size_t>(min_exp_digits) - e.size(), '0');
  }
  return out + e;
}

std::string fdName(int fd) {
  if (fd == 1) return "/dev/stdout";
  if (fd == 2) return "/dev/stderr";
  return "fd " + std::to_string(fd);
}

struct tm localTm(Clock::time_point t, long* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  if (nanos != nullptr) *nanos = static_cast<long>(rem);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

struct LevelStyle {
  int colour;
  const char* word;
};

LevelStyle styleOf(Level level) {
  switch (level) {
    case Level::kDebug:
      return {37, "DEBUG"};
    case Level::kInfo:
      return {34, "INFO"};
    case Level::kWarn:
      return {33, "WARN"};
    case Level::kError:
      return {31, "ERROR"};
    case Level::kFatal:
      return {31, "FATAL"};
    case Level::kInvalid:
      break;
  }
  return {37, "UNKNOWN"};
}

class InitialOutput : public Output {
 public:
  explicit InitialOutput(int fd) : fd_(fd) {}

  // Implements Output.
  Status Write(const Record& r) override {
    std::string line = InitialPrefix(r.time);
    line += PadLeft(LevelName(r.level), 5);
    line += ' ';
    line += PadRight(r.message, 25);
    for (const auto& [name, value] : r.fields) {
      line += ' ';
      line += name;
      line += '=';
      line += PlainText(value);
    }
    line += '\n';
    MutexLock lock(mu_);
    return WriteAll(fd_, line);
  }

 private:
  const int fd_;
  // Serialises the lines written to fd_.
  Mutex mu_;
};

class TextOutput : public Output {
 public:
  TextOutput(int fd, Clock::time_point start) : fd_(fd), start_(start) {}

  // Implements Output. Write errors are not reported.
  Status Write(const Record& r) override {
    LevelStyle style = styleOf(r.level);
    std::string colour = "\x1b[" + std::to_string(style.colour) + "m";
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(r.time - start_).count();
    if (secs < 0) secs = 0;
    char counter[32];
    std::snprintf(counter, sizeof counter, "[%04lld]", secs);
    std::string line = colour;
    line += PadLeft(style.word, 6);
    line += "\x1b[0m";
    line += counter;
    line += ' ';
    line += PadRight(EscapeControls(r.message), 25);
    for (const auto& [name, value] : r.fields) {
      line += ' ';
      line += colour;
      line += name;
      line += "\x1b[0m=";
      line += EscapeControls(PlainText(value));
    }
    line += '\n';
    MutexLock lock(mu_);
    (void)WriteAll(fd_, line);
    return OkStatus();
  }

 private:
  const int fd_;
  const Clock::time_point start_;
  // Serialises the lines written to fd_.
  Mutex mu_;
};

Status appendJsonValue(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    Status operator()(std::monostate) const {
      out += "null";
      return OkStatus();
    }
    Status operator()(const std::string& s) const {
      AppendJsonString(out, s);
      return OkStatus();
    }
    Status operator()(int64_t i) const {
      out += std::to_string(i);
      return OkStatus();
    }
    Status operator()(double d) const {
      Result<std::string> text = FormatFloatJson(d);
      if (!text.ok()) return text.error();
      out += *text;
      return OkStatus();
    }
    Status operator()(bool b) const {
      out += b ? "true" : "false";
      return OkStatus();
    }
  };
  return std::visit(Visitor{out}, value);
}

class JsonOutput : public Output {
 public:
  explicit JsonOutput(int fd) : fd_(fd) {}

  // Implements Output.
  Status Write(const Record& r) override {
    MutexLock lock(mu_);
    if (failed_.has_value()) return *failed_;
    std::string obj = "{\"fields\":{";
    bool first = true;
    for (const auto& [name, value] : r.fields) {
      if (!first) obj += ',';
      first = false;
      AppendJsonString(obj, name);
      obj += ':';
      // A value JSON cannot hold costs only this record.
      VORREL_RETURN_IF_ERROR(appendJsonValue(obj, value));
    }
    obj += "},\"level\":";
    AppendJsonString(obj, LevelName(r.level));
    obj += ",\"timestamp\":";
    AppendJsonString(obj, Rfc3339Nano(r.time));
    obj += ",\"message\":";
    AppendJsonString(obj, r.message);
    obj += "}\n";
    Status st = WriteAll(fd_, obj);
    if (!st.ok()) failed_ = st.error();
    return st;
  }

 private:
  const int fd_;
  // Serialises encoding and writing.
  Mutex mu_;
  // Guarded by mu_. The first write failure; every later record fails with it.
  std::optional<vorrel::Error> failed_ VORREL_GUARDED_BY(mu_);
};

}  // namespace

std::string FormatFloatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Decimal d = shortestDecimal(v);
  int exp = d.point - 1;
  if (d.digits != "0" && (exp < -4 || exp >= 6)) return exponentForm(d, 2);
  return fixedForm(d);
}

Result<std::string> FormatFloatJson(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return vorrel::Error("json: unsupported value: " + FormatFloatPlain(v));
  }
  double a = std::fabs(v);
  Decimal d = shortestDecimal(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return exponentForm(d, 1);
  return fixedForm(d);
}

std::string InitialPrefix(Clock::time_point t) {
  struct tm tm = localTm(t, nullptr);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Rfc3339Nano(Clock::time_point t) {
  long nanos = 0;
  struct tm tm = localTm(t, &nanos);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
                  static_cast<int>(off / 60 % 60));
    out += zone;
  }
  return out;
}

namespace {
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t size = 1;
    DecodeRune(s, &size);
    s.remove_prefix(size);
    ++n;
  }
  return n;
}
}  // namespace

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out += s;
  return out;
}

namespace {
// `prefix`, then `v` (below 256) as two lower-case hex digits.
void appendHexEscape(std::string& out, std::string_view prefix, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}
}  // namespace

std::string EscapeControls(std::string_view s) {
  auto needs = [](unsigned char c) { return (c < 0x20 && c != '\t') || c >= 0x7f; };
  // Most texts hold nothing to escape; they are copied once and left as they are.
  size_t first = 0;
  while (first < s.size() && !needs(static_cast<unsigned char>(s[first]))) ++first;
  if (first == s.size()) return std::string(s);
  std::string out(s.substr(0, first));
  size_t i = first;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (needs(c)) {
        appendHexEscape(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t size = 1;
    char32_t r = DecodeRune(s.substr(i), &size);
    if (r == kRuneError && size == 1) {
      // A stray byte: 0x80 to 0x9f is a C1 control to a terminal reading 8-bit codes (0x9b
      // starts a sequence as ESC [ does); the others are passed on as they are.
      if (c <= 0x9f) {
        appendHexEscape(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (r >= 0x80 && r <= 0x9f) {
      appendHexEscape(out, "\\u00", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  size_t i = 0;
  while (i < s.size()) {
    // Runs of characters that need no escape go out in one append.
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendHexEscape(out, "\\u00", c);
          break;
        default:
          if (c < 0x20) {
            appendHexEscape(out, "\\u00", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t size = 1;
    char32_t r = DecodeRune(s.substr(i), &size);
    if (r == kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return vorrel::Error::FromErrno("write " + fdName(fd), err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

std::unique_ptr<Output> NewInitialOutput(int fd) { return std::make_unique<InitialOutput>(fd); }
std::unique_ptr<Output> NewTextOutput(int fd) { return NewTextOutput(fd, ProcessStart()); }
std::unique_ptr<Output> NewTextOutput(int fd, Clock::time_point start) {
  return std::make_unique<TextOutput>(fd, start);
}
std::unique_ptr<Output> NewJsonOutput(int fd) { return std::make_unique<JsonOutput>(fd); }

}  // namespace vorrel::log
