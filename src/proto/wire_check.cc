#include "proto/wire_check.h"

#include <cstdint>
#include <cstring>

#include <google/protobuf/descriptor.h>

#include "base/strings.h"

namespace vorrel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr uint64_t kMaxFieldNumber = 536870911;  // 2^29 - 1
// The parser's default recursion limit, which bounds group nesting in unknown fields; the walk
// refuses the same inputs and cannot exhaust the stack.
constexpr int kMaxGroupDepth = 100;

enum WireType { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

class Walker {
 public:
  Walker(std::string_view data, const Descriptor* type, int nesting = 0)
      : p_(data.data()), end_(data.data() + data.size()), type_(type), nesting_(nesting) {}

  // Walks fields up to the end of the data (depth 0) or up to the end-group tag of field
  // `group` (inside a group).
  WireProblem fields(int depth, uint64_t group) {
    while (p_ != end_) {
      uint64_t tag;
      if (!readVarint(&tag)) return WireProblem::kMalformed;
      const uint64_t number = tag >> 3;
      if (number == 0 || number > kMaxFieldNumber) return WireProblem::kMalformed;
      switch (tag & 7) {
        case kVarint: {
          uint64_t ignored;
          if (!readVarint(&ignored)) return WireProblem::kMalformed;
          break;
        }
        case kFixed64:
          if (!skip(8)) return WireProblem::kMalformed;
          break;
        case kFixed32:
          if (!skip(4)) return WireProblem::kMalformed;
          break;
        case kLen: {
          uint64_t len;
          if (!readVarint(&len) || len > static_cast<uint64_t>(end_ - p_)) {
            return WireProblem::kMalformed;
          }
          std::string_view value(p_, static_cast<size_t>(len));
          p_ += len;
          if (depth != 0) break;
          if (isStringField(number) && !IsUtf8(value)) return WireProblem::kInvalidUtf8;
          // A record inside the record is walked as its own type: the parser refuses a bad
          // string at any depth, and the first problem in the bytes decides the error.
          if (const Descriptor* inner = messageField(number)) {
            if (nesting_ >= kMaxGroupDepth) return WireProblem::kMalformed;
            WireProblem problem = Walker(value, inner, nesting_ + 1).fields(0, 0);
            if (problem != WireProblem::kNone) return problem;
          }
          break;
        }
        case kStartGroup: {
          if (depth >= kMaxGroupDepth) return WireProblem::kMalformed;
          WireProblem inner = fields(depth + 1, number);
          if (inner != WireProblem::kNone) return inner;
          break;
        }
        case kEndGroup:
          if (depth == 0 || number != group) return WireProblem::kMalformed;
          return WireProblem::kNone;
        default:  // wire types 6 and 7
          return WireProblem::kMalformed;
      }
    }
    // Inside a group the data ended before its end-group tag.
    return depth == 0 ? WireProblem::kNone : WireProblem::kMalformed;
  }

 private:
  bool readVarint(uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const auto b = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        *value = v;
        return true;
      }
    }
    return false;
  }

  bool skip(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  bool isStringField(uint64_t number) const {
    if (type_ == nullptr) return false;
    const FieldDescriptor* field = type_->FindFieldByNumber(static_cast<int>(number));
    return field != nullptr && field->type() == FieldDescriptor::TYPE_STRING;
  }

  // The type of field `number` when `type_` defines it as a record; null otherwise.
  const Descriptor* messageField(uint64_t number) const {
    if (type_ == nullptr) return nullptr;
    const FieldDescriptor* field = type_->FindFieldByNumber(static_cast<int>(number));
    if (field == nullptr || field->type() != FieldDescriptor::TYPE_MESSAGE) return nullptr;
    return field->message_type();
  }

  const char* p_;
  const char* const end_;
  const Descriptor* const type_;
  // How many records deep this walk is.
  const int nesting_;
};

}  // namespace

bool IsUtf8(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & kHighBits) != 0) break;
      p += 8;
    }
    while (p != end && static_cast<uint8_t>(*p) < 0x80) ++p;
    if (p == end) break;
    size_t size;
    // A well-formed U+FFFD also decodes as kRuneError, but with its full size.
    if (DecodeRune(std::string_view(p, static_cast<size_t>(end - p)), &size) == kRuneError &&
        size == 1) {
      return false;
    }
    p += size;
  }
  return true;
}

WireProblem FindWireProblem(std::string_view data, const Descriptor* type) {
  return Walker(data, type).fields(0, 0);
}

}  // namespace vorrel
