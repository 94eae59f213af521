#include "proto/codec.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/records.h"
#include "proto/test_bytes.h"
#include "rpc/method.h"

namespace vorrel {
namespace {

using google::protobuf::Message;
using testing::Bytes;
using testing::Hex;

const VorrelEncoding kCodec;

std::string encode(const Message& record) {
  Result<std::string> out = kCodec.Marshal(record);
  EXPECT_TRUE(out.ok()) << out.error().text();
  return out.ok() ? *out : std::string();
}

TEST(VorrelEncoding, EncodesCommandRequestWithEmptyArgument) {
  CommandRequest req;
  req.set_name("ls");
  req.add_args("-l");
  req.add_args("");
  EXPECT_EQ(Hex(encode(req)),
            Hex(Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x02, 0x2D, 0x6C, 0x12, 0x00})));
}

TEST(VorrelEncoding, EncodesServiceResponse) {
  ServiceResponse resp;
  resp.set_state(CHANGED);
  resp.set_message("Done");
  EXPECT_EQ(Hex(encode(resp)), Hex(Bytes({0x08, 0x01, 0x12, 0x04, 0x44, 0x6F, 0x6E, 0x65})));

  resp.set_state(UNKNOWN);
  resp.set_message("");
  EXPECT_EQ(encode(resp), "");
}

TEST(VorrelEncoding, NegativeIntegersTakeTenBytes) {
  const std::string minus_one =
      Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  CPUusageResponse usage;
  usage.set_loadavg1(-1);
  EXPECT_EQ(Hex(encode(usage)), Hex(minus_one));

  CommandResponse resp;
  resp.set_state(static_cast<State>(-1));
  EXPECT_EQ(Hex(encode(resp)), Hex(minus_one));

  CPUusageResponse back;
  ASSERT_TRUE(kCodec.Unmarshal(minus_one, back).ok());
  EXPECT_EQ(back.loadavg1(), -1);
}

TEST(VorrelEncoding, Int32KeepsLowThirtyTwoBits) {
  // loadavg5 = 0x1_0000_0005.
  CPUusageResponse usage;
  ASSERT_TRUE(kCodec.Unmarshal(Bytes({0x10, 0x85, 0x80, 0x80, 0x80, 0x10}), usage).ok());
  EXPECT_EQ(usage.loadavg5(), 5);
  EXPECT_EQ(Hex(encode(usage)), Hex(Bytes({0x10, 0x05})));
}

TEST(VorrelEncoding, EmptyPayloadDecodesToEveryRecordAtZero) {
  std::vector<std::unique_ptr<Message>> records;
  records.push_back(std::make_unique<CommandRequest>());
  records.push_back(std::make_unique<CommandResponse>());
  records.push_back(std::make_unique<ServiceRequest>());
  records.push_back(std::make_unique<ServiceResponse>());
  records.push_back(std::make_unique<ServiceStatusResponse>());
  records.push_back(std::make_unique<CPUusageRequest>());
  records.push_back(std::make_unique<CPUusageResponse>());
  for (auto& record : records) {
    SCOPED_TRACE(record->GetDescriptor()->full_name());
    ASSERT_TRUE(kCodec.Unmarshal("", *record).ok());
    EXPECT_EQ(record->ByteSizeLong(), 0u);
    EXPECT_TRUE(record->GetReflection()->GetUnknownFields(*record).empty());
    EXPECT_EQ(encode(*record), "");
  }
}

TEST(VorrelEncoding, EmptyPayloadGivesEmptyName) {
  ServiceRequest req;
  req.set_name("stale");
  ASSERT_TRUE(kCodec.Unmarshal("", req).ok());
  EXPECT_EQ(req.name(), "");
}

TEST(VorrelEncoding, UnknownFieldIsKeptAndWrittenAfterKnownFields) {
  // Field 15 (length-delimited "abc") before field 1.
  CommandRequest req;
  ASSERT_TRUE(
      kCodec.Unmarshal(Bytes({0x7A, 0x03, 0x61, 0x62, 0x63, 0x0A, 0x02, 0x6C, 0x73}), req).ok());
  EXPECT_EQ(req.name(), "ls");
  EXPECT_EQ(req.args_size(), 0);
  EXPECT_EQ(Hex(encode(req)), Hex(Bytes({0x0A, 0x02, 0x6C, 0x73, 0x7A, 0x03, 0x61, 0x62, 0x63})));
}

TEST(VorrelEncoding, DefinedFieldWithOtherWireTypeGoesToUnknownFields) {
  ServiceRequest req;
  ASSERT_TRUE(kCodec.Unmarshal(Bytes({0x08, 0x05}), req).ok());
  EXPECT_EQ(req.name(), "");
  EXPECT_EQ(req.GetReflection()->GetUnknownFields(req).field_count(), 1);
  EXPECT_EQ(Hex(encode(req)), Hex(Bytes({0x08, 0x05})));
}

TEST(VorrelEncoding, UnnamedStateNumberIsKept) {
  CommandResponse resp;
  ASSERT_TRUE(kCodec.Unmarshal(Bytes({0x08, 0x07}), resp).ok());
  EXPECT_EQ(resp.state(), 7);
  EXPECT_EQ(StateName(resp.state()), "7");
  EXPECT_EQ(Hex(encode(resp)), Hex(Bytes({0x08, 0x07})));
}

TEST(VorrelEncoding, RepeatedSingularKeepsLastAndArgsKeepArrivalOrder) {
  CommandRequest req;
  ASSERT_TRUE(kCodec.Unmarshal(Bytes({0x12, 0x01, 0x78, 0x0A, 0x01, 0x61, 0x12, 0x01, 0x79,
                                      0x0A, 0x01, 0x62}),
                               req)
                  .ok());
  EXPECT_EQ(req.name(), "b");
  ASSERT_EQ(req.args_size(), 2);
  EXPECT_EQ(req.args(0), "x");
  EXPECT_EQ(req.args(1), "y");
}

TEST(VorrelEncoding, UnmarshalResetsTheRecord) {
  CommandRequest req;
  req.set_name("old");
  req.add_args("a");
  ASSERT_TRUE(kCodec.Unmarshal(Bytes({0x12, 0x01, 0x62}), req).ok());
  EXPECT_EQ(req.name(), "");
  ASSERT_EQ(req.args_size(), 1);
  EXPECT_EQ(req.args(0), "b");

  // A failed decode leaves the record empty, not half filled.
  Status bad = kCodec.Unmarshal(Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x05, 0x61}), req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(req.ByteSizeLong(), 0u);
}

TEST(VorrelEncoding, MarshalAppendAppendsToTheBuffer) {
  ServiceRequest req;
  req.set_name("ssh");
  std::string buf = "xy";
  ASSERT_TRUE(kCodec.MarshalAppend(buf, req).ok());
  EXPECT_EQ(Hex(buf), Hex(Bytes({0x78, 0x79, 0x0A, 0x03, 0x73, 0x73, 0x68})));

  req.set_name("\xFF");
  ASSERT_FALSE(kCodec.MarshalAppend(buf, req).ok());
  EXPECT_EQ(Hex(buf), Hex(Bytes({0x78, 0x79, 0x0A, 0x03, 0x73, 0x73, 0x68})));
}

TEST(VorrelEncoding, ServesTheTransportThroughTypedPayloads) {
  CommandRequest req;
  rpc::DecodeInto<VorrelEncoding, CommandRequest> sink(kCodec, req);
  rpc::PayloadSink& as_sink = sink;
  ASSERT_TRUE(as_sink.Decode(Bytes({0x0A, 0x02, 0x6C, 0x73})).ok());
  EXPECT_EQ(req.name(), "ls");
  const rpc::EncodeFrom<VorrelEncoding, CommandRequest> source(kCodec, req);
  const rpc::PayloadSource& as_source = source;
  std::string buf = "x";
  ASSERT_TRUE(as_source.EncodeAppend(buf).ok());
  EXPECT_EQ(Hex(buf), Hex(Bytes({0x78, 0x0A, 0x02, 0x6C, 0x73})));
}

struct MalformedRow {
  const char* name;
  std::string bytes;
};

// Every row must fail to decode as a CommandRequest (and as a CPUusageRequest, which defines
// no fields, so nothing depends on the field table) with the malformed-data text.
const MalformedRow kMalformed[] = {
    {"truncated tag", Bytes({0x80})},
    {"truncated five-byte tag", Bytes({0x88, 0x80, 0x80, 0x80})},
    {"truncated length", Bytes({0x0A})},
    {"truncated length varint", Bytes({0x0A, 0x80})},
    {"string cut short", Bytes({0x0A, 0x05, 0x61, 0x62})},
    {"length beyond the payload", Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x05, 0x61})},
    {"length of 2^31", Bytes({0x1A, 0x80, 0x80, 0x80, 0x80, 0x08})},
    {"truncated varint value", Bytes({0x18, 0x80})},
    {"truncated fixed64 value", Bytes({0x19, 0x01, 0x02, 0x03})},
    {"truncated fixed32 value", Bytes({0x1D, 0x01, 0x02})},
    {"varint value over 10 bytes",
     Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    {"length varint over 10 bytes",
     Bytes({0x1A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
    {"tag varint over 10 bytes",
     Bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
    {"field number 0, varint", Bytes({0x00, 0x01})},
    {"field number 0, length-delimited", Bytes({0x02, 0x00})},
    {"field number 0, fixed64", Bytes({0x01, 1, 2, 3, 4, 5, 6, 7, 8})},
    {"field number 0, fixed32", Bytes({0x05, 1, 2, 3, 4})},
    {"field number 536870912", Bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x01})},
    // The next two wrap around 32 bits into fields 1 and 2 in the library's own parser.
    {"field number 536870913", Bytes({0x88, 0x80, 0x80, 0x80, 0x10, 0x01})},
    {"field number 536870914, length-delimited", Bytes({0x92, 0x80, 0x80, 0x80, 0x10, 0x00})},
    {"end-group tag at top level", Bytes({0x0C})},
    {"end-group tag after a field", Bytes({0x0A, 0x01, 0x78, 0x0C})},
    {"end-group tag of another field", Bytes({0x1B, 0x08, 0x01, 0x24})},
    {"group left open", Bytes({0x1B, 0x08, 0x01})},
    {"wire type 6", Bytes({0x0E})},
    {"wire type 6 on field 15", Bytes({0x7E, 0x00})},
    {"wire type 7", Bytes({0x0F, 0x00})},
    {"wire type 7 after a field", Bytes({0x0A, 0x01, 0x78, 0x7F})},
    // Not in the list of malformed forms, but refused by the library: a non-minimal tag longer
    // than 5 bytes, and groups nested deeper than its recursion limit.
    {"six-byte tag", Bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01})},
    {"groups nested 101 deep", std::string(101, '\x1B') + std::string(101, '\x1C')},
};

TEST(VorrelEncoding, MalformedDataFailsWithOneText) {
  for (const MalformedRow& row : kMalformed) {
    SCOPED_TRACE(row.name);
    CommandRequest req;
    Status st = kCodec.Unmarshal(row.bytes, req);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "proto: cannot parse invalid wire-format data");
    EXPECT_EQ(st.error().Code(), 0u);
    CPUusageRequest none;
    st = kCodec.Unmarshal(row.bytes, none);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "proto: cannot parse invalid wire-format data");
  }
}

TEST(VorrelEncoding, EveryCutInsideAFieldIsMalformed) {
  const std::string whole = Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x02, 0x2D, 0x6C, 0x12, 0x00});
  for (size_t len = 0; len <= whole.size(); ++len) {
    SCOPED_TRACE(len);
    const bool at_field_boundary = len == 0 || len == 4 || len == 8 || len == 10;
    CommandRequest req;
    Status st = kCodec.Unmarshal(std::string_view(whole).substr(0, len), req);
    EXPECT_EQ(st.ok(), at_field_boundary);
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), "proto: cannot parse invalid wire-format data");
    }
  }
}

struct WellFormedRow {
  const char* name;
  std::string bytes;
  std::string reencoded;
};

// Forms at the edge of the rules that decode. Unknown varints come back in their shortest form,
// which no peer can observe: the daemon never sends a decoded request back.
const WellFormedRow kWellFormed[] = {
    {"field number 536870911", Bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}),
     Bytes({0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x01})},
    {"five-byte tag of field 1", Bytes({0x0A | 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x61}),
     Bytes({0x0A, 0x01, 0x61})},
    {"ten-byte varint in an unknown field",
     Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
     Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    {"ten-byte varint whose last byte has more than bit 0",
     Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
     Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    {"non-minimal varint in an unknown field", Bytes({0x18, 0x81, 0x00}), Bytes({0x18, 0x01})},
    {"group in an unknown field", Bytes({0x1B, 0x08, 0x01, 0x1C}), Bytes({0x1B, 0x08, 0x01, 0x1C})},
    {"group on a defined field", Bytes({0x0B, 0x0C}), Bytes({0x0B, 0x0C})},
    {"groups nested 100 deep", std::string(100, '\x1B') + std::string(100, '\x1C'),
     std::string(100, '\x1B') + std::string(100, '\x1C')},
    {"not UTF-8 in an unknown field", Bytes({0x7A, 0x01, 0xFF}), Bytes({0x7A, 0x01, 0xFF})},
    {"fixed fields", Bytes({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4}),
     Bytes({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4})},
};

TEST(VorrelEncoding, EdgeFormsDecode) {
  for (const WellFormedRow& row : kWellFormed) {
    SCOPED_TRACE(row.name);
    CommandRequest req;
    Status st = kCodec.Unmarshal(row.bytes, req);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(Hex(encode(req)), Hex(row.reencoded));
  }
}

// Byte sequences that are not UTF-8: a stray byte, an overlong form, a surrogate, a value
// above U+10FFFF and a sequence cut short.
const std::string kBadUtf8[] = {
    Bytes({0xFF}), Bytes({0xC0, 0x80}), Bytes({0xED, 0xA0, 0x80}),
    Bytes({0xF4, 0x90, 0x80, 0x80}), Bytes({0x61, 0xE2, 0x82}),
};

struct StringFieldRow {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  // The payload with the field's tag before the bad bytes and the tail after them.
  std::string before;
  std::string after;
  // Puts `text` into the field (for the encoding direction).
  std::function<void(Message&, const std::string&)> set;
};

template <typename T>
std::function<std::unique_ptr<Message>()> maker() {
  return [] { return std::make_unique<T>(); };
}

const StringFieldRow kStringFields[] = {
    {"CommandRequest.name", maker<CommandRequest>(), Bytes({0x0A}), "",
     [](Message& m, const std::string& s) { static_cast<CommandRequest&>(m).set_name(s); }},
    {"CommandRequest.args, second element", maker<CommandRequest>(),
     Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x01, 0x61, 0x12}), Bytes({0x12, 0x00}),
     [](Message& m, const std::string& s) {
       auto& r = static_cast<CommandRequest&>(m);
       r.set_name("ls");
       r.add_args("a");
       r.add_args(s);
       r.add_args("");
     }},
    {"CommandResponse.message", maker<CommandResponse>(), Bytes({0x08, 0x01, 0x12}), "",
     [](Message& m, const std::string& s) { static_cast<CommandResponse&>(m).set_message(s); }},
    {"ServiceRequest.name", maker<ServiceRequest>(), Bytes({0x0A}), "",
     [](Message& m, const std::string& s) { static_cast<ServiceRequest&>(m).set_name(s); }},
    {"ServiceResponse.message", maker<ServiceResponse>(), Bytes({0x12}), "",
     [](Message& m, const std::string& s) { static_cast<ServiceResponse&>(m).set_message(s); }},
    {"ServiceStatusResponse.loadstate", maker<ServiceStatusResponse>(), Bytes({0x12}), "",
     [](Message& m, const std::string& s) {
       static_cast<ServiceStatusResponse&>(m).set_loadstate(s);
     }},
    {"ServiceStatusResponse.activestate", maker<ServiceStatusResponse>(), Bytes({0x1A}), "",
     [](Message& m, const std::string& s) {
       static_cast<ServiceStatusResponse&>(m).set_activestate(s);
     }},
    {"ServiceStatusResponse.substate", maker<ServiceStatusResponse>(), Bytes({0x22}),
     Bytes({0x22, 0x01, 0x61}),
     [](Message& m, const std::string& s) {
       static_cast<ServiceStatusResponse&>(m).set_substate(s);
     }},
};

TEST(VorrelEncoding, InvalidUtf8FailsToDecode) {
  for (const StringFieldRow& row : kStringFields) {
    for (const std::string& bad : kBadUtf8) {
      SCOPED_TRACE(std::string(row.name) + " " + Hex(bad));
      std::string payload = row.before + static_cast<char>(bad.size()) + bad + row.after;
      auto record = row.make();
      Status st = kCodec.Unmarshal(payload, *record);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), "string field contains invalid UTF-8");
    }
  }
}

TEST(VorrelEncoding, InvalidUtf8FailsToEncode) {
  for (const StringFieldRow& row : kStringFields) {
    for (const std::string& bad : kBadUtf8) {
      SCOPED_TRACE(std::string(row.name) + " " + Hex(bad));
      auto record = row.make();
      row.set(*record, bad);
      Result<std::string> out = kCodec.Marshal(*record);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().text(), "string field contains invalid UTF-8");
      std::string buf;
      ASSERT_FALSE(kCodec.MarshalAppend(buf, *record).ok());
      EXPECT_EQ(buf, "");
      ASSERT_FALSE(kCodec.JSONMarshal(*record).ok());
    }
  }
}

TEST(VorrelEncoding, ValidUtf8RoundTripsInEveryStringField) {
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF";
  for (const StringFieldRow& row : kStringFields) {
    SCOPED_TRACE(row.name);
    auto record = row.make();
    row.set(*record, text);
    std::string wire = encode(*record);
    auto back = row.make();
    ASSERT_TRUE(kCodec.Unmarshal(wire, *back).ok());
    EXPECT_EQ(back->SerializeAsString(), record->SerializeAsString());
  }
}

// Records inside records: a bad string is found at any depth, in either direction, and
// bytes fields may hold anything.
TEST(VorrelEncoding, NestedRecordsAreCheckedForUtf8) {
  struct Row {
    const char* name;
    std::string payload;
    bool ok;
  };
  const Row rows[] = {
      {"ExecRequest.start.program", Bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}), false},
      {"ExecRequest.start.env.name", Bytes({0x0A, 0x05, 0x1A, 0x03, 0x0A, 0x01, 0xFF}), false},
      {"ExecRequest.start.args", Bytes({0x0A, 0x04, 0x12, 0x02, 0xC3, 0x28}), false},
      {"ExecRequest.stdin", Bytes({0x12, 0x02, 0xFF, 0xFE}), true},
      {"ExecRequest.start.program ok", Bytes({0x0A, 0x04, 0x0A, 0x02, 0xC3, 0xA9}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExecRequest req;
    Status st = kCodec.Unmarshal(row.payload, req);
    EXPECT_EQ(st.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(st.error().text(), "string field contains invalid UTF-8");
    }
  }

  ExecRequest start;
  start.mutable_start()->add_env()->set_value("\xFF");
  Result<std::string> out = kCodec.Marshal(start);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "string field contains invalid UTF-8");

  ExecEvent exit;
  exit.mutable_exit()->set_signal_name("\xC3");
  ASSERT_FALSE(kCodec.Marshal(exit).ok());

  ExecEvent output;
  output.mutable_output()->set_data("\xFF\x00\xFE", 3);
  out = kCodec.Marshal(output);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, Bytes({0x0A, 0x05, 0x12, 0x03, 0xFF, 0x00, 0xFE}));
}

TEST(VorrelEncoding, FirstProblemInTheBytesDecides) {
  // A bad string followed by a cut: the string comes first.
  CommandRequest req;
  Status st = kCodec.Unmarshal(Bytes({0x0A, 0x01, 0xFF, 0x12, 0x05}), req);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "string field contains invalid UTF-8");
  // Wire type 7 before a bad string: malformed.
  st = kCodec.Unmarshal(Bytes({0x7F, 0x0A, 0x01, 0xFF}), req);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "proto: cannot parse invalid wire-format data");
}

TEST(VorrelEncoding, LibraryWritesNothingToStandardError) {
  ::testing::internal::CaptureStderr();
  CommandRequest req;
  EXPECT_FALSE(kCodec.Unmarshal(Bytes({0x0A, 0x01, 0xFF}), req).ok());
  EXPECT_FALSE(kCodec.Unmarshal(Bytes({0x0C}), req).ok());
  // Straight through the library too, once the run time is set up.
  EXPECT_FALSE(req.ParseFromString(Bytes({0x0A, 0x01, 0xFF})));
  req.set_name("\xFF");
  EXPECT_FALSE(kCodec.Marshal(req).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(VorrelEncoding, JsonRoundTrip) {
  CommandResponse resp;
  resp.set_state(UNCHANGED);
  resp.set_message("ok");
  Result<std::string> json = kCodec.JSONMarshal(resp);
  ASSERT_TRUE(json.ok()) << json.error().text();
  EXPECT_EQ(*json, R"({"state":"UNCHANGED","message":"ok"})");

  CommandResponse back;
  back.set_message("stale");
  ASSERT_TRUE(kCodec.JSONUnmarshal(R"({"state":"CHANGED"})", back).ok());
  EXPECT_EQ(back.state(), CHANGED);
  EXPECT_EQ(back.message(), "");
  EXPECT_FALSE(kCodec.JSONUnmarshal("{", back).ok());

  CPUusageResponse usage;
  usage.set_loadavg15(3);
  json = kCodec.JSONMarshal(usage);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"loadavg15":3})");
}

}  // namespace
}  // namespace vorrel
