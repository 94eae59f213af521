#include "tls/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace vorrel::tls {
namespace {

// The digests are the published test vectors, as lower-case hex.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

TEST(Sha256, MatchesPublishedVectorsWholeAndInPieces) {
  struct Case {
    std::string input, digest;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    Result<std::string> whole = Sha256Of(c.input);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_EQ(whole->size(), kSha256Size);
    EXPECT_EQ(hex(*whole), c.digest);

    // Pieces of 1, 2, 3, ... bytes, so that block boundaries fall everywhere.
    Result<Sha256> digest = Sha256::Create();
    ASSERT_TRUE(digest.ok());
    size_t at = 0;
    for (size_t n = 1; at < c.input.size(); ++n) {
      const size_t take = std::min(n, c.input.size() - at);
      ASSERT_TRUE(digest->Update(std::string_view(c.input).substr(at, take)).ok());
      at += take;
    }
    Result<std::string> pieces = digest->Finish();
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(hex(*pieces), c.digest);
    EXPECT_FALSE(digest->Finish().ok());
  }
}

}  // namespace
}  // namespace vorrel::tls
