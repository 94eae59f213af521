#include "proto/codec.h"

#include <climits>
#include <typeinfo>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "proto/records.h"
#include "proto/wire_check.h"

namespace vorrel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

Error invalidWire() { return Error(std::string(kInvalidWireText)); }
Error invalidUtf8() { return Error(std::string(kInvalidUtf8Text)); }

Error errorFor(WireProblem problem) {
  return problem == WireProblem::kInvalidUtf8 ? invalidUtf8() : invalidWire();
}

// The library serializes a string field that is not UTF-8 as it is (logging a line), so every
// string field, each element of a repeated one included, is checked before encoding, in the
// records nested inside the record too (the Agent service's records nest).
bool stringsAreUtf8ByReflection(const Message& record) {
  const Descriptor* type = record.GetDescriptor();
  const Reflection* reflection = record.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (field->is_repeated()) {
        const int n = reflection->FieldSize(record, field);
        for (int j = 0; j < n; ++j) {
          if (!stringsAreUtf8ByReflection(reflection->GetRepeatedMessage(record, field, j))) {
            return false;
          }
        }
      } else if (reflection->HasField(record, field) &&
                 !stringsAreUtf8ByReflection(reflection->GetMessage(record, field))) {
        return false;
      }
      continue;
    }
    if (field->type() != FieldDescriptor::TYPE_STRING) continue;
    std::string scratch;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(record, field);
      for (int j = 0; j < n; ++j) {
        if (!IsUtf8(reflection->GetRepeatedStringReference(record, field, j, &scratch))) {
          return false;
        }
      }
    } else if (!IsUtf8(reflection->GetStringReference(record, field, &scratch))) {
      return false;
    }
  }
  return true;
}

// The same check without reflection for the records that travel on every call; reflection
// would double the cost of encoding a small record. The type is told by typeid, which is a
// pointer comparison, where fetching descriptors would take the library's once-guard each time.
bool stringsAreUtf8(const Message& record) {
  const std::type_info& type = typeid(record);
  if (type == typeid(CommandResponse)) {
    return IsUtf8(static_cast<const CommandResponse&>(record).message());
  }
  if (type == typeid(ServiceResponse)) {
    return IsUtf8(static_cast<const ServiceResponse&>(record).message());
  }
  if (type == typeid(ServiceStatusResponse)) {
    const auto& r = static_cast<const ServiceStatusResponse&>(record);
    return IsUtf8(r.loadstate()) && IsUtf8(r.activestate()) && IsUtf8(r.substate());
  }
  if (type == typeid(CommandRequest)) {
    const auto& r = static_cast<const CommandRequest&>(record);
    if (!IsUtf8(r.name())) return false;
    for (const std::string& arg : r.args()) {
      if (!IsUtf8(arg)) return false;
    }
    return true;
  }
  if (type == typeid(ServiceRequest)) {
    return IsUtf8(static_cast<const ServiceRequest&>(record).name());
  }
  return stringsAreUtf8ByReflection(record);
}

}  // namespace

Result<std::string> VorrelEncoding::Marshal(const Message& record) const {
  std::string out;
  VORREL_RETURN_IF_ERROR(MarshalAppend(out, record));
  return out;
}

Status VorrelEncoding::MarshalAppend(std::string& buf, const Message& record) const {
  InitProtoRuntime();
  if (!stringsAreUtf8(record)) return invalidUtf8();
  const size_t before = buf.size();
  // Fails only for a record whose encoding would exceed 2 GiB.
  if (!record.AppendToString(&buf)) {
    buf.resize(before);
    return Error("proto: message too large to encode");
  }
  return OkStatus();
}

Status VorrelEncoding::Unmarshal(std::string_view data, Message& record) const {
  InitProtoRuntime();
  record.Clear();
  // The structural walk runs first because the parser accepts some malformed tags (see
  // wire_check.h). When it finds a fault, a second walk that also checks strings decides
  // whether a bad string came before it: the first problem in the bytes gives the error.
  if (FindWireProblem(data, nullptr) != WireProblem::kNone) {
    return errorFor(FindWireProblem(data, record.GetDescriptor()));
  }
  if (data.size() > static_cast<size_t>(INT_MAX)) return invalidWire();
  if (!record.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    record.Clear();
    // Well-formed as far as the walk goes, so the parser refused a string that is not UTF-8
    // or one of the few forms it is stricter about (a tag longer than 5 bytes).
    return errorFor(FindWireProblem(data, record.GetDescriptor()));
  }
  return OkStatus();
}

Result<std::string> VorrelEncoding::JSONMarshal(const Message& record) const {
  InitProtoRuntime();
  if (!stringsAreUtf8(record)) return invalidUtf8();
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(record, &out);
  if (!status.ok()) return Error("proto: " + std::string(status.message()));
  return out;
}

Status VorrelEncoding::JSONUnmarshal(std::string_view data, Message& record) const {
  InitProtoRuntime();
  record.Clear();
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(data.data(), data.size()), &record);
  if (!status.ok()) {
    record.Clear();
    return Error("proto: " + std::string(status.message()));
  }
  return OkStatus();
}

}  // namespace vorrel
