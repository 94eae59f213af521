#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "log/format.h"

namespace vorrel::log {
namespace {

// The logger's configuration. The hook sets it on the main thread before any other thread
// exists; the lock only makes the hand-over of the output pointer well defined.
class Logger {
 public:
  Logger() : output_(NewInitialOutput(2).release()) { retired_.emplace_back(output_); }

  void SetOutput(std::unique_ptr<Output> output) {
    MutexLock lock(mu_);
    output_ = output.get();
    // Kept alive: a thread that loaded the previous pointer may still be writing through it.
    retired_.push_back(std::move(output));
  }
  Output* output() {
    MutexLock lock(mu_);
    return output_;
  }
  void set_level(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

 private:
  Mutex mu_;
  // Guarded by mu_. Points into retired_.
  Output* output_;
  // Guarded by mu_. Every output ever installed; never shrinks.
  std::vector<std::unique_ptr<Output>> retired_;
  // Set by the hook before serving, read by every thread.
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
};

Logger& global() {
  // Never destroyed: threads may log while static destructors run.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace

Clock::time_point ProcessStart() {
  static const Clock::time_point start = Clock::now();
  return start;
}

namespace {
// Takes the start time during static initialisation, before main runs, whatever the order
// in which the initialisers of other files ask for it.
[[maybe_unused]] const Clock::time_point kStartTakenAtInit = ProcessStart();
}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kInvalid:
      break;
  }
  return "invalid";
}

Result<Level> ParseLevel(std::string_view text) {
  struct Row {
    std::string_view name;
    Level level;
  };
  static constexpr Row kRows[] = {
      {"debug", Level::kDebug},  {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"error", Level::kError}, {"fatal", Level::kFatal},
  };
  for (const Row& row : kRows) {
    if (row.name == text) return row.level;
  }
  return vorrel::Error("invalid level");
}

void SetOutput(std::unique_ptr<Output> output) { global().SetOutput(std::move(output)); }
void SetLevel(Level level) { global().set_level(level); }
Level GetLevel() { return global().level(); }

std::string PlainText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloatPlain(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

std::string Sprintf(std::string_view format, std::initializer_list<FieldValue> args) {
  std::string out;
  const FieldValue* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i + 1];
    i += 2;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FieldValue& arg = *next++;
    switch (verb) {
      case 's':
      case 'v':
        out += PlainText(arg);
        break;
      case 'd':
        if (const int64_t* n = std::get_if<int64_t>(&arg)) {
          out += std::to_string(*n);
        } else {
          out += "%!d(" + PlainText(arg) + ")";
        }
        break;
      case 'q':
        out += Quote(PlainText(arg));
        break;
      default:
        out += "%!";
        out += verb;
        out += "(" + PlainText(arg) + ")";
        break;
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += PlainText(*next);
    }
    out += ")";
  }
  return out;
}

Entry Entry::WithFields(Fields fields) const {
  Entry e = *this;
  e.sets_.push_back(std::move(fields));
  return e;
}

void Entry::Log(Level level, std::string_view msg) const {
  Logger& logger = global();
  if (level < logger.level()) return;
  Record record;
  for (const Fields& set : sets_) {
    for (const auto& [name, value] : set) record.fields[name] = value;
  }
  record.level = level;
  record.time = Clock::now();
  record.message = std::string(msg);
  Status st = logger.output()->Write(record);
  if (!st.ok()) {
    std::string line = InitialPrefix(Clock::now()) + "error logging: " + st.error().text() + "\n";
    (void)WriteAll(2, line);
  }
}

void Entry::Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
void Entry::Info(std::string_view msg) const { Log(Level::kInfo, msg); }
void Entry::Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
void Entry::Error(std::string_view msg) const { Log(Level::kError, msg); }
void Entry::Fatal(std::string_view msg) const {
  Log(Level::kFatal, msg);
  // Every output writes straight to its descriptor, so nothing is left in a buffer.
  std::_Exit(1);
}

Entry WithFields(Fields fields) { return Entry().WithFields(std::move(fields)); }
void Debug(std::string_view msg) { Entry().Debug(msg); }
void Info(std::string_view msg) { Entry().Info(msg); }
void Warn(std::string_view msg) { Entry().Warn(msg); }
void Error(std::string_view msg) { Entry().Error(msg); }
void Fatal(std::string_view msg) { Entry().Fatal(msg); }

}  // namespace vorrel::log
