#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/random.h"

namespace qv {
namespace {

TEST(WriteFileAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-files-" + RandomHex(6));
  ASSERT_TRUE(MakeDirs(dir));
  auto file = dir / "a.json";
  ASSERT_TRUE(WriteFileAtomic(file, "first"));
  ASSERT_TRUE(WriteFileAtomic(file, "second"));
  EXPECT_EQ(*ReadFile(file), "second");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder in the way: the error names the file and nothing is left behind.
  auto blocked = WriteFileAtomic(dir / "missing" / "b.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("b.json.tmp"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
