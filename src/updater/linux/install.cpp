#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "updater/stage.h"

extern char** environ;

namespace qv::updater {

qv::Status Install(const std::filesystem::path& installer) {
  // The download is written as plain data; the shell can only run it once it may be executed.
  if (::chmod(installer.c_str(), 0700) != 0) {
    return Fail("start installer: " + installer.string() + ": " + std::string(std::strerror(errno)));
  }
  // Runs the installer silently to its end, then the program from its usual place. The paths go in
  // as the shell's positional arguments, never into its command text.
  std::filesystem::path program = RunningProgram();
  std::string sh = "/bin/sh", c = "-c", script = "\"$1\" /S; exec \"$2\"", name = "qv-install",
              inst = installer.string(), prog = program.string();
  std::vector<char*> argv = {sh.data(),   c.data(),    script.data(), name.data(),
                             inst.data(), prog.data(), nullptr};
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int err = ::posix_spawn(&pid, sh.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Fail("start installer: " + std::string(std::strerror(err)));
  return {};
}

}  // namespace qv::updater
