/*
 * Runs Setup and Show against the real desktop and the current user's registry, and is skipped
 * unless DISPLAY is set. It checks the icon file and the registered values, then accepts a
 * notification by either route, since Show reports success for a balloon as well as a toast.
 */
#include "shell/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/random.h"
#include "shell/windows/toast.h"
#include "sys/windows/win.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

TEST(Notifier, RegistersTheSenderAndShowsByToastOrBalloon) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no desktop";
  fs::path dir = fs::temp_directory_path() / ("qv-notify-" + RandomHex(6));
  fs::create_directories(dir);
  Notifier n;
  ASSERT_TRUE(n.Setup(dir, "\x89PNG icon", [] {}));
  EXPECT_EQ(ReadFile(dir / "notify-icon.png").value_or(""), "\x89PNG icon");
  const std::wstring key = L"Software\\Classes\\AppUserModelId\\Quarry Vane";
  EXPECT_EQ(sys::win::ReadString(HKEY_CURRENT_USER, key, L"DisplayName"), "Quarry Vane");
  EXPECT_EQ(sys::win::ReadString(HKEY_CURRENT_USER, key, L"IconBackgroundColor"), "FF121619");
  EXPECT_EQ(sys::win::ReadString(HKEY_CURRENT_USER, key, L"IconUri"), (dir / "notify-icon.png").string());
  auto shown = n.Show("Quest completed", "Debut & <more>");
  EXPECT_TRUE(shown) << shown.error().message;
  // With an error code, a file still in use cannot make the cleanup throw.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qv::shell
