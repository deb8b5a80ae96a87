#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrin {

// Errors are texts: many of them are shown to the user verbatim, so they pass through unchanged.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace tavrin

// Returns the error of a Result early; evaluates to the value otherwise (GCC statement expression).
#define TRY(expr)                                                                 \
  __extension__({                                                                 \
    auto&& tavrin_try_result_ = (expr);                                           \
    if (!tavrin_try_result_) return std::unexpected(std::move(tavrin_try_result_).error()); \
    std::move(tavrin_try_result_).value();                                        \
  })

// Same, for Result<void>.
#define TRY_STATUS(expr)                                                          \
  do {                                                                            \
    auto&& tavrin_try_status_ = (expr);                                           \
    if (!tavrin_try_status_) return std::unexpected(std::move(tavrin_try_status_).error()); \
  } while (false)
