/*
 * Checks the built-in model catalog and its reader. load_model_catalog must yield the shipped
 * entries in order, along with the tier and disk id maps and the required list, and every listed
 * id must resolve through find_model_entry. The raw catalog text must keep its top-level keys in a
 * fixed order. The lookup helpers must match ids and keys exactly. parse_model_catalog must skip
 * unknown keys and default the optional maps, but return an error naming the fault for missing,
 * repeated or mistyped fields; catalog_text builds the small documents these reader cases vary one
 * field at a time.
 */
#include "dormiq-core/model_manager/catalog/catalog.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace dormiq {
namespace {

using Ids = std::vector<std::string>;

TEST(BuiltinCatalog, HoldsTheShippedModelsAndSets) {
  const ModelCatalog catalog = load_model_catalog();
  EXPECT_EQ(catalog.version, "2026.06.2");
  EXPECT_EQ(catalog.required_models, Ids{"llama3.2:3b"});

  // One row per shipped entry, in catalog order; the runtime is left out because the comparison
  // fills in the same runtime string for every row.
  struct Row {
    std::string id;
    double size, ram, vram;
    bool gpu;
    std::string role;
    Ids tiers;
  };
  const std::vector<Row> rows = {
      {"nomic-embed-text", 0.3, 2.0, 0.0, false, "embed", {"T0", "T1", "T2", "T3", "T4"}},
      {"llama3.2:3b", 2.0, 3.0, 0.0, false, "write", {"T0", "T1"}},
      {"phi3:mini", 2.3, 3.0, 0.0, false, "ideate", {"T0"}},
      {"granite4.1:8b", 5.0, 6.0, 0.0, false, "write", {"T1", "T2", "T3", "T4"}},
      {"gemma4:e4b", 4.0, 5.0, 0.0, false, "ideate", {"T2", "T3", "T4"}},
      {"qwen2.5:7b", 4.7, 6.0, 0.0, false, "improve", {"T2", "T3", "T4"}},
      {"qwen2.5-coder:7b", 4.7, 6.0, 0.0, false, "code", {"T2", "T3", "T4"}},
      {"mistral-nemo:12b", 7.5, 10.0, 0.0, false, "develop", {"T3", "T4"}},
      {"phi4:14b", 9.0, 12.0, 0.0, false, "improve", {"T3", "T4"}},
      {"qwen2.5:32b", 20.0, 24.0, 18.0, true, "judge", {"T3", "T4"}},
      {"granite4.1:30b", 18.0, 22.0, 16.0, true, "judge", {"T3", "T4"}},
  };
  // ASSERT stops the test before the loop below indexes catalog.models past its end when the
  // counts differ.
  ASSERT_EQ(catalog.models.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(catalog.models[i],
              (ModelEntry{rows[i].id, "ollama", rows[i].size, rows[i].ram, rows[i].vram, rows[i].gpu, rows[i].role,
                          rows[i].tiers}));
  }

  // Shared because the T3 warm set and the generous disk set list the same ids in the same order.
  const Ids generous = {"nomic-embed-text", "granite4.1:8b", "qwen2.5:7b",      "gemma4:e4b",
                        "phi4:14b",         "qwen2.5-coder:7b", "mistral-nemo:12b"};
  const IdListMap tier_warm = {
      {"T0", {"nomic-embed-text", "llama3.2:3b"}},
      {"T1", {"nomic-embed-text", "granite4.1:8b"}},
      {"T2", {"nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b"}},
      {"T3", generous},
      {"T4", {"nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "phi4:14b", "qwen2.5-coder:7b",
              "mistral-nemo:12b", "qwen2.5:32b", "granite4.1:30b"}},
  };
  EXPECT_EQ(catalog.tier_warm_sets, tier_warm);
  // T4 is present with an empty list; the lookup test reads it and a lowercased key and gets the
  // same empty result.
  const IdListMap tier_optional = {
      {"T0", {"phi3:mini"}}, {"T1", {"qwen2.5:7b"}}, {"T2", {"phi4:14b"}}, {"T3", {"granite4.1:30b"}}, {"T4", {}}};
  EXPECT_EQ(catalog.tier_optional, tier_optional);
  const IdListMap disk = {
      {"constrained", {"nomic-embed-text", "granite4.1:8b"}},
      {"moderate", {"nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b"}},
      {"generous", generous},
  };
  EXPECT_EQ(catalog.disk_warm_sets, disk);

  // Every listed id names a model, so no set silently loses an entry.
  for (const IdListMap* map : {&catalog.tier_warm_sets, &catalog.tier_optional, &catalog.disk_warm_sets})
    for (const auto& [key, ids] : *map)
      for (const auto& id : ids) EXPECT_NE(find_model_entry(catalog, id), nullptr) << key << " " << id;
}

// Each key is searched from where the previous one was found, so a key placed before its
// predecessor is not found and the ASSERT fails. For example, if the models key came before
// required_models, the search for models would start past it and find nothing.
TEST(BuiltinCatalog, KeepsItsMembersInTheShippedOrder) {
  const std::string_view text = builtin_catalog_text();
  size_t at = 0;
  for (std::string_view key : {"\"version\"", "\"_required_models_note\"", "\"required_models\"", "\"models\"",
                               "\"tier_warm_sets\"", "\"tier_optional\"", "\"disk_warm_sets\""}) {
    const size_t found = text.find(key, at);
    ASSERT_NE(found, std::string_view::npos) << key;
    at = found;
  }
}

// Keys match case-sensitively ('t0' gives nothing) and an unknown key gives an empty list.
// filter_ids_in_catalog keeps exact ids with their repeats, dropping a bare name and a ':latest'
// form. The recommended-model lookups are exact too, skip unknown ids and keep input order.
TEST(CatalogLookups, MatchIdsAndKeysExactly) {
  const ModelCatalog catalog = load_model_catalog();
  EXPECT_EQ(required_catalog_models(catalog), Ids{"llama3.2:3b"});
  EXPECT_EQ(tier_optional_set(catalog, "T4"), Ids{});
  EXPECT_EQ(tier_optional_set(catalog, "t0"), Ids{});
  EXPECT_EQ(tier_warm_set(catalog, "T0"), (Ids{"nomic-embed-text", "llama3.2:3b"}));
  EXPECT_EQ(disk_warm_set(catalog, "huge"), Ids{});
  EXPECT_EQ(filter_ids_in_catalog({"phi3:mini", "phi3", "nomic-embed-text:latest", "phi3:mini"}, catalog),
            (Ids{"phi3:mini", "phi3:mini"}));

  EXPECT_EQ(recommended_model_for_id(catalog, "nomic-embed-text:latest"), std::nullopt);
  EXPECT_EQ(recommended_model_for_id(catalog, "Phi3:mini"), std::nullopt);
  EXPECT_EQ(recommended_model_for_id(catalog, "qwen2.5:32b"), (tavrin::RecommendedModel{"qwen2.5:32b", 20.0, "judge"}));
  const auto models = recommended_models_for_ids(catalog, {"phi3:mini", "nope", "llama3.2:3b"});
  EXPECT_EQ(models, (std::vector<tavrin::RecommendedModel>{{"phi3:mini", 2.3, "ideate"}, {"llama3.2:3b", 2.0, "write"}}));

  // Duplicated required ids stay, ids without an entry go.
  ModelCatalog edited = catalog;
  edited.required_models = {"llama3.2:3b", "missing:1b", "llama3.2:3b"};
  EXPECT_EQ(required_catalog_models(edited), (Ids{"llama3.2:3b", "llama3.2:3b"}));
}

// A minimal complete entry with id "m", which the tier sets in catalog_text refer to.
constexpr std::string_view kEntry =
    R"({"id":"m","runtime":"ollama","download_size_gb":1,"min_ram_gb":2,"min_vram_gb":0,"gpu_required":false,"role_hint":"write","tiers":["T0"]})";

// head goes right after the opening brace, so it must end with a comma, and tail goes after
// tier_optional, so it must start with one. With both empty, no required_models or disk_warm_sets
// appear, so those fall back to their defaults.
std::string catalog_text(std::string_view head, std::string_view entry = kEntry, std::string_view tail = "") {
  return "{" + std::string(head) + R"("version":"v","models":[)" + std::string(entry) +
         R"(],"tier_warm_sets":{"T0":["m"]},"tier_optional":{"T0":[]})" + std::string(tail) + "}";
}

TEST(CatalogReader, SkipsUnknownKeysDefaultsTheOptionalOnesAndRejectsTheRest) {
  {
    auto parsed = parse_model_catalog(catalog_text(R"("_note":"x","extra":{"a":[1]},)"));
    ASSERT_THAT(parsed, IsOk());
    EXPECT_TRUE(parsed->disk_warm_sets.empty());
    EXPECT_TRUE(parsed->required_models.empty());
    EXPECT_EQ(parsed->models.at(0).download_size_gb, 1.0);  // an integer reads as a float
  }
  {
    // A repeated key inside an id map keeps the last list, as a map does.
    auto parsed = parse_model_catalog(catalog_text("", kEntry, R"(,"disk_warm_sets":{"moderate":["a"],"moderate":["m"]})"));
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ(parsed->disk_warm_sets.at("moderate"), Ids{"m"});
  }
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  std::string entry_without_gpu(kEntry);
  // 21 is the length of the removed member including its trailing comma, so the entry stays valid
  // JSON with one field missing.
  entry_without_gpu.replace(entry_without_gpu.find(R"("gpu_required":false,)"), 21, "");
  std::string entry_twice_id(kEntry);
  // Inserting at position 1, right after the brace, gives the entry a second "id" key ahead of its
  // own.
  entry_twice_id.insert(1, R"("id":"x",)");
  // Each error is compared by exact text through ErrorIs, so rewording a reader message breaks
  // these rows.
  const std::vector<Case> cases = {
      {"no tier_optional", R"({"version":"v","models":[],"tier_warm_sets":{}})", "missing field `tier_optional`"},
      {"version twice", catalog_text(R"("version":"w",)"), "duplicate field `version`"},
      {"entry id twice", catalog_text("", entry_twice_id), "duplicate field `id`"},
      {"entry key missing", catalog_text("", entry_without_gpu), "missing field `gpu_required`"},
      {"models not a list", R"({"version":"v","models":"m","tier_warm_sets":{},"tier_optional":{}})",
       "invalid type: string \"m\", expected a sequence"},
      {"entry not an object", catalog_text("", "7"), "invalid type: integer `7`, expected struct ModelEntry"},
      {"top level a list", "[1]", "invalid type: sequence, expected struct ModelCatalog"},
      {"size as text", catalog_text("", R"({"id":"m","runtime":"o","download_size_gb":"1","min_ram_gb":2,"min_vram_gb":0,"gpu_required":false,"role_hint":"w","tiers":[]})"),
       "invalid type: string \"1\", expected f64"},
      {"map of numbers", R"({"version":"v","models":[],"tier_warm_sets":{"T0":[1]},"tier_optional":{}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse_model_catalog(c.text), ErrorIs(c.error));
  }
  // Truncated input must fail; only the failure is checked, not its text.
  EXPECT_FALSE(parse_model_catalog("{\"version\":").has_value());
}

}  // namespace
}  // namespace dormiq
