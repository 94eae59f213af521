#pragma once

// What vorrelctl prints: per-host blocks (the default), one line per output line prefixed with
// the host (-o), JSON lines (--json) or blocks folding hosts with the same result (-b); the
// summary line on standard error; the live progress line on a terminal. Main thread only: the
// fan-out hands results over to the main thread, which alone writes, so output never
// interleaves.

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/fanout.h"
#include "ctl/result.h"

namespace vorrel::ctl {

enum class OutputMode { kBlocks, kLines, kJson, kFold };

struct OutputOptions {
  OutputMode mode = OutputMode::kBlocks;
  // ANSI colours in block headers.
  bool color = false;
  // The live progress line on standard error.
  bool progress = false;
  // The service verbs' fleet summary by state ("active=97 failed=2").
  bool state_summary = false;
  // copy's counts of hosts that changed and did not, after the ok count of the summary.
  bool change_counts = false;
  // Text output shows what daemons sent with control characters other than tab and newline
  // as visible escapes (EscapeForTerminal), so that no host can move the cursor, clear the
  // screen or forge another host's lines. On a terminal, and always with -o; --raw turns it
  // off.
  bool escape = false;
  // run and sh: the JSON objects carry signal, truncated and output_b64.
  bool command_fields = false;
};

// Of the hosts that ended ok, those whose file was written and those left as they were.
struct ChangeCounts {
  size_t changed = 0;
  size_t unchanged = 0;
};

// Names that stand for their hosts compactly: runs of names differing only in their last
// number become ranges, "web[01-05]", "db[1-3,7]"; other names stay as they are. Order: by
// first appearance of each group.
std::string CompactNames(const std::vector<std::string>& names);

class Printer {
 public:
  // `targets` are all hosts of the run, to pick labels: a target's name, with ":port" added
  // where two targets share a name.
  Printer(std::ostream& out, std::ostream& err, OutputOptions options,
          const std::vector<Target>& targets);

  // A host ended (kFold collects it for the end).
  void Host(const HostResult& r);
  // One line of a host's output as it arrived (-o, while the host runs).
  void Line(const Target& t, std::string_view line);
  // Redraws the progress line (when enabled); `note` goes at its end ("3.2 MiB of 64 MiB").
  void Progress(const FanoutCounts& counts, std::string_view note = {});
  // The folded blocks, the JSON summary object, the state summary and the summary line.
  // `interrupted`: print the account of what did not run.
  void Finish(const FanoutCounts& counts, std::chrono::milliseconds wall, bool interrupted,
              size_t still_running);

  std::string Label(const Target& t) const;

 private:
  void clearProgress();
  std::string header(const std::string& names, const HostResult& r, bool with_time) const;
  void block(const std::string& names, const HostResult& r, bool with_time);
  // A daemon's text as the options say to show it.
  std::string shown(std::string_view text) const;

  std::ostream& out_;
  std::ostream& err_;
  const OutputOptions options_;
  // Names shared by more than one target.
  std::map<std::string, int> name_count_;
  bool progress_shown_ = false;
  std::vector<HostResult> folded_;
  std::map<std::string, size_t> states_;
  ChangeCounts changes_;
};

// The summary line: "100 hosts: 97 ok, 2 failed, 1 unreachable in 1.4 s"; with `changes`,
// "50 hosts: 50 ok (3 changed, 47 unchanged) in 0.4 s".
std::string SummaryLine(const FanoutCounts& counts, std::chrono::milliseconds wall,
                        const ChangeCounts* changes = nullptr);

}  // namespace vorrel::ctl
