#pragma once

// The process-wide logger. Records have a level, a message, a local timestamp and named fields;
// the logger drops records below its level and hands the rest to its output: the initial
// output (standard error) until the start-up hook installs the text or JSON output (standard
// output). Output and level are set on the main thread before serving starts and are read-only
// afterwards; each output serialises its own lines, so any thread may log.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vorrel::log {

enum class Level : int { kInvalid = -1, kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// A field value with a plain text form. monostate is "no value" (JSON null).
using FieldValue = std::variant<std::monostate, std::string, int64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;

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

}  // namespace vorrel::log
