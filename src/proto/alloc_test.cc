// Counts heap allocations around the codec's hot paths: decoding a request into a record that
// is reused and encoding a reply into a reused buffer must not allocate at all once the record
// and the buffer have their capacity. The global operator new of this test binary counts on
// the threads that ask for it and otherwise only forwards to malloc.

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "proto/codec.h"
#include "proto/records.h"
#include "proto/test_bytes.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// The replacements below pair malloc with free themselves; once they are inlined g++ no
// longer sees that this operator delete belongs to this operator new, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vorrel {
namespace {

using testing::Bytes;

class AllocationCount {
 public:
  AllocationCount() {
    allocations = 0;
    counting = true;
  }
  ~AllocationCount() { counting = false; }
  long value() const { return allocations; }
};

TEST(VorrelEncodingAllocations, DecodingIntoAReusedRecordAllocatesNothing) {
  const VorrelEncoding codec;
  const std::string payload = Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x02, 0x2D, 0x6C, 0x12, 0x00,
                                     0x12, 0x03, 0x2F, 0x74, 0x6D});
  CommandRequest req;
  ASSERT_TRUE(codec.Unmarshal(payload, req).ok());
  long count;
  {
    AllocationCount allocs;
    for (int i = 0; i < 10; ++i) {
      if (!codec.Unmarshal(payload, req).ok()) break;
    }
    count = allocs.value();
  }
  EXPECT_EQ(req.args_size(), 3);
  EXPECT_EQ(count, 0);
}

TEST(VorrelEncodingAllocations, EncodingIntoAReusedBufferAllocatesNothing) {
  const VorrelEncoding codec;
  CommandResponse resp;
  resp.set_state(CHANGED);
  resp.set_message(std::string(1024, 'x'));
  std::string buf;
  buf.reserve(4096);
  // The first call sets up the run time and the descriptors; that is start-up work.
  ASSERT_TRUE(codec.MarshalAppend(buf, resp).ok());
  long count;
  {
    AllocationCount allocs;
    for (int i = 0; i < 10; ++i) {
      buf.clear();
      if (!codec.MarshalAppend(buf, resp).ok()) break;
    }
    count = allocs.value();
  }
  EXPECT_EQ(buf.size(), 1024u + 5u);
  EXPECT_EQ(count, 0);
}

TEST(VorrelEncodingAllocations, FreshRecordAllocatesOnlyItsOwnFields) {
  // A fresh request costs its strings (name and one argument: the string objects, whose short
  // texts stay inline) plus the argument list's storage; nothing else.
  const VorrelEncoding codec;
  InitProtoRuntime();
  long count;
  {
    CommandRequest req;
    AllocationCount allocs;
    Status st = codec.Unmarshal(Bytes({0x0A, 0x02, 0x6C, 0x73, 0x12, 0x02, 0x2D, 0x6C}), req);
    count = allocs.value();
    ASSERT_TRUE(st.ok());
  }
  EXPECT_GT(count, 0);  // the counter sees allocations at all
  EXPECT_LE(count, 3);
}

}  // namespace
}  // namespace vorrel
