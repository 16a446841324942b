#include "support/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>

using tovarindle::support::SecretBuffer;

TEST(SecretBuffer, CopiesMovesAndComparesByContent) {
  SecretBuffer a("token-1");
  SecretBuffer b = a;
  EXPECT_EQ(b.view(), "token-1");
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.view().data(), b.view().data()) << "a copy owns its own guarded memory";

  SecretBuffer c = std::move(a);
  EXPECT_EQ(c.view(), "token-1");
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(c == SecretBuffer("token-2"));
  EXPECT_FALSE(c == SecretBuffer("token-10"));

  c = SecretBuffer();
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(c == SecretBuffer(""));
  b.clear();
  EXPECT_EQ(b.view(), "");
}

TEST(Wipe, ZeroesTheRange) {
  unsigned char block[64];
  std::memset(block, 0xAB, sizeof block);
  tovarindle::support::wipe(block, sizeof block);
  for (unsigned char b : block) ASSERT_EQ(b, 0);
}

TEST(SecretBuffer, JoinsPartsInGuardedMemoryAndEndsThemWithANul) {
  SecretBuffer joined = SecretBuffer::concat({"Authorization: ", "Draft", " ", "tok"});
  EXPECT_EQ(joined.view(), "Authorization: Draft tok");
  EXPECT_EQ(std::strlen(joined.c_str()), joined.size());
  EXPECT_STREQ(SecretBuffer("abc").c_str(), "abc");
  EXPECT_STREQ(SecretBuffer().c_str(), "");
  EXPECT_TRUE(SecretBuffer::concat({"", ""}).empty());
  SecretBuffer copy = joined;
  EXPECT_STREQ(copy.c_str(), "Authorization: Draft tok");
}
