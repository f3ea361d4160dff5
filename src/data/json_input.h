#pragma once
// simdjson On-Demand over the service's files, with the small readers every parser here shares.
// Readers throw simdjson_error on a value of the wrong kind; each parser turns that into an Error.

#include <simdjson.h>

#include <string>
#include <vector>

#include "data/model.h"

namespace qv::data::json_input {

namespace od = simdjson::ondemand;

// Parses in place when the bytes already carry simdjson's padding, else from a padded copy.
class Document {
 public:
  explicit Document(const std::string& bytes) {
    if (bytes.capacity() >= bytes.size() + simdjson::SIMDJSON_PADDING) {
      doc_ = parser_.iterate(bytes.data(), bytes.size(), bytes.capacity());
    } else {
      copy_ = simdjson::padded_string(bytes);
      doc_ = parser_.iterate(copy_);
    }
  }
  od::document& doc() { return doc_; }

 private:
  od::parser parser_;
  simdjson::padded_string copy_;
  od::document doc_;
};

// Gives the string room for simdjson's padding so `Document` can parse it in place.
inline void Pad(std::string& s) { s.reserve(s.size() + simdjson::SIMDJSON_PADDING); }

// A null leaves the target as it was, as for an absent key.
inline bool Null(od::value& v) { return v.is_null().value(); }

inline void Read(od::value v, std::string& out) {
  if (!Null(v)) out = std::string(v.get_string().value());
}
inline void Read(od::value v, double& out) {
  if (!Null(v)) out = v.get_double().value();
}
inline void Read(od::value v, int64_t& out) {
  if (!Null(v)) out = v.get_int64().value();
}
inline void Read(od::value v, bool& out) {
  if (!Null(v)) out = v.get_bool().value();
}
inline void Read(od::value v, Vec3& out) {
  if (Null(v)) return;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key().value();
    if (key == "x")
      Read(field.value(), out.X);
    else if (key == "y")
      Read(field.value(), out.Y);
    else if (key == "z")
      Read(field.value(), out.Z);
  }
}
template <class T>
void Read(od::value v, std::vector<T>& out) {
  if (Null(v)) return;
  out.clear();
  for (auto item : v.get_array()) {
    T x{};
    Read(item.value(), x);
    out.push_back(std::move(x));
  }
}

// The value's JSON text: objects and arrays whole, scalars as their token.
inline std::string_view RawJson(od::value v) {
  switch (v.type().value()) {
    case od::json_type::object:
      return v.get_object().value().raw_json().value();
    case od::json_type::array:
      return v.get_array().value().raw_json().value();
    default: {
      std::string_view t = v.raw_json_token();
      return t.substr(0, t.find_last_not_of(" \t\r\n") + 1);
    }
  }
}

}  // namespace qv::data::json_input
