// Feeds arbitrary bytes to the game log parser two ways, line by line and as one run of text, and
// checks that both give the same events. Any crash, sanitizer report or disagreement is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/log_parser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t lf = text.find('\n', start);
    lines.emplace_back(text.substr(start, lf == std::string_view::npos ? lf : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }

  // Line by line, in batches of varying size, so that blocks stay open across calls.
  qv::watcher::Parser by_line;
  std::vector<qv::watcher::Event> a;
  for (size_t i = 0; i < lines.size();) {
    size_t n = 1 + (lines[i].size() % 3);
    n = std::min(n, lines.size() - i);
    auto got = by_line.Feed(std::span<const std::string>(lines.data() + i, n));
    a.insert(a.end(), got.begin(), got.end());
    i += n;
  }
  auto rest = by_line.Flush();
  a.insert(a.end(), rest.begin(), rest.end());

  qv::watcher::Parser whole;
  auto b = whole.FeedText(text);
  rest = whole.Flush();
  b.insert(b.end(), rest.begin(), rest.end());

  if (a != b || by_line.InRaid() != whole.InRaid()) std::abort();
  return 0;
}
