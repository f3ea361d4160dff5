#pragma once

// Game-like log text for the log benchmarks: mostly the chatter of a running game, with the lines the
// parser looks for scattered through it at the rate a long session shows them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::bench {

inline std::string ClockStamp(int64_t ms) {
  int64_t s = ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-05-01 %d:%02d:%02d.%03d", int(s / 3600 % 24), int(s / 60 % 60),
                int(s % 60), int(ms % 1000));
  return buf;
}

// Writes about `bytes` of application log to `path`.
inline void WriteApplicationLog(const std::filesystem::path& path, uint64_t bytes) {
  static const char* kChatter[] = {
      "Loaded bundle assets/content/items/equipment/backpack_tri_zip/item_equipment_backpack_tri_zip.bundle",
      "ResourceKey: 5c0e746986f7741453628fe5 loaded in 0.0123 s",
      "Network: ping 43 ms, loss 0.0 %, rtt 44",
      "BackEnd: Request /client/game/profile/items/moving completed in 112 ms",
      "Memory: allocated 8123 MB, reserved 9321 MB, mono 1422 MB",
      "AI: bot spawn wave 3 zone ZoneDormitory count 2",
      "Physics: simulation step budget exceeded by 0.4 ms",
      "Audio: reverb zone changed to Indoor_Small",
      "LocationLoaded:12.5 real:13.1 diff:0.6",
      "application|Player spawn point selected: 17",
  };
  static const char* kEvents[] = {
      "Session mode: Regular",
      "SelectProfile ProfileId:663a1f2e9b8c7d6e5f4a3b2c AccountId:8172635",
      "TRACE-NetworkGameCreate profileStatus: 'Status: Busy, RaidMode: Online, Location: bigmap, Sid: x'",
      "scene preset path:maps/customs_preset.bundle rcid:customs.ScenesPreset.asset",
      "GameStarted:1234.5 real:1712.0 diff:478.5",
      "PrepareSelectedProfileLocally ProfileId:663a1f2e9b8c7d6e5f4a3b2c AccountId:8172635",
      "Network game matching cancelled",
  };
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  uint64_t written = 0, rng = 12345;
  int64_t ms = 9 * 3600 * 1000;
  for (uint64_t line = 0; written < bytes; ++line) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    ms += int64_t(rng >> 60);
    chunk += ClockStamp(ms);
    chunk += "|0.14.9.1.30473|";
    chunk += (rng >> 40) % 5 == 0 ? "Debug" : "Info";
    chunk += "|application|";
    // About one line in two thousand is one the parser acts on.
    chunk += line % 2000 == 1999 ? kEvents[(line / 2000) % 7] : kChatter[(rng >> 33) % 10];
    chunk += '\n';
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      written += chunk.size();
      chunk.clear();
    }
  }
  out << chunk;
}

}  // namespace qv::bench
