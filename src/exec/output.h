#pragma once

// What a program printed, as the daemon keeps it: white-space trimming by the Unicode
// White_Space property, and the collector that the output reader feeds from the pipe. The
// collector keeps at most what one reply can carry, so a program that prints without end costs
// a bounded amount of memory while it is still drained to its end.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorrel::exec {

// The largest reply message a peer can receive. A peer refuses packets of more than
// 4,194,304 data bytes; the encoded reply is the message field's tag (1 byte), its length
// (a 4-byte varint at this size) and the text.
inline constexpr size_t kMaxPacketBytes = 4194304;
inline constexpr size_t kMaxMessageBytes = kMaxPacketBytes - 1 - 4;

// Whether `r` has the Unicode White_Space property: \t \n \v \f \r, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsWhiteSpace(char32_t r);

// `s` without leading and trailing white space. Bytes that are not valid UTF-8 count as
// non-space; everything between the first and the last non-space character is kept as is.
std::string_view TrimSpace(std::string_view s);

// Collects a program's output chunk by chunk and yields it trimmed. Leading white space is
// dropped as it arrives; after that at most `limit` bytes are kept. Trailing white space
// beyond the limit is dropped too, since trimming would remove it anyway; a non-space
// character beyond the limit marks the output as too long, after which chunks are only
// counted as read. The result is exactly TrimSpace(all chunks) when that fits in `limit`.
// Thread-safety: owned by one thread at a time (the output reader, then the call).
class OutputCollector {
 public:
  explicit OutputCollector(size_t limit = kMaxMessageBytes) : limit_(limit) {}

  void Append(std::string_view chunk);
  // Whether the trimmed output is longer than the limit. Final after Finish().
  bool overflowed() const { return overflow_; }
  // Ends the input: bytes of an unfinished UTF-8 sequence at the end count as non-space.
  void Finish();
  // The trimmed output; empty when it overflowed. Call after Finish().
  std::string TakeText();

 private:
  // Feeds `work` character by character. When `final` is false, an unfinished UTF-8 sequence
  // at its end is kept in carry_ for the next chunk.
  void appendSlow(std::string_view work, bool final);

  const size_t limit_;
  // The output from its first non-space character on, at most limit_ bytes.
  std::string text_;
  // The start of a UTF-8 sequence cut by a chunk boundary (at most 3 bytes), held back while
  // its classification as space or not matters.
  std::string carry_;
  // A non-space character has arrived.
  bool started_ = false;
  // Only white space has arrived since text_ reached the limit (none of it kept).
  bool ws_tail_ = false;
  bool overflow_ = false;
};

}  // namespace vorrel::exec
