#pragma once

// D-Bus messages and their wire form: the fixed header, the header fields, alignment, both
// byte orders. Bodies are written and read through BodyWriter and BodyReader, which know only
// the few types the service-manager client needs (s, o, g, u, as, a(ssssssouso)); any other
// value in a header field is skipped by its signature. Everything read from a peer is checked
// (bounds, padding, nul terminators, UTF-8, object-path syntax, signatures): a malformed
// message is an error value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorrel::dbus {

enum class MessageType : uint8_t {
  Invalid = 0,
  MethodCall = 1,
  MethodReturn = 2,
  Error = 3,
  Signal = 4,
};

inline constexpr uint8_t kFlagNoReplyExpected = 0x1;

// Largest message accepted or sent (the protocol's own limit), and largest array.
inline constexpr size_t kMaxMessageSize = size_t{1} << 27;
inline constexpr size_t kMaxArraySize = size_t{1} << 26;
// The fixed part of every message: byte order, type, flags, version, body length, serial, and
// the length of the header-field array.
inline constexpr size_t kFixedHeaderSize = 16;

struct Message {
  MessageType type = MessageType::MethodCall;
  uint8_t flags = 0;
  uint32_t serial = 0;
  // Header fields; empty text means "absent".
  std::string path;
  std::string interface;
  std::string member;
  std::string error_name;
  std::optional<uint32_t> reply_serial;
  std::string destination;
  std::string sender;
  std::string signature;
  // The marshalled body, in the byte order `big_endian` names. The body starts 8-aligned in
  // the message, so offsets in it align exactly as in the whole message.
  bool big_endian = false;
  std::string body;
};

// A method call with no body yet.
Message MethodCall(std::string destination, std::string path, std::string interface,
                   std::string member);

// The whole message in wire form, in the byte order of msg.big_endian. Fails for a message
// that breaks the protocol's rules (a missing required field, an invalid name or path, a body
// too large).
Result<std::string> Encode(const Message& msg);

// The total length of the message whose first kFixedHeaderSize bytes are `head`.
Result<size_t> MessageLength(std::string_view head);

// Parses one whole message (exactly MessageLength bytes).
Result<Message> Decode(std::string_view bytes);

// Whether `sig` is a valid signature: complete types only, nesting and length in bounds.
bool ValidSignature(std::string_view sig);
bool ValidObjectPath(std::string_view path);

// Whether `s` may travel as a D-Bus string: valid UTF-8 without NUL bytes. The error names
// the string, quoted.
Status CheckString(std::string_view s);

// Appends values to a body, keeping the signature that describes them. Strings must pass
// CheckString; the writer does not check them again.
class BodyWriter {
 public:
  explicit BodyWriter(bool big_endian = false) : big_endian_(big_endian) {}

  void Uint32(uint32_t v);
  void String(std::string_view s);
  void ObjectPath(std::string_view p);
  void StringArray(const std::vector<std::string>& items);

  // Moves signature and body into `msg` (and its byte order).
  void Into(Message& msg) &&;

 private:
  void pad(size_t align);
  void raw32(uint32_t v);
  void text(std::string_view s);

  bool big_endian_;
  std::string sig_;
  std::string out_;
};

// One record of ListUnitsByNames: (ssssssouso).
struct UnitStatus {
  std::string name;
  std::string description;
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string followed;
  std::string path;
  uint32_t job_id = 0;
  std::string job_type;
  std::string job_path;
};

// Reads a body value by value. The caller checks the message's signature first (see
// ExpectSignature); every read still checks bounds and syntax.
class BodyReader {
 public:
  explicit BodyReader(const Message& msg);

  Result<uint32_t> Uint32();
  Result<std::string> String();
  Result<std::string> ObjectPath();
  Result<std::vector<std::string>> StringArray();
  Result<std::vector<UnitStatus>> UnitArray();
  // Fails when bytes are left over.
  Status Finish() const;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool big_endian_;
};

// Fails unless msg.signature is exactly `sig`.
Status ExpectSignature(const Message& msg, std::string_view sig);

// The text an error reply stands for: its first argument when that is a text, otherwise its
// error name.
std::string ErrorReplyText(const Message& reply);

}  // namespace vorrel::dbus
