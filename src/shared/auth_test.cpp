/*
 * Checks the encoding, signing and naming functions against fixed values and against inputs they
 * must refuse. The signing test first pins the results to a published vector, then signs a fresh
 * random nonce and changes one thing at a time, so each refusal has a single cause.
 */
#include "shared/auth.h"

#include <gtest/gtest.h>

namespace qv::shared {
namespace {

// Reads two digits per byte; an odd last digit is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Base64, RoundTripsAndIsStrict) {
  struct Case {
    std::string bytes, text;
  };
  // The last case needs its explicit length, since its zero byte would otherwise end the string
  // early. It also covers '/' and bytes above 0x7f.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    // Stops the test here on failure, before the result is dereferenced.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // Unpadded, URL alphabet, white space, padding in the middle, stray bits under the padding.
  for (std::string_view bad : {"Zg", "Zm8", "_-4A", "Zm9v\n", "Zg==Zm9v", "Zh==", "Zm9=", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Ed25519, MatchesTheStandardVectorAndRejectsForgeries) {
  // RFC 8032, section 7.1, test 1 (empty message).
  std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
      "f0595bbe"
      "24655141438e7a100b");
  EXPECT_EQ(*PublicKeyOf(seed), pub);
  EXPECT_EQ(*Sign(seed, ""), sig);
  EXPECT_TRUE(Verify(pub, "", sig));

  std::string nonce = *SecureRandom(32);
  std::string signed_nonce = *Sign(seed, AuthMessage(nonce));
  EXPECT_TRUE(Verify(pub, AuthMessage(nonce), signed_nonce));
  EXPECT_FALSE(Verify(pub, AuthMessage(*SecureRandom(32)), signed_nonce)) << "another nonce";
  EXPECT_FALSE(Verify(pub, nonce, signed_nonce)) << "the nonce without its prefix";
  std::string flipped = signed_nonce;
  // Keeps the length at 64, so the refusal must come from the signature check itself and not from
  // the size test.
  flipped[10] ^= 1;
  EXPECT_FALSE(Verify(pub, AuthMessage(nonce), flipped));
  EXPECT_FALSE(Verify(pub.substr(1), AuthMessage(nonce), signed_nonce));
  EXPECT_FALSE(Verify(pub, AuthMessage(nonce), signed_nonce.substr(1)));
  EXPECT_FALSE(Sign(seed.substr(1), "x"));
  EXPECT_EQ(AuthMessage(""), "quarryvane-auth-v1:");
}

TEST(DeviceIds, AreStableAndDistinct) {
  std::string a = *PublicKeyOf(std::string(32, 'a')), b = *PublicKeyOf(std::string(32, 'b'));
  EXPECT_EQ(DeviceID(a), DeviceID(a));
  EXPECT_NE(DeviceID(a), DeviceID(b));
  // 12 digest bytes make 24 digits; the fingerprint's 8 bytes make 16 digits plus 3 hyphens, the
  // first at index 4.
  EXPECT_EQ(DeviceID(a).size(), 24u);
  EXPECT_EQ(Fingerprint(a).size(), 19u);
  EXPECT_EQ(Fingerprint(a)[4], '-');
}

}  // namespace
}  // namespace qv::shared
