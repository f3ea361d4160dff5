#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qv {

// A failure as a value: a short English message. Wrapping keeps the cause's text after a prefix.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// "maps: " + cause.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error{std::string(prefix) + ": " + cause.message});
}

}  // namespace qv
