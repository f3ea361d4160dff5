#pragma once

#include <string>
#include <string_view>

namespace qv::shell {

// The scheme and host of the window's own start page, reachable only from inside the window's web
// view: the page address it hands out carries the access key, which no other page may read.
inline constexpr char kLoaderScheme[] = "qv-app";
inline constexpr char kLoaderURL[] = "qv-app://app/";

struct LoaderAnswer {
  int status = 200;
  std::string type;
  std::string body;
  bool no_store = false;
};

// The answer of the window's start-page server for `path`: the loader page at "/", the address
// script "/qv-url.js" with `address` (empty while the local server is not known), 404 for the rest.
LoaderAnswer AnswerLoader(std::string_view path, std::string_view address);

// Whether the window shows `uri` itself: its start page (whose addresses begin with `loader`),
// blank frames and pages of the local page's origin (`page` is the local page's address, empty
// while not known). Anything else goes to the browser or nowhere.
bool ShownInWindow(std::string_view uri, std::string_view loader, std::string_view page);

}  // namespace qv::shell
