#include "dbus/message.h"

#include <cstring>

#include "base/strings.h"

namespace vorrel::dbus {
namespace {

constexpr int kMaxDepth = 32;  // of arrays plus of structs, each
constexpr size_t kMaxSignature = 255;

enum FieldCode : uint8_t {
  kFieldPath = 1,
  kFieldInterface = 2,
  kFieldMember = 3,
  kFieldErrorName = 4,
  kFieldReplySerial = 5,
  kFieldDestination = 6,
  kFieldSender = 7,
  kFieldSignature = 8,
};

Error malformed(std::string_view what) {
  return Error("dbus: malformed message: " + std::string(what));
}

// Reading primitives over a byte range, in one byte order. Offsets are relative to a start
// that is 8-aligned in the message, so alignment is taken on them directly.
struct Cursor {
  std::string_view data;
  size_t pos = 0;
  bool big_endian = false;

  Status Align(size_t n) {
    size_t target = (pos + n - 1) / n * n;
    if (target > data.size()) return malformed("truncated padding");
    for (; pos < target; ++pos) {
      if (data[pos] != 0) return malformed("padding not zero");
    }
    return OkStatus();
  }
  Result<uint8_t> U8() {
    if (pos + 1 > data.size()) return malformed("truncated byte");
    return static_cast<uint8_t>(data[pos++]);
  }
  Result<uint32_t> U32() {
    VORREL_RETURN_IF_ERROR(Align(4));
    if (pos + 4 > data.size()) return malformed("truncated integer");
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
    pos += 4;
    if (big_endian) {
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }
  Status Skip(size_t align, size_t size) {
    VORREL_RETURN_IF_ERROR(Align(align));
    if (pos + size > data.size()) return malformed("truncated value");
    pos += size;
    return OkStatus();
  }
  // s and o: length, bytes, nul.
  Result<std::string> Text() {
    auto len = U32();
    if (!len.ok()) return len.error();
    if (*len > data.size() - pos || data.size() - pos - *len < 1) {
      return malformed("string length beyond message");
    }
    std::string_view s = data.substr(pos, *len);
    if (data[pos + *len] != 0) return malformed("string not nul-terminated");
    if (s.find('\0') != std::string_view::npos) return malformed("nul byte inside string");
    if (!ValidUtf8(s)) return malformed("string not valid UTF-8");
    pos += *len + 1;
    return std::string(s);
  }
  Result<std::string> Path() {
    auto s = Text();
    if (!s.ok()) return s;
    if (!ValidObjectPath(*s)) return malformed("invalid object path " + Quote(*s));
    return s;
  }
  Result<std::string> Sig() {
    auto len = U8();
    if (!len.ok()) return len.error();
    if (data.size() - pos < size_t{*len} + 1) return malformed("signature beyond message");
    std::string_view s = data.substr(pos, *len);
    if (data[pos + *len] != 0) return malformed("signature not nul-terminated");
    if (!ValidSignature(s)) return malformed("invalid signature " + Quote(s));
    pos += size_t{*len} + 1;
    return std::string(s);
  }
  // The array's content range after its length and the element alignment.
  Result<size_t> ArrayEnd(size_t elem_align) {
    auto len = U32();
    if (!len.ok()) return len.error();
    if (*len > kMaxArraySize) return malformed("array too long");
    VORREL_RETURN_IF_ERROR(Align(elem_align));
    if (*len > data.size() - pos) return malformed("array length beyond message");
    return pos + *len;
  }
};

size_t alignOf(char c) {
  switch (c) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'b': case 'i': case 'u': case 'h': case 's': case 'o': case 'a': return 4;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 1;
  }
}

// The end of the complete type starting at sig[i], or npos when it is not one.
size_t completeTypeEnd(std::string_view sig, size_t i, int arrays, int structs) {
  if (i >= sig.size()) return std::string_view::npos;
  char c = sig[i];
  switch (c) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't':
    case 'd': case 'h': case 's': case 'o': case 'g': case 'v':
      return i + 1;
    case 'a':
      if (arrays + 1 > kMaxDepth) return std::string_view::npos;
      if (i + 1 < sig.size() && sig[i + 1] == '{') {
        // A dict entry: a basic key and one complete value type.
        size_t k = i + 2;
        if (k >= sig.size() || std::strchr("ybnqiuxtdhsog", sig[k]) == nullptr || sig[k] == 0) {
          return std::string_view::npos;
        }
        size_t v = completeTypeEnd(sig, k + 1, arrays + 1, structs + 1);
        if (v == std::string_view::npos || v >= sig.size() || sig[v] != '}') {
          return std::string_view::npos;
        }
        return v + 1;
      }
      return completeTypeEnd(sig, i + 1, arrays + 1, structs);
    case '(': {
      if (structs + 1 > kMaxDepth) return std::string_view::npos;
      size_t j = i + 1;
      if (j < sig.size() && sig[j] == ')') return std::string_view::npos;
      while (j < sig.size() && sig[j] != ')') {
        j = completeTypeEnd(sig, j, arrays, structs + 1);
        if (j == std::string_view::npos) return j;
      }
      if (j >= sig.size()) return std::string_view::npos;
      return j + 1;
    }
    default:
      return std::string_view::npos;
  }
}

// Skips one value of the complete type `sig` (already validated).
Status skipValue(Cursor& c, std::string_view sig, int depth) {
  if (depth > 2 * kMaxDepth + 2) return malformed("values nested too deeply");
  char t = sig[0];
  switch (t) {
    case 'y': return c.Skip(1, 1);
    case 'n': case 'q': return c.Skip(2, 2);
    case 'b': {
      auto v = c.U32();
      if (!v.ok()) return v.error();
      if (*v > 1) return malformed("boolean not 0 or 1");
      return OkStatus();
    }
    case 'i': case 'u': case 'h': return c.Skip(4, 4);
    case 'x': case 't': case 'd': return c.Skip(8, 8);
    case 's': {
      auto s = c.Text();
      return s.ok() ? OkStatus() : Status(s.error());
    }
    case 'o': {
      auto s = c.Path();
      return s.ok() ? OkStatus() : Status(s.error());
    }
    case 'g': {
      auto s = c.Sig();
      return s.ok() ? OkStatus() : Status(s.error());
    }
    case 'v': {
      auto s = c.Sig();
      if (!s.ok()) return s.error();
      if (completeTypeEnd(*s, 0, 0, 0) != s->size()) return malformed("variant of several types");
      return skipValue(c, *s, depth + 1);
    }
    case 'a': {
      std::string_view elem = sig.substr(1);
      auto end = c.ArrayEnd(alignOf(elem[0]));
      if (!end.ok()) return end.error();
      while (c.pos < *end) VORREL_RETURN_IF_ERROR(skipValue(c, elem, depth + 1));
      if (c.pos != *end) return malformed("array content does not match its length");
      return OkStatus();
    }
    case '(': case '{': {
      VORREL_RETURN_IF_ERROR(c.Align(8));
      size_t j = 1;
      while (sig[j] != ')' && sig[j] != '}') {
        size_t e = completeTypeEnd(sig, j, 0, 0);
        VORREL_RETURN_IF_ERROR(skipValue(c, sig.substr(j, e - j), depth + 1));
        j = e;
      }
      return OkStatus();
    }
    default:
      return malformed("unknown type code");
  }
}

bool validMemberChars(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Interface and error names: two or more dot-separated elements of member syntax.
bool validDottedName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  int elements = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view el = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!validMemberChars(el)) return false;
    ++elements;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return elements >= 2;
}

// Bus names: unique (":1.5") or well-known; only printable name characters.
bool validBusName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Writing primitives.
struct Out {
  std::string bytes;
  bool big_endian = false;

  void Pad(size_t n) {
    while (bytes.size() % n != 0) bytes.push_back('\0');
  }
  void U8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    Pad(4);
    put32(bytes.size(), v, true);
  }
  void Put32At(size_t at, uint32_t v) { put32(at, v, false); }
  void Text(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes.append(s);
    bytes.push_back('\0');
  }
  void Sig(std::string_view s) {
    U8(static_cast<uint8_t>(s.size()));
    bytes.append(s);
    bytes.push_back('\0');
  }

 private:
  void put32(size_t at, uint32_t v, bool append) {
    char b[4];
    for (int i = 0; i < 4; ++i) {
      int shift = big_endian ? 24 - 8 * i : 8 * i;
      b[i] = static_cast<char>((v >> shift) & 0xff);
    }
    if (append) {
      bytes.append(b, 4);
    } else {
      std::memcpy(bytes.data() + at, b, 4);
    }
  }
};

void textField(Out& out, uint8_t code, char type, std::string_view value) {
  out.Pad(8);
  out.U8(code);
  out.Sig(std::string_view(&type, 1));
  if (type == 'g') {
    out.Sig(value);
  } else {
    out.Text(value);
  }
}

}  // namespace

Message MethodCall(std::string destination, std::string path, std::string interface,
                   std::string member) {
  Message m;
  m.type = MessageType::MethodCall;
  m.destination = std::move(destination);
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  return m;
}

bool ValidSignature(std::string_view sig) {
  if (sig.size() > kMaxSignature) return false;
  size_t i = 0;
  while (i < sig.size()) {
    i = completeTypeEnd(sig, i, 0, 0);
    if (i == std::string_view::npos) return false;
  }
  return true;
}

bool ValidObjectPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end == start) return false;
    for (size_t i = start; i < end; ++i) {
      char c = path[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Result<std::string> Encode(const Message& msg) {
  switch (msg.type) {
    case MessageType::MethodCall:
      if (msg.path.empty() || msg.member.empty()) {
        return Error("dbus: method call without path or member");
      }
      break;
    case MessageType::Signal:
      if (msg.path.empty() || msg.interface.empty() || msg.member.empty()) {
        return Error("dbus: signal without path, interface or member");
      }
      break;
    case MessageType::Error:
      if (msg.error_name.empty() || !msg.reply_serial) {
        return Error("dbus: error without name or reply serial");
      }
      break;
    case MessageType::MethodReturn:
      if (!msg.reply_serial) return Error("dbus: method return without reply serial");
      break;
    default:
      return Error("dbus: invalid message type");
  }
  if (msg.serial == 0) return Error("dbus: message serial is zero");
  if (!msg.path.empty() && !ValidObjectPath(msg.path)) {
    return Error("dbus: invalid object path " + Quote(msg.path));
  }
  if (!msg.interface.empty() && !validDottedName(msg.interface)) {
    return Error("dbus: invalid interface name " + Quote(msg.interface));
  }
  if (!msg.member.empty() && !validMemberChars(msg.member)) {
    return Error("dbus: invalid member name " + Quote(msg.member));
  }
  if (!msg.error_name.empty() && !validDottedName(msg.error_name)) {
    return Error("dbus: invalid error name " + Quote(msg.error_name));
  }
  if (!msg.destination.empty() && !validBusName(msg.destination)) {
    return Error("dbus: invalid destination " + Quote(msg.destination));
  }
  if (!ValidSignature(msg.signature)) {
    return Error("dbus: invalid signature " + Quote(msg.signature));
  }
  if (msg.body.size() > kMaxMessageSize) return Error("dbus: message body too large");

  Out out;
  out.big_endian = msg.big_endian;
  out.U8(msg.big_endian ? 'B' : 'l');
  out.U8(static_cast<uint8_t>(msg.type));
  out.U8(msg.flags);
  out.U8(1);
  out.U32(static_cast<uint32_t>(msg.body.size()));
  out.U32(msg.serial);
  out.U32(0);  // header-field array length, filled in below
  const size_t fields_start = out.bytes.size();
  if (!msg.path.empty()) textField(out, kFieldPath, 'o', msg.path);
  if (!msg.interface.empty()) textField(out, kFieldInterface, 's', msg.interface);
  if (!msg.member.empty()) textField(out, kFieldMember, 's', msg.member);
  if (!msg.error_name.empty()) textField(out, kFieldErrorName, 's', msg.error_name);
  if (msg.reply_serial) {
    out.Pad(8);
    out.U8(kFieldReplySerial);
    out.Sig("u");
    out.U32(*msg.reply_serial);
  }
  if (!msg.destination.empty()) textField(out, kFieldDestination, 's', msg.destination);
  if (!msg.sender.empty()) textField(out, kFieldSender, 's', msg.sender);
  if (!msg.signature.empty()) textField(out, kFieldSignature, 'g', msg.signature);
  out.Put32At(12, static_cast<uint32_t>(out.bytes.size() - fields_start));
  out.Pad(8);
  out.bytes.append(msg.body);
  if (out.bytes.size() > kMaxMessageSize) return Error("dbus: message too large");
  return std::move(out.bytes);
}

Result<size_t> MessageLength(std::string_view head) {
  if (head.size() < kFixedHeaderSize) return malformed("header truncated");
  if (head[0] != 'l' && head[0] != 'B') return malformed("unknown byte order");
  if (head[3] != 1) return malformed("unsupported protocol version");
  Cursor c{head.substr(0, kFixedHeaderSize), 4, head[0] == 'B'};
  uint32_t body_len = *c.U32();
  c.pos = 12;
  uint32_t fields_len = *c.U32();
  if (fields_len > kMaxArraySize || body_len > kMaxMessageSize) return malformed("too large");
  size_t total = (kFixedHeaderSize + size_t{fields_len} + 7) / 8 * 8 + body_len;
  if (total > kMaxMessageSize) return malformed("too large");
  return total;
}

Result<Message> Decode(std::string_view bytes) {
  auto total = MessageLength(bytes);
  if (!total.ok()) return total.error();
  if (*total != bytes.size()) return malformed("length does not match header");
  Message m;
  m.big_endian = bytes[0] == 'B';
  uint8_t type = static_cast<uint8_t>(bytes[1]);
  if (type < 1 || type > 4) return malformed("unknown message type");
  m.type = static_cast<MessageType>(type);
  m.flags = static_cast<uint8_t>(bytes[2]);
  Cursor c{bytes, 4, m.big_endian};
  uint32_t body_len = *c.U32();
  m.serial = *c.U32();
  if (m.serial == 0) return malformed("serial is zero");
  auto fields_end = c.ArrayEnd(8);
  if (!fields_end.ok()) return fields_end.error();
  while (c.pos < *fields_end) {
    VORREL_RETURN_IF_ERROR(c.Align(8));
    auto code = c.U8();
    if (!code.ok()) return code.error();
    auto sig = c.Sig();
    if (!sig.ok()) return sig.error();
    if (completeTypeEnd(*sig, 0, 0, 0) != sig->size()) {
      return malformed("header field variant of several types");
    }
    auto want = [&](const char* type) -> Status {
      if (*sig != type) return malformed("header field of the wrong type");
      return OkStatus();
    };
    auto text = [&](std::string& into, const char* type) -> Status {
      VORREL_RETURN_IF_ERROR(want(type));
      auto v = *sig == "o" ? c.Path() : (*sig == "g" ? c.Sig() : c.Text());
      if (!v.ok()) return v.error();
      into = std::move(*v);
      return OkStatus();
    };
    switch (*code) {
      case kFieldPath: VORREL_RETURN_IF_ERROR(text(m.path, "o")); break;
      case kFieldInterface: VORREL_RETURN_IF_ERROR(text(m.interface, "s")); break;
      case kFieldMember: VORREL_RETURN_IF_ERROR(text(m.member, "s")); break;
      case kFieldErrorName: VORREL_RETURN_IF_ERROR(text(m.error_name, "s")); break;
      case kFieldDestination: VORREL_RETURN_IF_ERROR(text(m.destination, "s")); break;
      case kFieldSender: VORREL_RETURN_IF_ERROR(text(m.sender, "s")); break;
      case kFieldSignature: VORREL_RETURN_IF_ERROR(text(m.signature, "g")); break;
      case kFieldReplySerial: {
        VORREL_RETURN_IF_ERROR(want("u"));
        auto v = c.U32();
        if (!v.ok()) return v.error();
        m.reply_serial = *v;
        break;
      }
      default:
        VORREL_RETURN_IF_ERROR(skipValue(c, *sig, 0));
        break;
    }
  }
  if (c.pos != *fields_end) return malformed("header fields do not match their length");
  VORREL_RETURN_IF_ERROR(c.Align(8));
  if (bytes.size() - c.pos != body_len) return malformed("body length does not match header");
  m.body.assign(bytes.substr(c.pos));
  if (!m.body.empty() && m.signature.empty()) return malformed("body without signature");

  switch (m.type) {
    case MessageType::MethodCall:
      if (m.path.empty() || m.member.empty()) return malformed("method call without path or member");
      break;
    case MessageType::Signal:
      if (m.path.empty() || m.interface.empty() || m.member.empty()) {
        return malformed("signal without path, interface or member");
      }
      break;
    case MessageType::Error:
      if (m.error_name.empty() || !m.reply_serial) {
        return malformed("error without name or reply serial");
      }
      break;
    case MessageType::MethodReturn:
      if (!m.reply_serial) return malformed("method return without reply serial");
      break;
    default:
      break;
  }
  return m;
}

void BodyWriter::pad(size_t align) {
  while (out_.size() % align != 0) out_.push_back('\0');
}

void BodyWriter::raw32(uint32_t v) {
  pad(4);
  for (int i = 0; i < 4; ++i) {
    int shift = big_endian_ ? 24 - 8 * i : 8 * i;
    out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

Status CheckString(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    return Error("dbus: string " + Quote(s) + " contains a NUL byte");
  }
  if (!ValidUtf8(s)) return Error("dbus: string " + Quote(s) + " is not valid UTF-8");
  return OkStatus();
}

void BodyWriter::text(std::string_view s) {
  raw32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  out_.push_back('\0');
}

void BodyWriter::Uint32(uint32_t v) {
  sig_ += 'u';
  raw32(v);
}

void BodyWriter::String(std::string_view s) {
  sig_ += 's';
  text(s);
}

void BodyWriter::ObjectPath(std::string_view p) {
  sig_ += 'o';
  text(p);
}

void BodyWriter::StringArray(const std::vector<std::string>& items) {
  sig_ += "as";
  raw32(0);
  const size_t len_at = out_.size() - 4;
  const size_t start = out_.size();  // strings align to 4, as the length did
  for (const auto& s : items) text(s);
  uint32_t len = static_cast<uint32_t>(out_.size() - start);
  for (int i = 0; i < 4; ++i) {
    int shift = big_endian_ ? 24 - 8 * i : 8 * i;
    out_[len_at + i] = static_cast<char>((len >> shift) & 0xff);
  }
}

void BodyWriter::Into(Message& msg) && {
  msg.signature = std::move(sig_);
  msg.body = std::move(out_);
  msg.big_endian = big_endian_;
}

BodyReader::BodyReader(const Message& msg) : data_(msg.body), big_endian_(msg.big_endian) {}

Result<uint32_t> BodyReader::Uint32() {
  Cursor c{data_, pos_, big_endian_};
  auto v = c.U32();
  pos_ = c.pos;
  return v;
}

Result<std::string> BodyReader::String() {
  Cursor c{data_, pos_, big_endian_};
  auto v = c.Text();
  pos_ = c.pos;
  return v;
}

Result<std::string> BodyReader::ObjectPath() {
  Cursor c{data_, pos_, big_endian_};
  auto v = c.Path();
  pos_ = c.pos;
  return v;
}

Result<std::vector<std::string>> BodyReader::StringArray() {
  Cursor c{data_, pos_, big_endian_};
  auto end = c.ArrayEnd(4);
  if (!end.ok()) return end.error();
  std::vector<std::string> out;
  while (c.pos < *end) {
    auto s = c.Text();
    if (!s.ok()) return s.error();
    out.push_back(std::move(*s));
  }
  if (c.pos != *end) return malformed("array content does not match its length");
  pos_ = c.pos;
  return out;
}

Result<std::vector<UnitStatus>> BodyReader::UnitArray() {
  Cursor c{data_, pos_, big_endian_};
  auto end = c.ArrayEnd(8);
  if (!end.ok()) return end.error();
  std::vector<UnitStatus> out;
  while (c.pos < *end) {
    VORREL_RETURN_IF_ERROR(c.Align(8));
    UnitStatus u;
    for (std::string* s : {&u.name, &u.description, &u.load_state, &u.active_state,
                           &u.sub_state, &u.followed}) {
      auto v = c.Text();
      if (!v.ok()) return v.error();
      *s = std::move(*v);
    }
    auto path = c.Path();
    if (!path.ok()) return path.error();
    u.path = std::move(*path);
    auto id = c.U32();
    if (!id.ok()) return id.error();
    u.job_id = *id;
    auto type = c.Text();
    if (!type.ok()) return type.error();
    u.job_type = std::move(*type);
    auto job = c.Path();
    if (!job.ok()) return job.error();
    u.job_path = std::move(*job);
    out.push_back(std::move(u));
  }
  if (c.pos != *end) return malformed("array content does not match its length");
  pos_ = c.pos;
  return out;
}

Status BodyReader::Finish() const {
  if (pos_ != data_.size()) return malformed("bytes left over after the body's values");
  return OkStatus();
}

Status ExpectSignature(const Message& msg, std::string_view sig) {
  if (msg.signature != sig) {
    return Error("dbus: reply signature " + Quote(msg.signature) + " is not " + Quote(sig));
  }
  return OkStatus();
}

std::string ErrorReplyText(const Message& reply) {
  if (!reply.signature.empty() && reply.signature[0] == 's') {
    BodyReader r(reply);
    auto s = r.String();
    if (s.ok()) return *s;
  }
  return reply.error_name;
}

}  // namespace vorrel::dbus
