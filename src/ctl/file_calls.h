#pragma once

// The record side of the file verbs' streaming calls (copy's PutFile, fetch's GetFile): records
// encoded and decoded with the schema's codec over client::StreamCall, which moves their bytes.
// Threads: none of its own. Thread-safety: as StreamCall's: one thread sends, one receives,
// Abandon from any.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "client/connection.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vorrel::ctl {

class FileCall {
 public:
  // Starts a streaming call of `path` on `conn`, every wait bounded by `deadline`.
  static Result<std::unique_ptr<FileCall>> Open(client::Connection& conn, std::string_view path,
                                                client::Deadline deadline);
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;

  // Sends one record; the encoding buffer is reused from record to record.
  Status Send(const google::protobuf::Message& record);
  Status CloseSend();

  // What Receive found: a record (both fields unset), the daemon's end, or its error.
  struct Received {
    bool end = false;
    std::optional<Error> error;
  };
  // The daemon's next record, decoded into `record`, or the end of its side.
  Result<Received> Receive(google::protobuf::Message& record);

  // Reads the daemon's one answer: a record and the end, or an error (receiving side).
  Result<client::Answer> ReadAnswer();

  // StreamCall::Abandon: ends the call at once from any thread.
  void Abandon() { call_->Abandon(); }

 private:
  explicit FileCall(std::unique_ptr<client::StreamCall> call) : call_(std::move(call)) {}

  const std::unique_ptr<client::StreamCall> call_;
  std::string buf_;
};

}  // namespace vorrel::ctl
