#include "exec/output.h"

#include <cstdint>

#include "base/strings.h"

namespace vorrel::exec {
namespace {

bool isContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that lead byte `c` starts, or 0 when `c` starts none.
size_t sequenceLength(uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether `s` is a proper prefix of a valid multi-byte UTF-8 sequence, so that the bytes of
// the next chunk may still complete it.
bool isUnfinishedSequence(std::string_view s) {
  if (s.empty()) return false;
  uint8_t c0 = static_cast<uint8_t>(s[0]);
  size_t need = sequenceLength(c0);
  if (need == 0 || s.size() >= need) return false;
  if (s.size() >= 2) {
    uint8_t c1 = static_cast<uint8_t>(s[1]);
    if (!isContinuation(s[1])) return false;
    if (c0 == 0xE0 && c1 < 0xA0) return false;
    if (c0 == 0xED && c1 > 0x9F) return false;
    if (c0 == 0xF0 && c1 < 0x90) return false;
    if (c0 == 0xF4 && c1 > 0x8F) return false;
  }
  if (s.size() >= 3 && !isContinuation(s[2])) return false;
  return true;
}

// The number of bytes at the end of `s` that form an unfinished UTF-8 sequence (0 to 3).
size_t unfinishedTail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    if (isUnfinishedSequence(s.substr(s.size() - k))) return k;
  }
  return 0;
}

// Decodes the character at the front of `s` (not empty); invalid bytes are one non-space
// character each.
bool frontIsSpace(std::string_view s, size_t* size) {
  char32_t r = DecodeRune(s, size);
  if (r == kRuneError && *size == 1) return false;
  return IsWhiteSpace(r);
}

}  // namespace

bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n;
    if (!frontIsSpace(s.substr(begin), &n)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // The last character starts at most 3 bytes before the final byte; a final byte that no
    // lead byte completes is an invalid byte of its own.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && isContinuation(s[start])) --start;
    size_t n;
    bool space = frontIsSpace(s.substr(start, end - start), &n);
    if (start + n != end || !space) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

void OutputCollector::Append(std::string_view chunk) {
  if (overflow_ || chunk.empty()) return;
  if (started_ && !ws_tail_ && carry_.empty() && chunk.size() <= limit_ - text_.size()) {
    text_.append(chunk);
    return;
  }
  std::string work;
  if (started_ && !ws_tail_ && carry_.empty()) {
    // From here on each character counts; one cut at the end of the kept text must be
    // classified whole, with the bytes that complete it.
    size_t k = unfinishedTail(text_);
    work.assign(text_, text_.size() - k, k);
    text_.resize(text_.size() - k);
  } else {
    work = std::move(carry_);
  }
  carry_.clear();
  work.append(chunk);
  appendSlow(work, /*final=*/false);
}

void OutputCollector::Finish() {
  if (overflow_ || carry_.empty()) return;
  std::string work = std::move(carry_);
  carry_.clear();
  appendSlow(work, /*final=*/true);
}

void OutputCollector::appendSlow(std::string_view work, bool final) {
  size_t i = 0;
  while (i < work.size()) {
    std::string_view rest = work.substr(i);
    if (!final && isUnfinishedSequence(rest)) {
      carry_.assign(rest);
      return;
    }
    size_t n;
    bool space = frontIsSpace(rest, &n);
    if (!started_) {
      if (space) {
        i += n;
        continue;
      }
      started_ = true;
      if (rest.size() <= limit_) {
        text_.append(rest);
        return;
      }
    }
    if (!ws_tail_ && n <= limit_ - text_.size()) {
      text_.append(rest.substr(0, n));
    } else if (space) {
      ws_tail_ = true;
    } else {
      overflow_ = true;
      text_.clear();
      text_.shrink_to_fit();
      carry_.clear();
      return;
    }
    i += n;
  }
}

std::string OutputCollector::TakeText() {
  if (overflow_) return std::string();
  // Leading white space never entered text_; only the end needs trimming.
  text_.resize(TrimSpace(text_).size());
  return std::move(text_);
}

}  // namespace vorrel::exec
