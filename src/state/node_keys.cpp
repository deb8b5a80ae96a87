/*
 * Converts NodeKeys between JSON and the record. Reading goes through the shared record reader
 * with four required byte-list fields. Writing builds one object through record_json: its
 * nlohmann::json instance gives the sorted value form, and its ordered_json instance gives the
 * text form that append_json appends.
 */
#include "state/node_keys.h"

#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

using namespace records;

Result<NodeKeys> node_keys_from_value(const nlohmann::json& value) {
  // Each key is a list of read_u8 values, so an element such as 256, -1 or 1.5 fails the whole
  // read with the reader's error text.
  static const auto read_bytes = list_of(read_u8);
  static const std::vector<Field<NodeKeys>> kFields = {
      required_field("box_private", &NodeKeys::box_private, read_bytes),
      required_field("box_public", &NodeKeys::box_public, read_bytes),
      required_field("sign_private", &NodeKeys::sign_private, read_bytes),
      required_field("sign_public", &NodeKeys::sign_public, read_bytes),
  };
  return read_record(value, "NodeKeys", kFields);
}

template <class Json>
Json record_json(const NodeKeys& keys) {
  auto bytes = [](const std::vector<std::uint8_t>& key) {
    Json array = Json::array();
    for (std::uint8_t byte : key) array.push_back(byte);
    return array;
  };
  Json out = Json::object();
  out["box_private"] = bytes(keys.box_private);
  out["box_public"] = bytes(keys.box_public);
  out["sign_private"] = bytes(keys.sign_private);
  out["sign_public"] = bytes(keys.sign_public);
  return out;
}

template nlohmann::json record_json<nlohmann::json>(const NodeKeys&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const NodeKeys&);

nlohmann::json node_keys_to_value(const NodeKeys& keys) { return record_json<nlohmann::json>(keys); }

void node_keys_to_text(const NodeKeys& keys, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(keys));
}

}  // namespace tavrin
