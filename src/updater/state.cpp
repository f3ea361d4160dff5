#include "updater/state.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/posix.h"

namespace qv::updater {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

fs::path StagingDir(const fs::path& data_dir) { return data_dir / "update"; }

namespace {

template <class T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
    // A field of the wrong type reads as empty rather than failing the whole state.
  }
}

}  // namespace

State LoadState(const fs::path& data_dir) {
  // Only a plain file: whatever else sits under the name reads as no state.
  std::error_code ec;
  fs::path file = StagingDir(data_dir) / "state.json";
  if (!fs::is_regular_file(file, ec)) return {};
  auto text = ReadFile(file);
  if (!text) return {};
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return {};
  State s;
  Read(j, "status", s.Status);
  Read(j, "from", s.From);
  Read(j, "to", s.To);
  Read(j, "notes", s.Notes);
  Read(j, "tries", s.Tries);
  Read(j, "seen", s.Seen);
  Read(j, "skip", s.Skip);
  Read(j, "fails", s.Fails);
  Read(j, "failOf", s.FailOf);
  Read(j, "time", s.Time);
  return s;
}

Status SaveState(const fs::path& data_dir, const State& s) {
  fs::path dir = StagingDir(data_dir);
  if (auto made = MakeDirs(dir); !made) return made;
  ::chmod(dir.c_str(), 0700);
  ordered_json j = ordered_json::object();
  if (!s.Status.empty()) j["status"] = s.Status;
  if (!s.From.empty()) j["from"] = s.From;
  if (!s.To.empty()) j["to"] = s.To;
  if (!s.Notes.empty()) j["notes"] = s.Notes;
  if (s.Tries) j["tries"] = s.Tries;
  if (s.Seen) j["seen"] = true;
  if (!s.Skip.empty()) j["skip"] = s.Skip;
  if (s.Fails) j["fails"] = s.Fails;
  if (!s.FailOf.empty()) j["failOf"] = s.FailOf;
  if (s.Time) j["time"] = s.Time;
  return WriteFileAtomic(dir / "state.json", j.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

bool TestMode() {
  const char* v = std::getenv("QV_UPDATE_TEST");
  return v && std::strcmp(v, "1") == 0;
}

Timings UpdateTimings() {
  using std::chrono::hours;
  using std::chrono::seconds;
  if (TestMode())
    return {seconds(10), seconds(20), seconds(0), seconds(2), seconds(2), seconds(5), seconds(60), false};
  return {hours(3), seconds(120), seconds(180), seconds(30), seconds(5), seconds(60), seconds(60), true};
}

}  // namespace qv::updater
