// The parts of a connection that do not depend on its stream.

#include "connection.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <sstream>

namespace qv::qvs::connection {

namespace http = boost::beast::http;

std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code().message();
  } catch (const std::exception& err) {
    return err.what();
  }
  return "unknown";
}

std::string ResponseHead(const HttpAnswer& a, bool keep_alive) {
  http::response<http::empty_body> res{static_cast<http::status>(a.status), 11};
  res.set(http::field::server, "qv-server");
  if (!a.type.empty()) res.set(http::field::content_type, a.type);
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : a.headers) res.set(k, v);
  res.keep_alive(keep_alive);
  // A head request is told the length of the body it does not get.
  if (a.file) {
    res.content_length(uint64_t(a.file->size));
  } else if (a.status != 204 && a.status != 304) {
    res.content_length(a.body.size());
  }
  std::ostringstream text;
  text << res.base();
  return std::move(text).str();
}

}  // namespace qv::qvs::connection
