// A stand-in for the program in switch-over tests. Copies of this file get a trailer
// "\nQVPROBE <version> <mode>\n" appended, so each copy is its own version with its own bytes:
//   good  marks itself healthy, cleans up and ends;
//   exit  ends at once with code 3;
//   hang  never reports healthy.
// Every start is noted in QV_PROBE_DATA/runs.txt.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/posix.h"
#include "shared/manifest.h"
#include "sys/instance.h"
#include "sys/process.h"
#include "updater/switch.h"

namespace {

void Note(const std::filesystem::path& data, const std::string& line) {
  int fd = ::open((data / "runs.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::updater;
  const char* data_env = std::getenv("QV_PROBE_DATA");
  if (!data_env) return 2;
  std::filesystem::path data = data_env;
  auto self = qv::ReadFile(qv::sys::SelfExe());
  if (!self) return 2;
  size_t at = self->rfind("\nQVPROBE ");
  if (at == std::string::npos) return 2;
  std::istringstream trailer(self->substr(at + 9));
  std::string version, mode;
  trailer >> version >> mode;
  qv::log::Open(data / "log.txt");
  std::vector<std::string> args = qv::sys::ProgramArgs(argc, argv);
  Note(data, "start " + version);
  if (Guard(data, version, args)) {
    Note(data, "guarded " + version);
    return 0;
  }
  auto key = qv::shared::PublicKey(std::getenv("QV_PROBE_KEY") ? std::getenv("QV_PROBE_KEY") : "");
  int wait_ms = std::getenv("QV_PROBE_WAIT") ? std::atoi(std::getenv("QV_PROBE_WAIT")) : 60000;
  if (SwitchAtStart(data, version, args, {}, key, std::chrono::milliseconds(wait_ms))) {
    Note(data, "handed " + version);
    return 0;
  }
  if (mode == "exit") return 3;
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  MarkHealthy(data, version);
  Cleanup(data, version, key);
  Note(data, "healthy " + version);
  return 0;
}
