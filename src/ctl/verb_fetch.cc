// The verb `fetch`: one file from every target to DESTDIR/HOST/NAME, over the Agent service's
// GetFile. Each host's file is written through the file engine (files/put.h) as the daemons
// write theirs: a temporary file beside the destination, checked against the daemon's
// SHA-256, then renamed over it, so an interrupted or corrupt fetch leaves no partial file.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/file_calls.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"
#include "files/get.h"
#include "files/path.h"
#include "files/put.h"
#include "proto/codec.h"
#include "proto/records.h"

namespace vorrel::ctl {

namespace {

// What every host's fetch shares, read-only during the run.
struct FetchOrder {
  GetFileRequest request;
  // Absolute.
  std::string dest_dir;
  std::string name;
  uint16_t default_port = 0;
};

// The folder of a host's files: the target as given, "host", or "host:port" when the port is
// not the default ("[::1]:2000" for an IPv6 address).
Result<std::string> hostFolder(const Target& t, uint16_t default_port) {
  std::string host = t.host;
  bool explicit_port = false;
  if (auto parsed = ParseTargetPort(t.name, default_port, &explicit_port); parsed.ok()) {
    host = parsed->host;
  } else {
    host = t.name;
  }
  std::string folder = host;
  if (t.port != default_port) {
    folder = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
             std::to_string(t.port);
  }
  // The name becomes one path element under DESTDIR, and nothing else.
  if (folder.empty() || folder == "." || folder == ".." ||
      folder.find('/') != std::string::npos || folder.find('\0') != std::string::npos) {
    return Error("the host name " + files::ShowPath(folder) + " cannot be a folder name");
  }
  return folder;
}

// Reads the daemon's events into a put of DESTDIR/HOST/NAME. A local failure ends the call
// with an error answer naming the local path; the put, abandoned, removes its temporary file.
Result<client::Answer> getFile(client::Connection& conn, const Target& t,
                               const FetchOrder& order, std::atomic<uint64_t>& received,
                               client::Deadline deadline) {
  auto folder = hostFolder(t, order.default_port);
  if (!folder.ok()) return client::Answer{std::move(folder).error(), ""};
  const std::string local = order.dest_dir + "/" + *folder + "/" + order.name;
  auto opened = FileCall::Open(conn, AgentPath("GetFile"), deadline);
  if (!opened.ok()) return std::move(opened).error();
  FileCall& call = **opened;
  VORREL_RETURN_IF_ERROR(call.Send(order.request));
  VORREL_RETURN_IF_ERROR(call.CloseSend());
  std::unique_ptr<files::FilePut> put;
  std::string sha256;
  GetFileEvent event;
  for (;;) {
    auto got = call.Receive(event);
    if (!got.ok()) return std::move(got).error();
    if (got->error.has_value()) return client::Answer{std::move(got->error), ""};
    if (got->end) break;
    if (event.has_info()) {
      if (put != nullptr) return Error("protocol error: a second info record");
      files::PutOrder po;
      po.path = local;
      // The copy is the operator's: their user and group, the permission bits only.
      po.mode = event.info().mode() & 0777;
      po.size = event.info().size();
      po.sha256_at_finish = true;
      po.mkdirs = true;
      auto started = files::FilePut::Start(std::move(po));
      if (!started.ok()) return client::Answer{std::move(started).error(), ""};
      put = std::move(*started);
    } else if (event.has_data()) {
      if (put == nullptr) return Error("protocol error: content before the info record");
      if (Status st = put->Write(event.data()); !st.ok()) {
        return client::Answer{std::move(st).error(), ""};
      }
      received.fetch_add(event.data().size(), std::memory_order_relaxed);
    } else if (event.has_sha256()) {
      sha256 = event.sha256();
    }
  }
  if (put == nullptr) return Error("protocol error: the answer has no info record");
  auto done = put->Finish(sha256);
  if (!done.ok()) return client::Answer{std::move(done).error(), ""};
  return client::Answer{};
}

// The local file of a host, as getFile wrote it.
std::string localPath(const Target& t, const FetchOrder& order) {
  auto folder = hostFolder(t, order.default_port);
  return folder.ok() ? order.dest_dir + "/" + *folder + "/" + order.name : "";
}

}  // namespace

int FetchMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  VerbStart start("fetch", out, err);
  cli::FlagSet& flags = start.flags();
  AddRemoteFlags(flags);
  const cli::Flag& max_size =
      flags.AddInt("max-size", 0, files::kDefaultMaxGetSize, "the largest file fetched; a larger one is an error")
          .SetValueName("BYTES");
  VerbHelp help;
  help.usage = "vorrelctl fetch [flags] SRC DESTDIR";
  help.text =
      "Fetches the regular file SRC (an absolute path) from every target to\n"
      "DESTDIR/HOST/NAME: NAME is SRC's last component, HOST the target as given\n"
      "(\"host\", or \"host:port\" when the port is not the default). Each file is\n"
      "written to a temporary file beside its destination, checked against the\n"
      "daemon's SHA-256 and renamed into place; it gets the permission bits of the\n"
      "host's file and the operator's user and group. A FIFO, a device or a folder is\n"
      "refused by the daemon at once, as is a file larger than --max-size.\n";
  help.exit_statuses = true;
  if (auto done = start.Parse(argv, help)) return *done;
  if (start.args().size() != 2) {
    return start.UsageError("give a source and a folder: SRC DESTDIR (vorrelctl fetch --help)");
  }
  FetchOrder order;
  const std::string& src = start.args()[0];
  if (Status st = files::CheckPath(src); !st.ok()) {
    return start.UsageError("source " + files::ShowPath(src) + ": " + st.error().text());
  }
  if (!ValidUtf8(src)) return start.UsageError("the source must be valid UTF-8");
  order.name = files::Split(src).name;
  order.dest_dir = start.args()[1];
  while (order.dest_dir.size() > 1 && order.dest_dir.back() == '/') order.dest_dir.pop_back();
  if (order.dest_dir.empty()) return start.UsageError("empty destination folder");
  if (order.dest_dir[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return start.UsageError(Error::FromErrno("current folder", errno).text());
    }
    order.dest_dir = std::string(cwd) + "/" + order.dest_dir;
  }
  if (max_size.int_value() <= 0) {
    return start.UsageError("flag --max-size: " + std::to_string(max_size.int_value()) +
                            " is not above 0");
  }
  auto plan = MakePlan(flags, out, err);
  if (!plan.ok()) return start.UsageError(plan.error().text());
  order.request.set_path(src);
  order.request.set_max_size(static_cast<uint64_t>(max_size.int_value()));
  order.default_port = plan->settings.port;

  std::atomic<uint64_t> received{0};
  HostCall host_call;
  host_call.classify = [&order](const client::Answer& a, HostResult& r) {
    if (!a.ok()) {
      r.cls = HostClass::kError;
      r.error = a.error->text();
      return;
    }
    r.cls = HostClass::kOk;
    r.output = localPath(r.target, order);
  };
  host_call.exchange = [&order, &received](client::Connection& conn, const Target& t,
                                      client::Deadline deadline) {
    return getFile(conn, t, order, received, deadline);
  };
  host_call.progress_note = [&received] {
    return FormatBytes(received.load(std::memory_order_relaxed)) + " received";
  };
  return RunFleet(*plan, host_call, out, err);
}

}  // namespace vorrel::ctl
