#pragma once

// The process-wide logger. Records have a level, a message, a local timestamp and named fields;
// the logger drops records below its level and hands the rest to its output: the initial
// output (standard error) until the start-up hook installs the text or JSON output (standard
// output). Output and level are set on the main thread before serving starts and are read-only
// afterwards; each output serialises its own lines, so any thread may log.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vorrel::log {

enum class Level : int { kInvalid = -1, kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// A field value with a plain text form. monostate is "no value" (JSON null).
using FieldValue = std::variant<std::monostate, std::string, int64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;

using Clock = std::chrono::system_clock;

// One record as an output sees it.
struct Record {
  Fields fields;
  Level level = Level::kInfo;
  Clock::time_point time;
  std::string message;
};

// Turns records into lines. Implementations serialise their own writes, so Write may be
// called from any thread.
class Output {
 public:
  virtual ~Output() = default;
  // Writes one record. An error costs the record; the logger reports it on standard error.
  virtual Status Write(const Record& record) = 0;
};

// The initial output: "2026/12/20 07:00:00 level message fields" lines on `fd`.
std::unique_ptr<Output> NewInitialOutput(int fd = 2);
// The coloured text output on `fd`; its seconds counter counts from `start` (by default the
// time the process initialised). It never reports write errors.
std::unique_ptr<Output> NewTextOutput(int fd = 1);
std::unique_ptr<Output> NewTextOutput(int fd, Clock::time_point start);
// The JSON-lines output on `fd`. A failed write is remembered: every later record fails with
// the same error without being written.
std::unique_ptr<Output> NewJsonOutput(int fd = 1);

// The wall-clock time taken when the process initialised, before main.
Clock::time_point ProcessStart();

// The lowercase name of a level ("debug" ... "fatal"); "invalid" for anything else.
std::string_view LevelName(Level level);
// Exact lookup of a lowercase level name ("warning" is warn). Any other text gives the error
// "invalid level".
Result<Level> ParseLevel(std::string_view text);

// The logger's configuration; used by the start-up hook on the main thread before any other
// thread logs. SetOutput keeps every output it ever installed alive until the process ends,
// so that a record in flight on another thread never sees a destroyed output.
void SetOutput(std::unique_ptr<Output> output);
void SetLevel(Level level);
Level GetLevel();

// The plain text form of a value (as %v prints it): texts unchanged, integers in decimal,
// floating-point numbers in their shortest form, true/false, "<nil>" for no value.
std::string PlainText(const FieldValue& value);

// printf-style formatting: %s and %v print the plain text form, %d a decimal integer, %q a
// double-quoted text with backslash escapes, %% a percent sign. A verb without its argument
// prints "%!v(MISSING)"; surplus arguments are appended as "%!(EXTRA ...)".
std::string Sprintf(std::string_view format, std::initializer_list<FieldValue> args);

// Converts an argument of the formatting operations to a field value.
template <typename T>
FieldValue ToFieldValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return FieldValue(v);
  }
}

// A logger plus field sets; made per operation and dropped. Holds no lock or output.
class Entry {
 public:
  Entry() = default;
  // A new entry with one more field set; later sets replace values of the same name.
  Entry WithFields(Fields fields) const;

  void Debug(std::string_view msg) const;
  void Info(std::string_view msg) const;
  void Warn(std::string_view msg) const;
  void Error(std::string_view msg) const;
  // Writes the record, then ends the process with status 1 without clean-up.
  [[noreturn]] void Fatal(std::string_view msg) const;
  void Log(Level level, std::string_view msg) const;

  // The formatting operations: the format is filled whether or not the record is dropped.
  template <typename... A>
  void Debugf(std::string_view format, const A&... args) const {
    Log(Level::kDebug, Sprintf(format, {ToFieldValue(args)...}));
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) const {
    Log(Level::kInfo, Sprintf(format, {ToFieldValue(args)...}));
  }
  template <typename... A>
  void Warnf(std::string_view format, const A&... args) const {
    Log(Level::kWarn, Sprintf(format, {ToFieldValue(args)...}));
  }
  template <typename... A>
  void Errorf(std::string_view format, const A&... args) const {
    Log(Level::kError, Sprintf(format, {ToFieldValue(args)...}));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    Fatal(Sprintf(format, {ToFieldValue(args)...}));
  }

 private:
  std::vector<Fields> sets_;
};

// On the process-wide logger.
Entry WithFields(Fields fields);
void Debug(std::string_view msg);
void Info(std::string_view msg);
void Warn(std::string_view msg);
void Error(std::string_view msg);
[[noreturn]] void Fatal(std::string_view msg);

template <typename... A>
void Debugf(std::string_view format, const A&... args) {
  Entry().Debugf(format, args...);
}
template <typename... A>
void Infof(std::string_view format, const A&... args) {
  Entry().Infof(format, args...);
}
template <typename... A>
void Warnf(std::string_view format, const A&... args) {
  Entry().Warnf(format, args...);
}
template <typename... A>
void Errorf(std::string_view format, const A&... args) {
  Entry().Errorf(format, args...);
}
template <typename... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Entry().Fatalf(format, args...);
}

}  // namespace vorrel::log
