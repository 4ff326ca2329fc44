/*
 * Checks Sha256 against known digests, feeding each message in chunks of a set size so that
 * results are tested across update boundaries as well as in one piece; each digest is printed as
 * lowercase hex and compared with the expected text.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

namespace morvane::platform {
namespace {

// Each byte becomes two lowercase digits, high nibble first: 0xe3 gives "e3", so a 32-byte digest
// gives 64 characters.
std::string hex(const Sha256::Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

struct DigestCase {
  const char* name;
  std::string message;
  std::size_t chunk_size;  // the message is fed in pieces of this size
  const char* digest;
};

class Sha256Test : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Test, MatchesKnownDigest) {
  const DigestCase& test = GetParam();
  const auto bytes = std::as_bytes(std::span(test.message));
  auto sha256 = Sha256::create();
  ASSERT_TRUE(sha256.has_value()) << sha256.error();
  // Each update gets min(chunk_size, rest): a million 'a' in chunks of 4097 give 244 full chunks
  // (999,668 bytes) and a last one of 332. The 56-byte message in sevens takes 8 updates and needs
  // a second block for padding. An empty message skips the loop, so finish alone must give its
  // digest.
  for (std::size_t offset = 0; offset < bytes.size(); offset += test.chunk_size) {
    ASSERT_TRUE(sha256->update(bytes.subspan(offset, std::min(test.chunk_size, bytes.size() - offset))));
  }
  const auto digest = sha256->finish();
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(hex(*digest), test.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    testing::Values(
        DigestCase{"empty", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"abc_byte_by_byte", "abc", 1,
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"million_a_uneven_chunks", std::string(1'000'000, 'a'), 4097,
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::platform
