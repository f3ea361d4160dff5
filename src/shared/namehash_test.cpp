/*
 * Checks NameHash against a fixed digest and its normalising rules, and ProfileKey against
 * NameHash.
 */
#include "shared/namehash.h"

#include <gtest/gtest.h>

namespace qv::shared {
namespace {

TEST(NameHash, TrimsFoldsCaseAndIsHex) {
  // Known value: the first 16 bytes of SHA-256("quarryvane:v1:name:aid:1234567"), computed with sha256sum.
  EXPECT_EQ(NameHash("aid:1234567"), "0c5f6af215b9f35fd013806f8ef8556c");
  // Outer white space and letter case must not matter, so this expects the same digest as the line
  // before.
  EXPECT_EQ(NameHash("  AID:1234567\t"), "0c5f6af215b9f35fd013806f8ef8556c");
  EXPECT_EQ(NameHash(" \t "), "");
  EXPECT_EQ(NameHash(""), "");
  std::string h = NameHash("Nikita");
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ProfileKey(""), "default");
  EXPECT_EQ(ProfileKey("1234567"), NameHash("aid:1234567"));
}

}  // namespace
}  // namespace qv::shared
