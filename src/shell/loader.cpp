#include "shell/loader.h"

#include <nlohmann/json.hpp>

#include "base/embedded.h"

namespace qv::embedded {
EmbeddedSet LoaderFiles();
}

namespace qv::shell {

LoaderAnswer AnswerLoader(std::string_view path, std::string_view address) {
  if (path == "/" || path == "/index.html") {
    for (const auto& f : embedded::LoaderFiles()) {
      if (f.path == "index.html") return {200, "text/html; charset=utf-8", std::string(f.data), true};
    }
  }
  if (path == "/qv-url.js") {
    // The text may hold anything a URL may; as a JSON string it cannot end the statement early.
    std::string body =
        "window.QV_URL=" +
        nlohmann::json(std::string(address)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        ";";
    return {200, "application/javascript", std::move(body), true};
  }
  return {404, "text/plain; charset=utf-8", "404 page not found", false};
}

bool ShownInWindow(std::string_view uri, std::string_view loader, std::string_view page) {
  if (uri.starts_with(loader) || uri.starts_with("about:")) return true;
  // The local page's origin: scheme, host and port, up to the path's first "/".
  size_t scheme = page.find("://");
  size_t path = page.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (page.empty() || path == std::string_view::npos) return false;
  return uri.starts_with(page.substr(0, path + 1));
}

}  // namespace qv::shell
