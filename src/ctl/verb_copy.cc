// The verb `copy`: one local file to a path on every target, over the Agent service's PutFile.
// The file is opened and hashed once; every host's call then reads its pieces by offset from
// the one open file into a buffer of its own, so memory does not grow with the file's size and
// grows with the hosts only by one piece each. Threads: each host's call runs on a fan-out
// worker, with one receiver thread of its own that it joins before it ends.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "ctl/ctl.h"
#include "ctl/file_calls.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"
#include "files/get.h"
#include "files/path.h"
#include "proto/codec.h"
#include "proto/records.h"
#include "tls/sha256.h"

namespace vorrel::ctl {

namespace {

// The file sent, read-only once hashed and shared by every host's call.
struct Source {
  RegularFile file;
  uint64_t size = 0;
  std::string sha256;
};

Result<std::unique_ptr<Source>> openSource(const std::string& path) {
  auto file = RegularFile::Open(path, std::numeric_limits<uint64_t>::max());
  if (!file.ok()) return std::move(file).error();
  auto digest = tls::Sha256::Create();
  if (!digest.ok()) return std::move(digest).error();
  const uint64_t size = static_cast<uint64_t>(file->stat().st_size);
  std::string buf(1 << 16, '\0');
  uint64_t read = 0;
  for (;;) {
    Result<size_t> n = file->Read(buf.data(), buf.size());
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) break;
    read += *n;
    VORREL_RETURN_IF_ERROR(digest->Update(std::string_view(buf.data(), *n)));
  }
  // The daemons check the size announced; a file that changed while it was hashed would fail
  // on every host.
  if (read != size) return Error("read " + path + ": the file changed while it was read");
  auto sha = digest->Finish();
  if (!sha.ok()) return std::move(sha).error();
  return std::unique_ptr<Source>(new Source{std::move(*file), size, std::move(*sha)});
}

// "0644", "755", "04755": octal, at most 07777.
std::optional<uint32_t> parseMode(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  if (mode > 07777) return std::nullopt;
  return mode;
}

// Sends the start record and the content, read by offset from the shared file, then reads the
// answer. The daemon answers a request it refuses (a missing folder, an unknown user) at
// once, so the answer is read on a thread of its own while the content goes out: an early
// answer abandons the call, and the rest of a large file is not sent for nothing. `sent`
// counts content bytes for the progress line.
Result<client::Answer> putFile(client::Connection& conn, const PutFileStart& start,
                               const Source& source, std::atomic<uint64_t>& sent,
                               client::Deadline deadline) {
  auto opened = FileCall::Open(conn, AgentPath("PutFile"), deadline);
  if (!opened.ok()) return std::move(opened).error();
  FileCall& call = **opened;
  // Written by the receiver before it exits; read after the join.
  std::optional<Result<client::Answer>> answer;
  std::atomic<bool> answered_early{false};
  std::atomic<bool> send_done{false};
  // The receiver: exits when the daemon's side ends or the call fails (each bounded by the
  // deadline); joined below on every way out.
  std::thread receiver;
  try {
    receiver = std::thread([&] {
      answer.emplace(call.ReadAnswer());
      if (!send_done.load()) {
        answered_early.store(true);
        call.Abandon();
      }
    });
  } catch (const std::system_error& e) {
    return Error(std::string("could not start a thread: ") + e.what());
  }
  Status st = [&]() -> Status {
    PutFileRequest req;
    *req.mutable_start() = start;
    VORREL_RETURN_IF_ERROR(call.Send(req));
    std::string piece(files::kGetChunkSize, '\0');
    for (uint64_t off = 0; off < source.size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), source.size - off));
      const ssize_t n = ::pread(source.file.fd(), piece.data(), want, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("read " + source.file.path(), errno);
      if (n == 0) return Error("read " + source.file.path() + ": the file shrank while it was sent");
      req.set_data(piece.data(), static_cast<size_t>(n));
      VORREL_RETURN_IF_ERROR(call.Send(req));
      off += static_cast<uint64_t>(n);
      sent.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    return call.CloseSend();
  }();
  send_done.store(true);
  // A local failure ends the call, so that the receiver's wait ends too.
  if (!st.ok()) call.Abandon();
  receiver.join();
  if (answered_early.load() || st.ok()) return std::move(*answer);
  return std::move(st).error();
}

void classifyPut(const client::Answer& a, HostResult& r) {
  if (!a.ok()) {
    r.cls = HostClass::kError;
    r.error = a.error->text();
    return;
  }
  PutFileResponse resp;
  if (Status st = VorrelEncoding().Unmarshal(a.record, resp); !st.ok()) {
    r.cls = HostClass::kError;
    r.error = "could not decode the answer: " + st.error().text();
    return;
  }
  if (resp.state() != State::CHANGED && resp.state() != State::UNCHANGED) {
    r.cls = HostClass::kError;
    r.error = "unexpected answer state " + StateName(resp.state());
    return;
  }
  r.cls = HostClass::kOk;
  r.changed = resp.state() == State::CHANGED;
  r.output = *r.changed ? "changed" : "unchanged";
}

}  // namespace

int CopyMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  VerbStart start("copy", out, err);
  cli::FlagSet& flags = start.flags();
  AddRemoteFlags(flags);
  const cli::Flag& mode_flag =
      flags.AddString("mode", 0, "", "the file's mode on the hosts, octal (default SRC's mode)")
          .SetValueName("MODE");
  const cli::Flag& owner_flag =
      flags.AddString("owner", 0, "", "the file's owner on the hosts, a name or a number (default the daemon's user)")
          .SetValueName("USER[:GROUP]");
  const cli::Flag& mkdirs_flag =
      flags.AddBool("mkdirs", 0, false, "make missing parent folders on the hosts (mode 0755)");
  VerbHelp help;
  help.usage = "vorrelctl copy [flags] SRC DEST";
  help.text =
      "Copies the local regular file SRC to DEST on every target. DEST is an absolute\n"
      "path; a DEST ending in \"/\" is a folder, and the file keeps SRC's name in it.\n"
      "Each host writes a temporary file beside DEST, checks its size and SHA-256 and\n"
      "renames it over DEST: readers see the old file or the new one, and a copy that\n"
      "fails or is interrupted leaves the old file as it was. A host whose file already\n"
      "has this content, mode and owner is left as it was and ends \"unchanged\".\n"
      "SRC is read once, whatever the number of hosts.\n";
  help.exit_statuses = true;
  if (auto done = start.Parse(argv, help)) return *done;
  if (start.args().size() != 2) {
    return start.UsageError("give a source and a destination: SRC DEST (vorrelctl copy --help)");
  }
  const std::string& src = start.args()[0];
  std::string dest = start.args()[1];
  if (!dest.empty() && dest.back() == '/') {
    const size_t slash = src.find_last_of('/');
    dest += slash == std::string::npos ? src : src.substr(slash + 1);
  }
  if (Status st = files::CheckPath(dest); !st.ok()) {
    return start.UsageError("destination " + files::ShowPath(dest) + ": " + st.error().text());
  }
  std::optional<uint32_t> mode;
  if (mode_flag.changed()) {
    mode = parseMode(mode_flag.string_value());
    if (!mode.has_value()) {
      return start.UsageError("flag --mode: \"" + mode_flag.string_value() +
                              "\" is not an octal mode of at most 07777");
    }
  }
  std::string owner = owner_flag.string_value();
  std::string group;
  if (const size_t colon = owner.find(':'); colon != std::string::npos) {
    group = owner.substr(colon + 1);
    owner.resize(colon);
    if (group.empty()) return start.UsageError("flag --owner: empty group after \":\"");
  }
  // A copy changes the hosts: they are named on its own command line.
  auto plan = MakePlan(flags, out, err, TargetPolicy::kExplicit);
  if (!plan.ok()) return start.UsageError(plan.error().text());

  auto source = openSource(src);
  if (!source.ok()) return start.UsageError(source.error().text());
  PutFileStart put;
  put.set_path(dest);
  put.set_mode(mode.value_or((*source)->file.stat().st_mode & 07777));
  put.set_owner(owner);
  put.set_group(group);
  put.set_size((*source)->size);
  put.set_sha256((*source)->sha256);
  put.set_mkdirs(mkdirs_flag.bool_value());
  if (!ValidUtf8(put.path()) || !ValidUtf8(put.owner()) || !ValidUtf8(put.group())) {
    return start.UsageError("the destination and the owner must be valid UTF-8");
  }

  const Source& shared = **source;
  std::atomic<uint64_t> sent{0};
  const uint64_t total = shared.size * plan->targets.size();
  HostCall host_call;
  host_call.change_counts = true;
  host_call.classify = classifyPut;
  host_call.exchange = [&put, &shared, &sent](client::Connection& conn, const Target&,
                                         client::Deadline deadline) {
    return putFile(conn, put, shared, sent, deadline);
  };
  host_call.progress_note = [&sent, total] {
    return FormatBytes(sent.load(std::memory_order_relaxed)) + " of " + FormatBytes(total) +
           " sent";
  };
  return RunFleet(*plan, host_call, out, err);
}

}  // namespace vorrel::ctl
