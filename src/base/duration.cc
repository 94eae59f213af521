#include "base/duration.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace vorrel {

std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  auto withUnit = [](double v, const char* unit) {
    char buf[32];
    if (v == std::floor(v)) {
      std::snprintf(buf, sizeof buf, "%.0f %s", v, unit);
    } else {
      std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    }
    return std::string(buf);
  };
  if (ms < 1000) return std::to_string(ms) + " ms";
  if (ms < 60000) return withUnit(static_cast<double>(ms) / 1000, "s");
  if (ms < 3600000) return withUnit(static_cast<double>(ms) / 60000, "m");
  return withUnit(static_cast<double>(ms) / 3600000, "h");
}

std::string FormatSeconds(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

std::string FormatElapsed(std::chrono::milliseconds d) {
  if (d.count() < 1000) return std::to_string(d.count()) + " ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

std::string FormatMillis(std::chrono::steady_clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, ms < 10 ? "%.2f ms" : "%.0f ms", ms);
  return buf;
}

std::string FormatBudget(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(500)).count();
  if (ms < 1000 || ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + " s";
}

std::string FormatCoreutilsDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace vorrel
