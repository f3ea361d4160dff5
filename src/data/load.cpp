/*
 * Fetches the files of one mode and parses them into a fresh DB that callers receive as const.
 * Everything is fetched before anything is parsed. The maps are parsed first and the tasks last,
 * since parseTasks needs the filled maps and the trader names.
 */
#include "data/load.h"

#include <array>

#include "data/parse.h"

namespace qv::data {

Result<std::shared_ptr<const DB>> Load(std::stop_token stop, const Fetcher& fetcher, std::string_view mode,
                                       std::chrono::milliseconds max_age) {
  return Load([&](std::string_view name) { return fetcher.Get(stop, name, max_age); }, mode);
}

Result<std::shared_ptr<const DB>> Load(const GetFile& get, std::string_view mode) {
  const std::string m = mode == "pve" ? "pve" : "regular";
  const std::array<std::string, 7> names = {m + "/maps",    m + "/maps_en",    m + "/tasks", m + "/tasks_en",
                                            m + "/traders", m + "/traders_en", "tdmaps.json"};
  std::array<Fetched, 7> files;
  // Indexes 0, 2 and 6 are required. Any other failed fetch leaves an empty Fetched, which its
  // reader turns into an empty table.
  for (size_t i = 0; i < names.size(); ++i) {
    auto got = get(names[i]);
    if (got) {
      files[i] = std::move(*got);
    } else if (i == 0 || i == 2 || i == 6) {
      return std::unexpected(got.error());
    }
  }
  auto db = std::make_shared<DB>();
  db->Mode = m;
  db->Loaded = Clock::now();
  // Read here because files[0] is cleared below.
  db->Source = files[0].source;
  if (auto ok = parseMaps(*db, files[0].bytes, loadTr(files[1].bytes)); !ok)
    return std::unexpected(ok.error());
  // The big files are done with; let their memory go before the next parse.
  files[0] = {};
  if (auto ok = parseProjections(*db, files[6].bytes); !ok) return std::unexpected(ok.error());
  auto traders = parseTraders(files[4].bytes, loadTr(files[5].bytes));
  if (auto ok = parseTasks(*db, files[2].bytes, loadTr(files[3].bytes), traders); !ok) {
    return std::unexpected(ok.error());
  }
  return std::shared_ptr<const DB>(std::move(db));
}

}  // namespace qv::data
