/*
 * Runs LoadIdentity on real folders under a random temporary root that is removed after each test.
 * One test follows a key from its creation through reloading to its replacement when the file has
 * a wrong length, and the other makes creating the folder fail.
 */
#include "friends/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/random.h"
#include "shared/auth.h"

namespace qv::friends {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("QV_TEST_TMP");
    root_ = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / ("qv-identity-" + RandomHex(6));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form doesn't throw, so cleaning up can't end the run with an exception.
    fs::remove_all(root_, ec);
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    // A failed stat gives 0, which matches neither expected mode, so a missing file fails the
    // comparison.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  fs::path root_;
};

TEST_F(IdentityTest, MakesKeepsAndReplacesTheKey) {
  const fs::path folder = root_ / "data";
  auto made = LoadIdentity(folder);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->Pub.size(), 32u);
  ASSERT_EQ(made->Priv.size(), 64u);
  EXPECT_EQ(made->Priv.substr(32), made->Pub);
  EXPECT_EQ(*ReadFile(folder / "device.key"), made->Priv.substr(0, 32));
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder / "device.key"), 0600u);
  auto sig = made->Sign("message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(shared::Verify(made->Pub, "message", *sig));

  auto again = LoadIdentity(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Pub, made->Pub) << "the same seed gives the same device";

  struct Case {
    const char* name;
    std::string content;
  };
  // Only a file of exactly 32 bytes counts as a seed, so even 64 bytes, the size of Priv, are
  // replaced and not cut down.
  for (const Case& c :
       {Case{"64 bytes", std::string(64, 'k')}, Case{"empty", ""}, Case{"31 bytes", std::string(31, 'k')}}) {
    ASSERT_TRUE(WriteFileAtomic(folder / "device.key", c.content));
    auto replaced = LoadIdentity(folder);
    ASSERT_TRUE(replaced) << c.name;
    EXPECT_NE(replaced->Pub, made->Pub) << c.name;
    EXPECT_EQ(ReadFile(folder / "device.key")->size(), 32u) << c.name;
    // Loading once more shows that the new seed reached the disk, not just the returned value.
    EXPECT_EQ(LoadIdentity(folder)->Pub, replaced->Pub) << c.name;
  }
}

TEST_F(IdentityTest, FailureToMakeTheFolderIsAnError) {
  // A file where the data folder should be fails even for root, unlike a read-only folder.
  ASSERT_TRUE(MakeDirs(root_));
  ASSERT_TRUE(WriteFileAtomic(root_ / "taken", "x"));
  auto r = LoadIdentity(root_ / "taken");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("taken"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace qv::friends
