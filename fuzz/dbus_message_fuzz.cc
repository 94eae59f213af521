// The D-Bus message decoder: the length from the fixed header, the whole message, and the body
// read by the readers the service-manager client uses. A message that decodes and encodes
// again decodes to the same fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dbus/message.h"

namespace {

void readBody(const vorrel::dbus::Message& msg) {
  using vorrel::dbus::BodyReader;
  const std::string_view sig = msg.signature;
  BodyReader r(msg);
  if (sig == "s") {
    (void)r.String();
  } else if (sig == "o") {
    (void)r.ObjectPath();
  } else if (sig == "u") {
    (void)r.Uint32();
  } else if (sig == "as") {
    (void)r.StringArray();
  } else if (sig == "a(ssssssouso)") {
    (void)r.UnitArray();
  } else if (sig == "uos" || sig == "uoss") {
    (void)r.Uint32();
    (void)r.ObjectPath();
    (void)r.String();
    if (sig.size() == 4) (void)r.String();
  }
  (void)r.Finish();
  (void)vorrel::dbus::ErrorReplyText(msg);
}

bool sameFields(const vorrel::dbus::Message& a, const vorrel::dbus::Message& b) {
  return a.type == b.type && a.flags == b.flags && a.serial == b.serial && a.path == b.path &&
         a.interface == b.interface && a.member == b.member && a.error_name == b.error_name &&
         a.reply_serial == b.reply_serial && a.destination == b.destination &&
         a.sender == b.sender && a.signature == b.signature && a.big_endian == b.big_endian &&
         a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size < vorrel::dbus::kFixedHeaderSize) return 0;
  auto len = vorrel::dbus::MessageLength(in.substr(0, vorrel::dbus::kFixedHeaderSize));
  if (!len.ok() || *len > size) return 0;
  auto msg = vorrel::dbus::Decode(in.substr(0, *len));
  if (!msg.ok()) return 0;
  readBody(*msg);
  auto encoded = vorrel::dbus::Encode(*msg);
  if (!encoded.ok()) return 0;
  auto back = vorrel::dbus::Decode(*encoded);
  if (!back.ok() || !sameFields(*msg, *back)) std::abort();
  return 0;
}
