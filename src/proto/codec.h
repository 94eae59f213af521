#pragma once

// VorrelEncoding: the codec of the schema's records, the same for all six methods. It encodes
// in the proto3 wire form (known fields in field-number order, then the unknown fields kept
// from decoding) and decodes into a reset record, and reports failures with the two texts that
// peers see: kInvalidWireText for bytes that are not well-formed wire data and
// kInvalidUtf8Text for a string field that is not UTF-8, in either direction.

#include <string>
#include <string_view>

#include "base/result.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vorrel {

inline constexpr std::string_view kInvalidWireText = "proto: cannot parse invalid wire-format data";
inline constexpr std::string_view kInvalidUtf8Text = "string field contains invalid UTF-8";

// Stateless; safe from any thread. Records are any of the schema's messages, those of the
// Agent service (vorrel/agent.proto) included. The method tables (description.h,
// agent_description.h) bind it to each method's record types for the RPC layer.
class VorrelEncoding final {
 public:
  // The wire form of `record`.
  Result<std::string> Marshal(const google::protobuf::Message& record) const;
  // Appends the wire form of `record` to `buf`, which the caller reuses from call to call so
  // that encoding allocates only when the buffer must grow. On error `buf` is left as it was.
  Status MarshalAppend(std::string& buf, const google::protobuf::Message& record) const;
  // Resets `record`, then fills it from `data`. On error `record` is left empty.
  Status Unmarshal(std::string_view data, google::protobuf::Message& record) const;

  // The record in the Protocol Buffers JSON mapping, and back (resetting `record` first). No
  // part of the daemon calls these; they exist for tools and tests.
  Result<std::string> JSONMarshal(const google::protobuf::Message& record) const;
  Status JSONUnmarshal(std::string_view data, google::protobuf::Message& record) const;
};

}  // namespace vorrel
