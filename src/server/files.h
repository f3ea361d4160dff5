#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/embedded.h"

namespace qv::server {

// A file's bytes and whatever keeps them alive (nothing for files carried in the program), or, for
// a file on disk, its path, so it is sent in pieces rather than read whole.
struct FileBytes {
  std::string_view data;
  std::shared_ptr<const void> owner;
  std::filesystem::path path;
  // A validator that changes whenever the bytes do, quoted as the ETag header carries it.
  std::string etag;
};

// A set of files the server hands out: carried inside the program, or a folder on disk for
// working on the page without rebuilding.
class FileSet {
 public:
  virtual ~FileSet() = default;
  // The file at a relative path with "/" separators; none for missing files, folders and any path
  // that would leave the set.
  virtual std::optional<FileBytes> Open(std::string_view rel) const = 0;

  static std::unique_ptr<FileSet> Embedded(EmbeddedSet files);
  static std::unique_ptr<FileSet> Folder(std::filesystem::path root);
};

// Whether an If-None-Match header names this ETag (weak or strong, or "*").
bool EtagMatches(std::string_view if_none_match, std::string_view etag);

// The content type for a file name, by its extension.
std::string ContentType(std::string_view name);

// Whether a name may reach the file system: no NUL and no other control byte, which the system
// would cut the name at or which no real file name holds.
bool SafeName(std::string_view name);

// A clean relative path: a safe name with no empty, "." or ".." segments and no backslashes;
// none otherwise.
std::optional<std::string> CleanRelative(std::string_view rel);

}  // namespace qv::server
