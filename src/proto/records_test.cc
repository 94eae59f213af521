#include "proto/records.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace vorrel {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

TEST(Schema, IsRegisteredUnderItsFileName) {
  InitProtoRuntime();
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("vorrel/vorrel.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "vorrel");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);

  const char* messages[] = {"CommandRequest",  "CommandResponse",       "ServiceRequest",
                            "ServiceResponse", "ServiceStatusResponse", "CPUusageRequest",
                            "CPUusageResponse"};
  ASSERT_EQ(file->message_type_count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(file->message_type(i)->full_name(), std::string("vorrel.") + messages[i]);
    for (int f = 0; f < file->message_type(i)->field_count(); ++f) {
      const FieldDescriptor* field = file->message_type(i)->field(f);
      EXPECT_EQ(field->json_name(), field->name());
      EXPECT_FALSE(field->has_presence()) << field->full_name();
    }
  }
  EXPECT_TRUE(CommandRequest::descriptor()->FindFieldByName("args")->is_repeated());

  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->full_name(), "vorrel.State");

  const char* methods[] = {"ServiceRestart", "ServiceStart", "ServiceStop",
                           "ServiceStatus",  "RunCommand",   "CPUusage"};
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "vorrel.Vorrel");
  ASSERT_EQ(service->method_count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(service->method(i)->name(), methods[i]);
    EXPECT_FALSE(service->method(i)->client_streaming());
    EXPECT_FALSE(service->method(i)->server_streaming());
  }
  EXPECT_EQ(service->method(3)->output_type()->name(), "ServiceStatusResponse");
  EXPECT_EQ(service->method(4)->input_type()->name(), "CommandRequest");
}

TEST(StateName, NamesAndDigits) {
  EXPECT_EQ(StateName(UNKNOWN), "UNKNOWN");
  EXPECT_EQ(StateName(CHANGED), "CHANGED");
  EXPECT_EQ(StateName(UNCHANGED), "UNCHANGED");
  EXPECT_EQ(StateName(static_cast<State>(3)), "3");
  EXPECT_EQ(StateName(static_cast<State>(-1)), "-1");
  EXPECT_EQ(ParseStateName("UNCHANGED"), UNCHANGED);
  EXPECT_EQ(ParseStateName("UNKNOWN"), UNKNOWN);
  EXPECT_EQ(ParseStateName("changed"), std::nullopt);
  EXPECT_EQ(ParseStateName("7"), std::nullopt);
}

}  // namespace
}  // namespace vorrel
