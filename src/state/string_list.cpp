/*
 * Reads a JSON array of strings; the first non-string element fails the whole read.
 */
#include "state/string_list.h"

#include "state/record_reader.h"

namespace tavrin {

Result<std::vector<std::string>> string_list_from_value(const nlohmann::json& value) {
  return records::list_of(records::read_string)(value);
}

}  // namespace tavrin
