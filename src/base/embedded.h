#pragma once

#include <span>
#include <string_view>

namespace qv {

// A read-only file carried inside the program, made at build time by tools/embed.
struct EmbeddedFile {
  std::string_view path;  // relative, with "/" separators
  std::string_view data;
};

using EmbeddedSet = std::span<const EmbeddedFile>;

}  // namespace qv
