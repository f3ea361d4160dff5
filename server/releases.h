#pragma once

// Published releases: the answers to "/api/update" and "/download/<file>" from a releases folder, and
// the release tool that makes the signing key and signs a folder's manifest.

#include <filesystem>
#include <optional>
#include <string_view>

#include "routes.h"

namespace qv::qvs {

// The answer for an update route, or none when `path` is not one.
std::optional<HttpAnswer> ReleaseAnswer(const std::filesystem::path& releases, std::string_view path);

// True for a name the program would accept in a manifest: no folder, drive or stream part, ".exe" at the end.
bool ReleaseFileName(std::string_view name);

// `qv-server release ...` with the arguments after "release"; returns the exit code.
int ReleaseMain(int argc, const char* const* argv);
extern const char kReleaseUsage[];

}  // namespace qv::qvs
