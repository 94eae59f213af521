#include "ctl/file_calls.h"

#include "proto/codec.h"

namespace vorrel::ctl {

Result<std::unique_ptr<FileCall>> FileCall::Open(client::Connection& conn, std::string_view path,
                                                 client::Deadline deadline) {
  auto call = conn.Stream(path, deadline);
  if (!call.ok()) return std::move(call).error();
  return std::unique_ptr<FileCall>(new FileCall(std::move(*call)));
}

Status FileCall::Send(const google::protobuf::Message& record) {
  buf_.clear();
  VORREL_RETURN_IF_ERROR(VorrelEncoding().MarshalAppend(buf_, record));
  return call_->Send(buf_);
}

Status FileCall::CloseSend() { return call_->CloseSend(); }

Result<FileCall::Received> FileCall::Receive(google::protobuf::Message& record) {
  auto in = call_->Receive();
  if (!in.ok()) return std::move(in).error();
  Received got;
  switch (in->kind) {
    case client::Incoming::Kind::kMessage:
      if (Status st = VorrelEncoding().Unmarshal(in->record, record); !st.ok()) {
        return Error::Wrap("could not decode the answer", st.error());
      }
      break;
    case client::Incoming::Kind::kEnd:
      got.end = true;
      break;
    case client::Incoming::Kind::kError:
      got.end = true;
      got.error = std::move(in->error);
      break;
  }
  return got;
}

Result<client::Answer> FileCall::ReadAnswer() {
  client::Answer answer;
  bool have_record = false;
  for (;;) {
    auto in = call_->Receive();
    if (!in.ok()) return std::move(in).error();
    switch (in->kind) {
      case client::Incoming::Kind::kMessage:
        if (have_record) {
          return Error::OfClass(client::kConnectionLost, "protocol error: a second reply message");
        }
        answer.record = std::move(in->record);
        have_record = true;
        break;
      case client::Incoming::Kind::kEnd:
        return answer;
      case client::Incoming::Kind::kError:
        answer.error = std::move(in->error);
        answer.record.clear();
        return answer;
    }
  }
}

}  // namespace vorrel::ctl
