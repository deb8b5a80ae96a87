#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrin {

// A list of text: a JSON array whose elements are all strings. null is refused, never read as an empty list.
[[nodiscard]] Result<std::vector<std::string>> string_list_from_value(const nlohmann::json& value);

}  // namespace tavrin
