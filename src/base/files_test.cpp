#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder in the way: the error names the file and nothing is left behind.
  auto blocked = WriteFileAtomic(dir / "missing" / "b.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("b.json.tmp"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Files from outside the program: none of them may block, crash or fill memory; each is an error that
// names the file.
TEST(ReadFile, RefusesWhatIsNotASmallRegularFile) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("qv-read-" + RandomHex(6));
  ASSERT_TRUE(MakeDirs(dir));
  std::ofstream(dir / "ok.txt") << "hello";
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "loop", dir / "loop");
  // Sparse: a size over the cap without using the disk.
  { std::ofstream(dir / "huge") << "x"; }
  fs::resize_file(dir / "huge", 2048);
  struct Case {
    const char* name;
    const char* why;  // part of the error; empty: reads "hello"
  };
  const Case cases[] = {
      {"ok.txt", ""},
      {"folder", "not a regular file"},
      {"fifo", "not a regular file"},
      {"zero", "not a regular file"},
      {"huge", "larger than 1024 bytes"},
      {"loop", "open "},
      {"missing", "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile(dir / c.name, 1024);
    if (std::string(c.why).empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "hello");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.why), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find((dir / c.name).string()), std::string::npos);
  }
  // The reserve for a parser's padding comes on top of the bytes.
  auto padded = ReadFile(dir / "ok.txt", 5, 64);
  ASSERT_TRUE(padded);
  EXPECT_GE(padded->capacity(), 5u + 64u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
