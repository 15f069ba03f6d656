#include "platform/redis/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovik::redis {
namespace {

TEST(Sha1, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      // 56 bytes: the length no longer fits in the last block's padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // Lengths on either side of the block and padding boundaries (digests
      // from Python's hashlib).
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      // What the server answers to SCRIPT LOAD "return 1"; EVALSHA relies on
      // the two agreeing.
      {"return 1", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db"},
      // Bytes above 0x7f must not be sign-extended into the message schedule.
      {std::string("\xff\x80\x00\xfe", 4), "b6aeab15672f45a8ba355349f51dc8eb50089d28"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1_hex(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

}  // namespace
}  // namespace tovik::redis
