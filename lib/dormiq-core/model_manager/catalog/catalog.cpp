/*
 * Parses and queries the model catalog. parse_model_catalog runs the JSON parser with a
 * RepeatedKeyWatch callback and rejects the text if a known key repeats. It then reads the record
 * through field tables. load_model_catalog applies this to the built-in text and aborts on
 * failure. The lookup helpers work on the resulting ModelCatalog: id maps by tier or disk class,
 * and linear searches of the models by id.
 */
#include "dormiq-core/model_manager/catalog/catalog.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "state/record_reader.h"

namespace dormiq {

using tavrin::Result;
using namespace tavrin::records;

namespace {

// The root and entry keys checked for repeats. They match the field tables in parse_model_catalog
// and read_model_entry and must be kept in step with them.
constexpr std::string_view kCatalogKeys[] = {"version",       "models",         "tier_warm_sets",
                                             "tier_optional", "disk_warm_sets", "required_models"};
constexpr std::string_view kEntryKeys[] = {"id",          "runtime",      "download_size_gb", "min_ram_gb",
                                           "min_vram_gb", "gpu_required", "role_hint",        "tiers"};

// catalog is the root object, models the array under its models key, and entry an object in that
// array. Everything else is other, and its keys are not checked.
enum class Frame { catalog, models, entry, other };

// The parser keeps the last of a repeated key, so repeats of the records' own keys are caught while parsing.
// Repeats inside the id maps, and of keys the records do not know, are let through as the reader ignores them.
class RepeatedKeyWatch {
 public:
  // Returning true keeps every value, so the watch only observes the parse.
  bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        // The first object opened is the root; an object is an entry only when its parent frame is
        // the models array.
        if (stack_.empty()) {
          push(Frame::catalog);
        } else if (stack_.back().kind == Frame::models) {
          push(Frame::entry);
        } else {
          push(Frame::other);
        }
        break;
      case Event::array_start:
        // Only an array opened right after the root's models key becomes the models frame, e.g.
        // {"models":[{...}]}; an array under tiers or in a set map is other.
        push(!stack_.empty() && stack_.back().kind == Frame::catalog && stack_.back().last_key == "models"
                 ? Frame::models
                 : Frame::other);
        break;
      case Event::object_end:
      case Event::array_end:
        if (!stack_.empty()) stack_.pop_back();
        break;
      case Event::key:
        // On a key event the parsed value is the key text. It becomes last_key even when it is not
        // checked, so the array test above can see models.
        if (!stack_.empty()) note_key(stack_.back(), parsed.get<std::string>());
        break;
      case Event::value:
        break;
    }
    return true;
  }

  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  struct Level {
    Frame kind;
    std::string last_key;
    std::vector<std::string> seen;
  };

  void push(Frame kind) { stack_.push_back({kind, {}, {}}); }

  void note_key(Level& level, const std::string& key) {
    level.last_key = key;
    auto listed = [&](auto& keys) {
      for (std::string_view k : keys)
        if (k == key) return true;
      return false;
    };
    const bool known = (level.kind == Frame::catalog && listed(kCatalogKeys)) ||
                       (level.kind == Frame::entry && listed(kEntryKeys));
    // Keys outside the lists, or inside other frames, are neither checked nor recorded.
    if (!known) return;
    // Only the first repeat is reported: an entry with "id" twice gives "duplicate field `id`",
    // and later repeats leave that message unchanged.
    for (const auto& s : level.seen)
      if (s == key && !repeated_) repeated_ = "duplicate field `" + key + "`";
    level.seen.push_back(key);
  }

  std::vector<Level> stack_;
  std::optional<std::string> repeated_;
};

Result<IdListMap> read_id_map(const Json& value) {
  if (!value.is_object()) return tavrin::error(invalid_type(value, "a map"));
  IdListMap map;
  const auto read_ids = list_of(read_string);
  // A non-object, or any value that is not a list of strings, ends the read with that element's
  // error.
  for (auto it = value.begin(); it != value.end(); ++it) map[it.key()] = TRY(read_ids(it.value()));
  return map;
}

Result<ModelEntry> read_model_entry(const Json& value) {
  static const std::vector<Field<ModelEntry>> kFields = {
      required_field("id", &ModelEntry::id, read_string),
      required_field("runtime", &ModelEntry::runtime, read_string),
      required_field("download_size_gb", &ModelEntry::download_size_gb, read_f64),
      required_field("min_ram_gb", &ModelEntry::min_ram_gb, read_f64),
      required_field("min_vram_gb", &ModelEntry::min_vram_gb, read_f64),
      required_field("gpu_required", &ModelEntry::gpu_required, read_bool),
      required_field("role_hint", &ModelEntry::role_hint, read_string),
      required_field("tiers", &ModelEntry::tiers, list_of(read_string)),
  };
  // Only the keyed form: the catalog is a text of objects.
  if (!value.is_object()) return tavrin::error(invalid_type(value, "struct ModelEntry"));
  return read_record(value, "ModelEntry", kFields);
}

std::vector<std::string> list_under(const IdListMap& map, std::string_view key) {
  // A missing key gives an empty list; a found list is returned as a copy.
  auto it = map.find(std::string(key));
  return it == map.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace

Result<ModelCatalog> parse_model_catalog(std::string_view text) {
  RepeatedKeyWatch watch;
  Json value;
  try {
    value = Json::parse(text, [&watch](int, Json::parse_event_t event, Json& parsed) {
      return watch.on_event(event, parsed);
    });
  } catch (const Json::exception& e) {
    // A syntax error comes back as the parser's own message.
    return tavrin::error(e.what());
  }
  // Checked before the shape of the record, so a repeated key is reported even when other fields
  // are also wrong.
  if (watch.repeated()) return tavrin::error(*watch.repeated());
  // disk_warm_sets and required_models may be left out and then start empty; the other four have
  // no default.
  static const std::vector<Field<ModelCatalog>> kFields = {
      required_field("version", &ModelCatalog::version, read_string),
      required_field("models", &ModelCatalog::models, list_of(read_model_entry)),
      required_field("tier_warm_sets", &ModelCatalog::tier_warm_sets, read_id_map),
      required_field("tier_optional", &ModelCatalog::tier_optional, read_id_map),
      defaulted_field("disk_warm_sets", &ModelCatalog::disk_warm_sets, read_id_map, [] { return IdListMap{}; }),
      defaulted_field("required_models", &ModelCatalog::required_models, list_of(read_string),
                      [] { return std::vector<std::string>{}; }),
  };
  if (!value.is_object()) return tavrin::error(invalid_type(value, "struct ModelCatalog"));
  return read_record(value, "ModelCatalog", kFields);
}

ModelCatalog load_model_catalog() {
  auto catalog = parse_model_catalog(builtin_catalog_text());
  if (!catalog) {
    tavrin::log_line("embedded model catalog JSON: " + catalog.error());
    // The text is compiled in, so no caller can recover; the log line carries the reason before
    // the process stops.
    std::abort();
  }
  return std::move(*catalog);
}

std::vector<std::string> filter_ids_in_catalog(const std::vector<std::string>& ids, const ModelCatalog& catalog) {
  std::vector<std::string> out;
  // Keeps the input order and any duplicates, dropping only ids with no entry in models.
  for (const auto& id : ids)
    if (find_model_entry(catalog, id)) out.push_back(id);
  return out;
}

std::vector<std::string> required_catalog_models(const ModelCatalog& catalog) {
  return filter_ids_in_catalog(catalog.required_models, catalog);
}

std::vector<std::string> tier_warm_set(const ModelCatalog& catalog, std::string_view tier) {
  return list_under(catalog.tier_warm_sets, tier);
}

std::vector<std::string> tier_optional_set(const ModelCatalog& catalog, std::string_view tier) {
  return list_under(catalog.tier_optional, tier);
}

std::vector<std::string> disk_warm_set(const ModelCatalog& catalog, std::string_view disk_class) {
  return list_under(catalog.disk_warm_sets, disk_class);
}

const ModelEntry* find_model_entry(const ModelCatalog& catalog, std::string_view id) {
  // Returns the first entry with this id. The pointer stays valid only while the catalog and its
  // models vector are unchanged.
  for (const auto& entry : catalog.models)
    if (entry.id == id) return &entry;
  return nullptr;
}

std::optional<tavrin::RecommendedModel> recommended_model_for_id(const ModelCatalog& catalog, std::string_view id) {
  const ModelEntry* entry = find_model_entry(catalog, id);
  if (!entry) return std::nullopt;
  // Only the id, download size and role hint are carried over from the entry.
  return tavrin::RecommendedModel{entry->id, entry->download_size_gb, entry->role_hint};
}

std::vector<tavrin::RecommendedModel> recommended_models_for_ids(const ModelCatalog& catalog,
                                                                 const std::vector<std::string>& ids) {
  std::vector<tavrin::RecommendedModel> out;
  // Unknown ids are skipped, so the result can be shorter than ids.
  for (const auto& id : ids)
    if (auto model = recommended_model_for_id(catalog, id)) out.push_back(std::move(*model));
  return out;
}

}  // namespace dormiq
