#include "watcher/log_parser_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::watcher {
namespace {

bool TriggerAt(std::string_view text, size_t pos, std::string_view trigger) {
  return pos + trigger.size() <= text.size() &&
         std::memcmp(text.data() + pos, trigger.data(), trigger.size()) == 0;
}

size_t FindPlain(std::string_view text, size_t from) {
  size_t best = std::string_view::npos;
  for (std::string_view t : kTriggers) best = std::min(best, text.find(t, from));
  return best;
}

}  // namespace

#if defined(__SSE2__)

// Two bytes of each trigger that are rare in the game's chatter, at their offsets in the trigger.
// Sixteen start positions are tested at once for both bytes of every trigger; only the few places
// where both agree are compared in full.
struct Anchor {
  uint8_t first, second;
};
constexpr std::array<Anchor, kTriggers.size()> kAnchors = {{
    {0, 17},   // "G" .. "|"
    {1, 13},   // "S" .. ":"
    {1, 8},    // "P" .. "I"
    {0, 13},   // "T" .. "G"
    {17, 22},  // ":" .. "/"
    {1, 12},   // "G" .. ":"
    {0, 22},   // "N" .. "c"
}};
constexpr size_t kMaxOffset = 22;

size_t FindTrigger(std::string_view text, size_t from) {
  struct Bytes {
    __m128i first[kTriggers.size()], second[kTriggers.size()];
  };
  static const Bytes bytes = [] {
    Bytes b;
    for (size_t i = 0; i < kTriggers.size(); ++i) {
      b.first[i] = _mm_set1_epi8(kTriggers[i][kAnchors[i].first]);
      b.second[i] = _mm_set1_epi8(kTriggers[i][kAnchors[i].second]);
    }
    return b;
  }();
  const char* data = text.data();
  size_t p = from;
  for (; p + 16 + kMaxOffset <= text.size(); p += 16) {
    uint32_t masks[kTriggers.size()];
    uint32_t any = 0;
    for (size_t i = 0; i < kTriggers.size(); ++i) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + kAnchors[i].first));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p + kAnchors[i].second));
      masks[i] = uint32_t(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(a, bytes.first[i]), _mm_cmpeq_epi8(b, bytes.second[i]))));
      any |= masks[i];
    }
    while (any != 0) {
      const int j = __builtin_ctz(any);
      for (size_t i = 0; i < kTriggers.size(); ++i) {
        if (((masks[i] >> j) & 1) != 0 && TriggerAt(text, p + size_t(j), kTriggers[i])) return p + size_t(j);
      }
      any &= any - 1;
    }
  }
  return FindPlain(text, p);
}

#else

size_t FindTrigger(std::string_view text, size_t from) { return FindPlain(text, from); }

#endif

}  // namespace qv::watcher
