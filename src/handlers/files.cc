#include <string>
#include <utility>

#include "base/call_note.h"
#include "base/strings.h"
#include "files/get.h"
#include "files/path.h"
#include "files/put.h"
#include "files/put_pipeline.h"
#include "handlers/agent.h"
#include "log/logger.h"
#include "rpc/stream.h"

namespace vorrel::handlers {
namespace {

static_assert(State::CHANGED == 1 && State::UNCHANGED == 2);

// PutFileRequest.data: field 2, length-delimited.
constexpr uint8_t kDataTag = 0x12;

log::Entry entryFor(const char* command, const std::string& path) {
  return log::WithFields({{"context", std::string("files")},
                          {"command", std::string(command)},
                          {"path", files::ShowPath(path)}});
}

// Logs the failure once, at error level with the entry's fields, and hands it on unchanged.
Error logged(const log::Entry& entry, Error err) {
  entry.Error(err.text());
  return err;
}

files::PutOrder orderOf(const PutFileStart& start) {
  files::PutOrder order;
  order.path = start.path();
  order.mode = start.mode();
  order.owner = start.owner();
  order.group = start.group();
  order.size = start.size();
  order.sha256 = start.sha256();
  order.mkdirs = start.mkdirs();
  return order;
}

}  // namespace

Result<std::unique_ptr<PutFileResponse>> Agent::PutFile(rpc::CallContext& ctx,
                                                        PutFileRecords& stream) {
  PutFileRequest req;
  if (Status first = stream.Receive(req); !first.ok()) {
    if (ctx.cancelled()) return first.error();
    return logged(entryFor("put", ""), Error::Wrap("put", first.error()));
  }
  if (!req.has_start()) {
    return logged(entryFor("put", ""), Error("put: the first record is not a start record"));
  }
  const std::string path = req.start().path();
  log::Entry entry = entryFor("put", path);
  entry.Debug("Received file");
  if (CallNote* note = NoteOf(ctx)) {
    if (Status allowed = note->Path(path); !allowed.ok()) return logged(entry, allowed.error());
  }
  Result<std::unique_ptr<files::FilePut>> put = files::FilePut::Start(orderOf(req.start()));
  if (!put.ok()) return logged(entry, put.error());
  // Hashing and writing a piece overlap with receiving the next. Declared after the put, so
  // that its writer is gone before the put is (which removes an unfinished temporary file).
  Result<std::unique_ptr<files::PutPipeline>> pipeline = files::PutPipeline::Start(**put);
  if (!pipeline.ok()) return logged(entry, pipeline.error());
  const std::string context = "put " + files::ShowPath(path);
  // Each record is taken undecoded; one that is nothing but content, as peers send them, is
  // queued whole with its content where it lies, and any other goes through the codec. The
  // buffer given to the stream in exchange is one the writer is done with.
  const VorrelEncoding codec;
  std::string record;
  for (;;) {
    record = (*pipeline)->Spare();
    Status received = stream.stream().ReceiveBytes(record);
    // A peer's Close ends the receiving side as its CloseSend does, but it also ends the call
    // (and so cancels its context): the put is then abandoned, however much content came.
    if (ctx.cancelled()) {
      // The answer would reach nobody; the put is abandoned on the way out.
      return logged(entry, Error(context + ": transfer abandoned"));
    }
    if (!received.ok()) {
      if (received.error().IsEof()) break;
      return logged(entry, Error::Wrap(context, received.error()));
    }
    std::string_view content;
    if (OnlyBytesField(record, kDataTag, &content)) {
      const size_t from = static_cast<size_t>(content.data() - record.data());
      if (Status written = (*pipeline)->Write(std::move(record), from); !written.ok()) {
        return logged(entry, written.error());
      }
      continue;
    }
    if (Status decoded = codec.Unmarshal(record, req); !decoded.ok()) {
      return logged(entry, Error::Wrap(context, decoded.error()));
    }
    if (req.has_data()) {
      if (Status written = (*pipeline)->Write(std::move(*req.mutable_data())); !written.ok()) {
        return logged(entry, written.error());
      }
    } else if (req.has_start()) {
      return logged(entry, Error(context + ": a second start record"));
    } else {
      return logged(entry, Error(context + ": a record with neither start nor data"));
    }
  }
  Result<files::PutOutcome> outcome = (*pipeline)->Finish();
  if (!outcome.ok()) return logged(entry, outcome.error());
  auto resp = std::make_unique<PutFileResponse>();
  resp->set_state(*outcome == files::PutOutcome::kChanged ? State::CHANGED : State::UNCHANGED);
  return resp;
}

Result<std::unique_ptr<GetFileEvent>> Agent::GetFile(rpc::CallContext& ctx,
                                                     const GetFileRequest& req,
                                                     GetFileRecords& stream) {
  // The request is the only record the peer sends.
  stream.DiscardFurther();
  log::Entry entry = entryFor("get", req.path());
  entry.Debug("Sending file");
  if (CallNote* note = NoteOf(ctx)) {
    Status allowed = note->Path(req.path());
    if (!allowed.ok()) return logged(entry, allowed.error());
  }
  Result<std::unique_ptr<files::FileGet>> get = files::FileGet::Open(req.path(), req.max_size());
  if (!get.ok()) return logged(entry, get.error());
  const files::FileFacts& facts = (*get)->facts();
  GetFileEvent event;
  FileInfo* info = event.mutable_info();
  info->set_size(facts.size);
  info->set_mode(facts.mode);
  info->set_uid(facts.uid);
  info->set_gid(facts.gid);
  // Record texts are UTF-8; a name that is not is left out, as one that does not exist.
  if (ValidUtf8(facts.owner)) info->set_owner(facts.owner);
  if (ValidUtf8(facts.group)) info->set_group(facts.group);
  info->set_mtime_ns(facts.mtime_ns);
  // A failed send means the call is over (abandoned, or the connection lost): the error
  // reaches nobody, so it is only handed back.
  VORREL_RETURN_IF_ERROR(stream.Send(event));
  for (;;) {
    Result<std::string_view> piece = (*get)->Next();
    if (!piece.ok()) return logged(entry, piece.error());
    if (piece->empty()) break;
    event.set_data(piece->data(), piece->size());
    VORREL_RETURN_IF_ERROR(stream.Send(event));
  }
  Result<std::string> digest = (*get)->Sha256();
  if (!digest.ok()) return logged(entry, digest.error());
  auto last = std::make_unique<GetFileEvent>();
  last->set_sha256(std::move(*digest));
  return last;
}

}  // namespace vorrel::handlers
