#include "ctl/output.h"

#include "base/duration.h"
#include "base/strings.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <tuple>

#include "ctl/settings.h"

namespace vorrel::ctl {

namespace {

const char* colorOf(HostClass c) {
  switch (c) {
    case HostClass::kOk: return "\033[1;32m";
    case HostClass::kFailed:
    case HostClass::kError:
    case HostClass::kDenied: return "\033[1;31m";
    case HostClass::kTimeout:
    case HostClass::kUnreachable:
    case HostClass::kRefused: return "\033[1;33m";
    case HostClass::kSkipped: return "\033[1;90m";
  }
  return "";
}

// The name split around its last run of digits.
struct NameParts {
  std::string prefix;
  std::string digits;
  std::string suffix;
};

NameParts splitName(const std::string& name) {
  size_t end = name.size();
  while (end > 0 && !(name[end - 1] >= '0' && name[end - 1] <= '9')) --end;
  size_t start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  return {name.substr(0, start), name.substr(start, end - start), name.substr(end)};
}

// The line that says a host's output was cut at the limit.
std::string truncatedNote(const HostResult& r) {
  std::string text = "output truncated at " + std::to_string(r.output.size()) + " bytes";
  if (r.output_bytes > r.output.size()) {
    text += " (the program wrote " + std::to_string(r.output_bytes) + ")";
  }
  return text;
}

std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string CompactNames(const std::vector<std::string>& names) {
  // Group key: prefix, suffix and the width of zero-padded numbers (0 for unpadded).
  using Key = std::tuple<std::string, std::string, size_t>;
  std::vector<Key> order;
  std::map<Key, std::vector<std::pair<uint64_t, std::string>>> groups;
  std::vector<std::string> plain;
  std::vector<std::pair<bool, size_t>> sequence;  // (is group, index)
  for (const std::string& name : names) {
    NameParts p = splitName(name);
    if (p.digits.empty() || p.digits.size() > 18) {
      sequence.emplace_back(false, plain.size());
      plain.push_back(name);
      continue;
    }
    size_t width = p.digits.size() > 1 && p.digits[0] == '0' ? p.digits.size() : 0;
    Key key{p.prefix, p.suffix, width};
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) {
      sequence.emplace_back(true, order.size());
      order.push_back(key);
    }
    it->second.emplace_back(std::stoull(p.digits), p.digits);
  }
  std::string out;
  for (auto [is_group, index] : sequence) {
    if (!out.empty()) out += ", ";
    if (!is_group) {
      out += plain[index];
      continue;
    }
    const Key& key = order[index];
    auto members = groups[key];
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.size() == 1) {
      out += std::get<0>(key) + members[0].second + std::get<1>(key);
      continue;
    }
    std::string ranges;
    for (size_t i = 0; i < members.size();) {
      size_t j = i;
      while (j + 1 < members.size() && members[j + 1].first == members[j].first + 1) ++j;
      if (!ranges.empty()) ranges += ",";
      ranges += members[i].second;
      if (j > i) ranges += "-" + members[j].second;
      i = j + 1;
    }
    out += std::get<0>(key) + "[" + ranges + "]" + std::get<1>(key);
  }
  return out;
}

std::string SummaryLine(const FanoutCounts& counts, std::chrono::milliseconds wall,
                        const ChangeCounts* changes) {
  std::string out = std::to_string(counts.total) + (counts.total == 1 ? " host:" : " hosts:");
  bool any = false;
  for (int c = 0; c < kClassCount; ++c) {
    if (counts.by_class[c] == 0) continue;
    out += any ? ", " : " ";
    out += std::to_string(counts.by_class[c]) + " " +
           std::string(ClassName(static_cast<HostClass>(c)));
    if (changes != nullptr && static_cast<HostClass>(c) == HostClass::kOk) {
      out += " (" + std::to_string(changes->changed) + " changed, " +
             std::to_string(changes->unchanged) + " unchanged)";
    }
    any = true;
  }
  if (counts.not_started > 0) {
    out += any ? ", " : " ";
    out += std::to_string(counts.not_started) + " not started";
    any = true;
  }
  if (!any) out += " none";
  out += " in " + FormatSeconds(wall);
  return out;
}

Printer::Printer(std::ostream& out, std::ostream& err, OutputOptions options,
                 const std::vector<Target>& targets)
    : out_(out), err_(err), options_(options) {
  for (const Target& t : targets) ++name_count_[t.name];
}

std::string Printer::Label(const Target& t) const {
  auto it = name_count_.find(t.name);
  if (it != name_count_.end() && it->second > 1) {
    return t.name + ":" + std::to_string(t.port);
  }
  return t.name;
}

void Printer::clearProgress() {
  if (!progress_shown_) return;
  err_ << "\r\033[K" << std::flush;
  progress_shown_ = false;
}

void Printer::Progress(const FanoutCounts& counts, std::string_view note) {
  if (!options_.progress) return;
  size_t not_ok = counts.ended - counts.by_class[static_cast<int>(HostClass::kOk)];
  err_ << "\r\033[K" << counts.ended << "/" << counts.total << " ended ("
       << counts.by_class[static_cast<int>(HostClass::kOk)] << " ok, " << not_ok
       << " not ok), " << counts.running << " running";
  if (!note.empty()) err_ << ", " << note;
  err_ << std::flush;
  progress_shown_ = true;
}

std::string Printer::header(const std::string& names, const HostResult& r, bool with_time) const {
  std::string text = "=== " + names + " [" + std::string(ClassName(r.cls)) + "]";
  if (with_time) text += " " + FormatElapsed(r.elapsed);
  if (options_.color) return colorOf(r.cls) + text + "\033[0m";
  return text;
}

std::string Printer::shown(std::string_view text) const {
  return options_.escape ? EscapeForTerminal(text) : std::string(text);
}

void Printer::block(const std::string& names, const HostResult& r, bool with_time) {
  out_ << header(names, r, with_time) << '\n';
  if (!r.output.empty()) {
    if (options_.escape) {
      out_ << EscapeForTerminal(r.output);
    } else {
      out_ << r.output;
    }
    if (r.output.back() != '\n') out_ << '\n';
  }
  if (r.truncated) out_ << "[" << truncatedNote(r) << "]\n";
  if (!r.error.empty()) out_ << shown(r.error) << '\n';
}

void Printer::Line(const Target& t, std::string_view line) {
  clearProgress();
  out_ << Label(t) << ": " << shown(line) << '\n';
  out_.flush();
}

void Printer::Host(const HostResult& r) {
  if (!r.state.empty()) ++states_[r.state];
  if (r.changed.has_value()) ++(*r.changed ? changes_.changed : changes_.unchanged);
  if (options_.mode == OutputMode::kFold) {
    folded_.push_back(r);
    return;
  }
  clearProgress();
  const std::string label = Label(r.target);
  switch (options_.mode) {
    case OutputMode::kBlocks:
      block(label, r, true);
      break;
    case OutputMode::kLines: {
      std::string prefix = label + ": ";
      size_t start = 0;
      while (!r.streamed && start < r.output.size()) {
        size_t nl = r.output.find('\n', start);
        if (nl == std::string::npos) nl = r.output.size();
        out_ << prefix << shown(std::string_view(r.output).substr(start, nl - start)) << '\n';
        start = nl + 1;
      }
      if (r.truncated) out_ << prefix << "[truncated] " << truncatedNote(r) << '\n';
      if (r.cls != HostClass::kOk) {
        std::string tag = "[" + std::string(ClassName(r.cls)) + "]";
        if (options_.color) tag = colorOf(r.cls) + tag + "\033[0m";
        out_ << prefix << tag << (r.error.empty() ? "" : " " + shown(r.error)) << '\n';
      }
      break;
    }
    case OutputMode::kJson: {
      nlohmann::json j;
      j["host"] = r.target.name;
      j["address"] = r.target.host;
      j["port"] = r.target.port;
      j["class"] = std::string(ClassName(r.cls));
      if (r.exit_status.has_value()) j["exit_status"] = *r.exit_status;
      // Output that is not UTF-8 has U+FFFD for each invalid sequence (as dumpJson replaces
      // them), and its exact bytes in output_b64.
      j["output"] = r.output;
      if (options_.command_fields) {
        if (!r.signal.empty()) j["signal"] = r.signal;
        j["truncated"] = r.truncated;
        if (!ValidUtf8(r.output)) j["output_b64"] = Base64(r.output);
      }
      j["error"] = r.error;
      j["elapsed_ms"] = r.elapsed.count();
      if (!r.state.empty()) j["state"] = r.state;
      if (r.changed.has_value()) j["changed"] = *r.changed;
      if (r.info.has_value()) {
        j["version"] = r.info->version;
        j["hostname"] = r.info->hostname;
        j["kernel"] = r.info->kernel;
        j["uptime_s"] = r.info->uptime_s;
        j["identity"] = r.info->identity;
        j["fingerprint"] = r.info->fingerprint;
        j["features"] = r.info->features;
      }
      out_ << dumpJson(j) << '\n';
      break;
    }
    case OutputMode::kFold:
      break;
  }
  out_.flush();
}

void Printer::Finish(const FanoutCounts& counts, std::chrono::milliseconds wall,
                     bool interrupted, size_t still_running) {
  clearProgress();
  if (options_.mode == OutputMode::kFold) {
    // Groups of hosts with the same class and the same answer, in class order, then by size.
    struct Group {
      HostResult first;
      std::vector<std::string> names;
    };
    std::vector<Group> groups;
    std::map<std::tuple<int, std::string, std::string>, size_t> index;
    for (const HostResult& r : folded_) {
      auto key = std::make_tuple(static_cast<int>(r.cls), r.output, r.error);
      auto [it, fresh] = index.try_emplace(key, groups.size());
      if (fresh) groups.push_back({r, {}});
      groups[it->second].names.push_back(Label(r.target));
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      if (a.first.cls != b.first.cls) return a.first.cls < b.first.cls;
      return a.names.size() > b.names.size();
    });
    for (const Group& g : groups) {
      std::string names = CompactNames(g.names);
      if (g.names.size() > 1) names += " (" + std::to_string(g.names.size()) + " hosts)";
      block(names, g.first, g.names.size() == 1);
    }
  }
  if (options_.mode == OutputMode::kJson) {
    nlohmann::json s;
    s["hosts"] = counts.total;
    for (int c = 0; c < kClassCount; ++c) {
      s[std::string(ClassName(static_cast<HostClass>(c)))] = counts.by_class[c];
    }
    s["wall_ms"] = wall.count();
    s["interrupted"] = interrupted;
    if (interrupted) {
      s["not_started"] = counts.not_started;
      s["still_running"] = still_running;
    }
    if (options_.change_counts) {
      s["changed"] = changes_.changed;
      s["unchanged"] = changes_.unchanged;
    }
    if (options_.state_summary) {
      nlohmann::json states = nlohmann::json::object();
      for (const auto& [state, n] : states_) states[state] = n;
      s["states"] = states;
    }
    nlohmann::json top;
    top["summary"] = s;
    out_ << dumpJson(top) << '\n';
  }
  out_.flush();
  if (options_.state_summary && !states_.empty()) {
    std::vector<std::pair<std::string, size_t>> sorted(states_.begin(), states_.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line;
    for (const auto& [state, n] : sorted) {
      if (!line.empty()) line += ' ';
      line += state + "=" + std::to_string(n);
    }
    err_ << line << '\n';
  }
  err_ << SummaryLine(counts, wall, options_.change_counts ? &changes_ : nullptr) << '\n';
  if (interrupted) {
    err_ << "interrupted: " << counts.not_started << " not started, " << still_running
         << " still running on their hosts\n";
  }
  err_.flush();
}

}  // namespace vorrel::ctl
