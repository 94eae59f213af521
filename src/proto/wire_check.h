#pragma once

// A walker over the Protocol Buffers wire form that tells the decoding failures apart. The
// library's parser only answers yes or no, and it accepts a few inputs that must fail (a field
// number of 2^29 or more whose tag wraps around 32 bits into a small one), so the codec walks
// the bytes itself: before parsing, to reject malformed data, and after a failed parse, to
// find out whether a string field held invalid UTF-8.

#include <string_view>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace vorrel {

enum class WireProblem {
  kNone,
  // Not well-formed wire data: a truncated tag, length or value, a varint longer than 10
  // bytes, a field number 0 or above 536870911, an end-group tag without its group (or with
  // another field number), a group left open, groups nested deeper than 100, wire type 6 or 7.
  kMalformed,
  // A field that `type` defines as a string arrived length-delimited with bytes that are not
  // valid UTF-8.
  kInvalidUtf8,
};

// Whether `s` is valid UTF-8 by the parser's own rule (no overlong forms, no surrogates,
// nothing above U+10FFFF). Runs of ASCII are skipped eight bytes at a time, since program
// output is mostly ASCII and every reply is checked before it is sent.
bool IsUtf8(std::string_view s);

// The first problem met walking `data` front to back as a message of `type`. With `type` null
// the walk checks only the wire structure. Unknown fields, and defined fields arriving with
// another wire type, are skipped as the parser skips them (groups included).
WireProblem FindWireProblem(std::string_view data, const google::protobuf::Descriptor* type);

}  // namespace vorrel
