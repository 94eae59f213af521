#include "config/formats/reader_util.h"

#include "base/strings.h"

namespace vorrel::config::formats_internal {

int FirstInvalidUtf8Line(std::string_view text) {
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    size_t n = 0;
    // A valid U+FFFD decodes with size 3; only a malformed sequence gives size 1.
    if (DecodeRune(text.substr(i), &n) == kRuneError && n == 1) return line;
    i += n;
  }
  return 0;
}

}  // namespace vorrel::config::formats_internal
