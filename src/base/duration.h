#pragma once

// Durations as texts, in each of the forms the operator reads (or a program is given): one
// home, so that a new message picks a form instead of writing another formatter.

#include <chrono>
#include <string>

namespace vorrel {

// The operator's own units: "500 ms", "1.5 s", "2 m", "1 h" (a tenth where not whole).
std::string FormatDuration(std::chrono::milliseconds d);
// Seconds with a tenth: "12.3 s" (a run's wall time).
std::string FormatSeconds(std::chrono::milliseconds d);
// "850 ms" under a second, else seconds with hundredths: "1.23 s" (a host's time).
std::string FormatElapsed(std::chrono::milliseconds d);
// Milliseconds: two decimals under 10 ms ("3.25 ms"), whole above ("42 ms") (a round trip).
std::string FormatMillis(std::chrono::steady_clock::duration d);
// A budget as the operator gave it, for "no answer within ...": "500 ms", "5 s". Deadlines are
// taken a moment after the budget was, so the remainder is rounded to the nearest millisecond.
std::string FormatBudget(std::chrono::steady_clock::duration d);
// coreutils `timeout` syntax: whole seconds "5s", else with milliseconds "1.500s".
std::string FormatCoreutilsDuration(std::chrono::milliseconds d);

}  // namespace vorrel
