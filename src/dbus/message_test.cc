#include "dbus/message.h"

#include <gtest/gtest.h>

#include <string>

namespace vorrel::dbus {
namespace {

using std::string_literals::operator""s;

// org.freedesktop.DBus.Hello as every client sends it first: little-endian method call,
// serial 1, fields PATH, INTERFACE, MEMBER, DESTINATION, no body.
const std::string kHelloCall =
    "l\x01\x00\x01"
    "\x00\x00\x00\x00"
    "\x01\x00\x00\x00"
    "\x6d\x00\x00\x00"
    "\x01\x01o\x00"
    "\x15\x00\x00\x00/org/freedesktop/DBus\x00"
    "\x00\x00"
    "\x02\x01s\x00"
    "\x14\x00\x00\x00org.freedesktop.DBus\x00"
    "\x00\x00\x00"
    "\x03\x01s\x00"
    "\x05\x00\x00\x00Hello\x00"
    "\x00\x00"
    "\x06\x01s\x00"
    "\x14\x00\x00\x00org.freedesktop.DBus\x00"
    "\x00\x00\x00"s;

// A method return (serial 7, reply to 3) carrying one object path, in both byte orders.
const std::string kJobReplyLE =
    "l\x02\x00\x01"
    "\x25\x00\x00\x00"
    "\x07\x00\x00\x00"
    "\x0f\x00\x00\x00"
    "\x05\x01u\x00"
    "\x03\x00\x00\x00"
    "\x08\x01g\x00\x01o\x00"
    "\x00"
    "\x20\x00\x00\x00/org/freedesktop/systemd1/job/32\x00"s;
const std::string kJobReplyBE =
    "B\x02\x00\x01"
    "\x00\x00\x00\x25"
    "\x00\x00\x00\x07"
    "\x00\x00\x00\x0f"
    "\x05\x01u\x00"
    "\x00\x00\x00\x03"
    "\x08\x01g\x00\x01o\x00"
    "\x00"
    "\x00\x00\x00\x20/org/freedesktop/systemd1/job/32\x00"s;

// An error reply (serial 9, reply to 2) whose first argument is the text.
const std::string kErrorReply =
    "l\x03\x00\x01"
    "\x1e\x00\x00\x00"
    "\x09\x00\x00\x00"
    "\x3f\x00\x00\x00"
    "\x04\x01s\x00"
    "\x23\x00\x00\x00org.freedesktop.systemd1.NoSuchUnit\x00"
    "\x00\x00\x00\x00"
    "\x05\x01u\x00"
    "\x02\x00\x00\x00"
    "\x08\x01g\x00\x01s\x00"
    "\x00"
    "\x19\x00\x00\x00Unit x.service not found.\x00"s;

// The body of a ListUnitsByNames reply with one record:
// ("a.service", "", "loaded", "active", "running", "", "/a", 0, "", "/").
const std::string kOneUnitBody =
    "\x5e\x00\x00\x00"
    "\x00\x00\x00\x00"
    "\x09\x00\x00\x00" "a.service\x00"
    "\x00\x00"
    "\x00\x00\x00\x00\x00"
    "\x00\x00\x00"
    "\x06\x00\x00\x00loaded\x00"
    "\x00"
    "\x06\x00\x00\x00" "active\x00"
    "\x00"
    "\x07\x00\x00\x00running\x00"
    "\x00\x00\x00\x00\x00"
    "\x00\x00\x00"
    "\x02\x00\x00\x00/a\x00"
    "\x00"
    "\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00"
    "\x00\x00\x00"
    "\x01\x00\x00\x00/\x00"s;

TEST(Message, EncodesHelloCallByteForByte) {
  Message m = MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "Hello");
  m.serial = 1;
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(*bytes, kHelloCall);
  EXPECT_EQ(*MessageLength(kHelloCall), kHelloCall.size());
}

TEST(Message, DecodesReplyInBothByteOrders) {
  for (const std::string* bytes : {&kJobReplyLE, &kJobReplyBE}) {
    SCOPED_TRACE((*bytes)[0]);
    ASSERT_EQ(*MessageLength(*bytes), bytes->size());
    auto m = Decode(*bytes);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->type, MessageType::MethodReturn);
    EXPECT_EQ(m->serial, 7u);
    ASSERT_TRUE(m->reply_serial.has_value());
    EXPECT_EQ(*m->reply_serial, 3u);
    EXPECT_EQ(m->signature, "o");
    ASSERT_TRUE(ExpectSignature(*m, "o").ok());
    BodyReader r(*m);
    auto path = r.ObjectPath();
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(*path, "/org/freedesktop/systemd1/job/32");
    EXPECT_TRUE(r.Finish().ok());
  }
}

TEST(Message, ErrorReplyTextIsFirstStringElseName) {
  auto m = Decode(kErrorReply);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->type, MessageType::Error);
  EXPECT_EQ(m->error_name, "org.freedesktop.systemd1.NoSuchUnit");
  EXPECT_EQ(ErrorReplyText(*m), "Unit x.service not found.");
  m->signature.clear();
  m->body.clear();
  EXPECT_EQ(ErrorReplyText(*m), "org.freedesktop.systemd1.NoSuchUnit");
}

TEST(Message, ReadsUnitRecords) {
  Message m;
  m.signature = "a(ssssssouso)";
  m.body = kOneUnitBody;
  BodyReader r(m);
  auto units = r.UnitArray();
  ASSERT_TRUE(units.ok()) << units.error().text();
  ASSERT_EQ(units->size(), 1u);
  const UnitStatus& u = (*units)[0];
  EXPECT_EQ(u.name, "a.service");
  EXPECT_EQ(u.description, "");
  EXPECT_EQ(u.load_state, "loaded");
  EXPECT_EQ(u.active_state, "active");
  EXPECT_EQ(u.sub_state, "running");
  EXPECT_EQ(u.path, "/a");
  EXPECT_EQ(u.job_id, 0u);
  EXPECT_EQ(u.job_path, "/");
  EXPECT_TRUE(r.Finish().ok());
}

TEST(Message, BodyWriterMatchesLiteralBody) {
  BodyWriter w;
  w.StringArray({"a.service"});
  w.String("replace");
  Message m;
  std::move(w).Into(m);
  EXPECT_EQ(m.signature, "ass");
  EXPECT_EQ(m.body, "\x0e\x00\x00\x00"
                    "\x09\x00\x00\x00" "a.service\x00"
                    "\x00\x00"
                    "\x07\x00\x00\x00replace\x00"s);
}

std::string patched(std::string s, size_t at, std::string_view with) {
  s.replace(at, with.size(), with);
  return s;
}

TEST(Message, MalformedMessagesAreErrors) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"unknown byte order", patched(kJobReplyLE, 0, "x")},
      {"version 2", patched(kJobReplyLE, 3, "\x02")},
      {"type 9", patched(kJobReplyLE, 1, "\x09")},
      {"serial zero", patched(kJobReplyLE, 8, "\x00"s)},
      {"body length too long", patched(kJobReplyLE, 4, "\x26")},
      {"fields length too long", patched(kJobReplyLE, 12, "\x40")},
      {"non-zero padding", patched(kJobReplyLE, 31, "\x01")},
      {"reply serial as string", patched(kJobReplyLE, 18, "s")},
      {"string length past end", patched(kJobReplyLE, 32, "\x7f")},
      {"string not nul-terminated", patched(kJobReplyLE, kJobReplyLE.size() - 1, "x")},
      {"invalid object path", patched(kJobReplyLE, 36, "x")},
      {"bad signature", patched(kJobReplyLE, 29, "(")},
      {"return without reply serial", patched(kJobReplyLE, 16, "\x09")},
      {"truncated", kJobReplyLE.substr(0, 20)},
      {"huge array", patched(kJobReplyLE, 12, "\xff\xff\xff\x7f")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto len = MessageLength(row.bytes);
    if (!len.ok()) continue;  // refused already by its fixed header
    std::string whole = row.bytes;
    if (*len != whole.size()) {
      EXPECT_FALSE(Decode(whole).ok());
      continue;
    }
    auto m = Decode(whole);
    if (m.ok()) {
      // Header fine, body wrong: the typed read must catch it.
      BodyReader r(*m);
      auto p = r.ObjectPath();
      EXPECT_FALSE(p.ok() && r.Finish().ok());
    }
  }
}

TEST(Message, MalformedUnitBodiesAreErrors) {
  struct Row {
    const char* name;
    std::string body;
  };
  const Row rows[] = {
      {"array length short", patched(kOneUnitBody, 0, "\x5d")},
      {"array length long", patched(kOneUnitBody, 0, "\x5f")},
      {"string past array", patched(kOneUnitBody, 8, "\xff")},
      {"path not a path", patched(kOneUnitBody, 80, "x")},
      {"padding not zero", patched(kOneUnitBody, 4, "\x01")},
      {"cut", kOneUnitBody.substr(0, 50)},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Message m;
    m.signature = "a(ssssssouso)";
    m.body = row.body;
    BodyReader r(m);
    auto units = r.UnitArray();
    EXPECT_FALSE(units.ok() && r.Finish().ok());
  }
}

TEST(Message, SkipsUnknownHeaderFieldsOfAnyType) {
  // kJobReplyLE with an extra field 0x50 of type a{sv} holding {"k": <uint32 5>} before the
  // signature field.
  const std::string bytes =
      "l\x02\x00\x01"
      "\x25\x00\x00\x00"
      "\x07\x00\x00\x00"
      "\x2f\x00\x00\x00"
      "\x05\x01u\x00"
      "\x03\x00\x00\x00"
      "\x50\x05" "a{sv}\x00"
      "\x10\x00\x00\x00"  // array length (one dict entry, 16 bytes)
      "\x00\x00\x00\x00"  // pad to 8
      "\x01\x00\x00\x00k\x00"
      "\x01u\x00"
      "\x00\x00\x00"
      "\x05\x00\x00\x00"
      "\x08\x01g\x00\x01o\x00"
      "\x00"
      "\x20\x00\x00\x00/org/freedesktop/systemd1/job/32\x00"s;
  ASSERT_EQ(*MessageLength(bytes), bytes.size());
  auto m = Decode(bytes);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->signature, "o");
}

TEST(Message, StringsMustBeUtf8WithoutNul) {
  EXPECT_TRUE(CheckString("nginx.service").ok());
  EXPECT_TRUE(CheckString("").ok());
  Status nul = CheckString(std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "dbus: string \"a\\x00b\" contains a NUL byte");
  Status bad = CheckString("\xff");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "dbus: string \"\\xff\" is not valid UTF-8");
}

TEST(Message, Signatures) {
  for (const char* good : {"", "s", "as", "a(ssssssouso)", "a{sv}", "uoss", "aas", "(i(ii))"}) {
    EXPECT_TRUE(ValidSignature(good)) << good;
  }
  for (const char* bad : {"(", ")", "a", "()", "{sv}", "a{vs}", "a{s}", "z", "a{sss}"}) {
    EXPECT_FALSE(ValidSignature(bad)) << bad;
  }
  EXPECT_FALSE(ExpectSignature(Message{}, "o").ok());
}

TEST(Message, ObjectPaths) {
  for (const char* good : {"/", "/a", "/org/freedesktop/systemd1/unit/a_2eservice"}) {
    EXPECT_TRUE(ValidObjectPath(good)) << good;
  }
  for (const char* bad : {"", "a", "/a/", "//", "/a//b", "/a-b", "/a.b"}) {
    EXPECT_FALSE(ValidObjectPath(bad)) << bad;
  }
}

TEST(Message, EncodeRefusesInvalidMessages) {
  Message m = MethodCall("org.freedesktop.systemd1", "not a path", "a.b", "M");
  m.serial = 1;
  EXPECT_FALSE(Encode(m).ok());
  m.path = "/a";
  m.serial = 0;
  EXPECT_FALSE(Encode(m).ok());
  m.serial = 1;
  m.member.clear();
  EXPECT_FALSE(Encode(m).ok());
}

}  // namespace
}  // namespace vorrel::dbus
