// The error value that every module returns instead of throwing.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lumora {

// An error as a value: a text that callers may show or wrap.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace lumora
