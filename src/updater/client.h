#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "netx/http.h"
#include "updater/check.h"

namespace qv::updater {

// A GET of base + `path` carrying the program's User-Agent.
netx::Request ServerRequest(const Server& server, std::string path, std::string_view version,
                            std::chrono::milliseconds timeout);

}  // namespace qv::updater
