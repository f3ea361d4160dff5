/*
 * Pins the signed texts, the JSON form, key parsing, the order of the checks and version
 * comparison. Tests that need keys make a fresh random pair, so they expect messages or verdicts,
 * not fixed signature bytes. The tests on texts, JSON and verification start from the same Release
 * manifest and vary it.
 */
#include "shared/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/auth.h"

namespace qv::shared {
namespace {

struct Keys {
  std::string seed, pub;
};

Keys MakeKeys() {
  Keys k;
  k.seed = *SecureRandom(32);
  k.pub = *PublicKeyOf(k.seed);
  return k;
}

// Passes both checks once signed: App starts with kAppPrefix, AppSize lies between 1 and
// kMaxAppSize, and the app hash has 64 characters. The line break in Notes shows how multi-line
// notes are signed and escaped.
Manifest Release() {
  Manifest m;
  m.Version = "1.2.10";
  m.File = "QuarryVane-setup-1.2.10.exe";
  m.Size = 1234;
  m.SHA256 = std::string(64, 'a');
  m.Notes = "Faster maps\nand fixes";
  m.Date = "2026-12-01";
  m.App = "QuarryVane-1.2.10.exe";
  m.AppSize = 5678;
  m.AppSHA256 = std::string(64, 'b');
  return m;
}

TEST(Manifest, SignedTextsAreTheDocumentedLines) {
  Manifest m = Release();
  // The expected text is spelled out, so a reordered or dropped line fails here. Size and Date
  // appear in neither text.
  EXPECT_EQ(SigningBytes(m), "quarryvane\n1.2.10\nQuarryVane-setup-1.2.10.exe\n" + std::string(64, 'a'));
  EXPECT_EQ(AppSigningBytes(m), "quarryvane\napp\n1.2.10\nQuarryVane-1.2.10.exe\n" + std::string(64, 'b') +
                                    "\n5678\nFaster maps\nand fixes");
}

TEST(Manifest, JsonKeyOrderAndOmissionsBothWays) {
  Manifest m = Release();
  m.Sig = "S";
  m.AppSig = "A";
  EXPECT_EQ(
      ManifestText(m),
      R"({"version":"1.2.10","file":"QuarryVane-setup-1.2.10.exe","size":1234,"sha256":")" +
          std::string(64, 'a') +
          R"(","notes":"Faster maps\nand fixes","date":"2026-12-01","sig":"S","app":"QuarryVane-1.2.10.exe",)"
          R"("appSize":5678,"appSha256":")" +
          std::string(64, 'b') + R"(","appSig":"A"})");
  // Equality is defaulted and all fields hold non-default values here, so one that the writer or
  // reader forgets shows up.
  EXPECT_EQ(*ParseManifest(ManifestText(m)), m);

  Manifest bare = m;
  bare.App.clear();
  bare.AppSize = 0;
  bare.AppSHA256.clear();
  bare.AppSig.clear();
  std::string text = ManifestText(bare);
  // One search covers the four app keys, since no value left in this manifest contains "app".
  EXPECT_EQ(text.find("app"), std::string::npos) << text;
  // Unknown keys are ignored; a wrong type is an error, never an exception.
  auto extra = ParseManifest(R"({"version":"2.0.0","future":[1,2],"size":7})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Version, "2.0.0");
  EXPECT_EQ(extra->Size, 7);
  // Three ways to fail: a number where text belongs, text that is not complete JSON, and valid
  // JSON that is not an object.
  EXPECT_FALSE(ParseManifest(R"({"version":2})"));
  EXPECT_FALSE(ParseManifest(R"({"version":"1.0.0",)"));
  EXPECT_FALSE(ParseManifest("[]"));
}

TEST(Manifest, PublicKeyText) {
  Keys k = MakeKeys();
  std::string text = Base64Encode(k.pub);
  // 32 bytes make ten full groups of three and a rest of two, so 11 groups of four characters.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(PublicKey(" \n" + text + "\t\n"), k.pub);
  EXPECT_FALSE(PublicKey(""));
  // 40 characters decode to 30 bytes. The next case encodes 33 bytes, which also takes 44
  // characters, so the check has to be on the decoded size.
  EXPECT_FALSE(PublicKey(text.substr(0, 40)));
  EXPECT_FALSE(PublicKey(Base64Encode(k.pub + "x")));
  EXPECT_FALSE(PublicKey("!" + text.substr(1)));
  // The test build carries no release key: nothing verifies against it.
  EXPECT_FALSE(PublicKey());
}

TEST(Manifest, VerifyInOrder) {
  Keys k = MakeKeys(), other = MakeKeys();
  Manifest good = Release();
  ASSERT_TRUE(SignManifest(k.seed, good));
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    bool use_key;
    std::string want, want_app;  // "" passes
  };
  // `want` belongs to Verify and `want_app` to VerifyApp. Version is part of both signed texts, so
  // changing it breaks both; File and SHA256 affect the first alone, and the app fields and Notes
  // the second alone.
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, true, "", ""},
      {"no key", [](Manifest&) {}, false, "no release key in this build", "no release key in this build"},
      {"other key", [&](Manifest& m) { ASSERT_TRUE(SignManifest(other.seed, m)); }, true,
       "update signature is not valid", "update signature is not valid"},
      {"version changed", [](Manifest& m) { m.Version = "1.2.11"; }, true, "update signature is not valid",
       "update signature is not valid"},
      {"file changed", [](Manifest& m) { m.File = "Other.exe"; }, true, "update signature is not valid", ""},
      {"hash changed", [](Manifest& m) { m.SHA256[0] = 'c'; }, true, "update signature is not valid", ""},
      {"app hash changed", [](Manifest& m) { m.AppSHA256[0] = 'c'; }, true, "",
       "update signature is not valid"},
      {"app size changed", [](Manifest& m) { m.AppSize++; }, true, "", "update signature is not valid"},
      {"notes changed", [](Manifest& m) { m.Notes += "!"; }, true, "", "update signature is not valid"},
      {"date is not signed", [](Manifest& m) { m.Date = "yesterday"; }, true, "", ""},
      {"sig not base64", [](Manifest& m) { m.Sig = "%%%%"; }, true, "update signature is not valid", ""},
      {"app missing",
       [](Manifest& m) {
         // Verify still passes because its text leaves App out; VerifyApp stops at the empty name
         // before it looks at AppSig.
         m.App.clear();
         m.AppSig.clear();
       },
       true, "", "this release has no self-update file"},
  };
  for (const auto& c : cases) {
    Manifest m = good;
    c.change(m);
    auto key = c.use_key ? std::optional<std::string>(k.pub) : std::nullopt;
    auto v = Verify(key, m);
    EXPECT_EQ(v ? "" : v.error().message, c.want) << c.name;
    auto a = VerifyApp(key, m);
    EXPECT_EQ(a ? "" : a.error().message, c.want_app) << c.name;
  }
}

// Names and sizes are checked after the signature, so each case is signed as it stands.
TEST(Manifest, NamesAndSizes) {
  Keys k = MakeKeys();
  struct Case {
    const char* name;
    std::string file, app;
    int64_t app_size;
    size_t hash_len;
    std::string want, want_app;
  };
  // The .exe ending and the prefix are matched by exact case. "QuarryVane-C:x.exe" has the right
  // prefix and ending and fails on the colon alone. 209715200 is still allowed and one byte more
  // is not, and a 63-character hash is reported with the size message.
  const std::vector<Case> cases = {
      {"plain", "setup.exe", "QuarryVane-1.exe", 1, 64, "", ""},
      {"upper-case EXE", "setup.EXE", "QuarryVane-1.EXE", 1, 64, "bad update file name",
       "bad update file name"},
      {"folder", "../setup.exe", "dir/QuarryVane-1.exe", 1, 64, "bad update file name",
       "bad update file name"},
      {"backslash", "a\\setup.exe", "QuarryVane-..\\x.exe", 1, 64, "bad update file name",
       "bad update file name"},
      {"drive", "C:setup.exe", "QuarryVane-C:x.exe", 1, 64, "bad update file name", "bad update file name"},
      {"prefix", "setup.exe", "quarryvane-1.exe", 1, 64, "", "bad update file name"},
      {"largest size", "setup.exe", "QuarryVane-1.exe", 209715200, 64, "", ""},
      {"too large", "setup.exe", "QuarryVane-1.exe", 209715201, 64, "", "bad update file size"},
      {"empty", "setup.exe", "QuarryVane-1.exe", 0, 64, "", "bad update file size"},
      {"negative", "setup.exe", "QuarryVane-1.exe", -5, 64, "", "bad update file size"},
      {"short hash", "setup.exe", "QuarryVane-1.exe", 1, 63, "", "bad update file size"},
  };
  for (const auto& c : cases) {
    Manifest m = Release();
    m.File = c.file;
    m.App = c.app;
    m.AppSize = c.app_size;
    m.AppSHA256 = std::string(c.hash_len, 'b');
    ASSERT_TRUE(SignManifest(k.seed, m));
    auto v = Verify(k.pub, m);
    EXPECT_EQ(v ? "" : v.error().message, c.want) << c.name;
    auto a = VerifyApp(k.pub, m);
    EXPECT_EQ(a ? "" : a.error().message, c.want_app) << c.name;
  }
}

TEST(Manifest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},      {"v1.2.10", "1.2.9", true},
      {"1.2.10", "v1.2.9", true},     {"1.2.9", "1.2.10", false},
      {"1.2", "1.2.0", false},        {"1.2.0", "1.2", false},
      {"1.0.3-beta", "1.0.3", false}, {"1.0.3", "1.0.3-beta", false},
      {"1.2.3.4", "1.2.0", false},    {"1.2.1", "1.2.3.4", true},
      {" 2.0.0 ", "1.9.9", true},     {"garbage", "0.0.0", false},
      {"0.0.1", "garbage", true},     {"10.0.0", "9.99.99", true},
      {"1.1.0", "1.0.99", true},      {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qv::shared
