// The family rules, and whole convergence runs against the model-server stand-in with their log lines.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "model_convergence/convergence.h"
#include "support/model_server_standin.h"
#include "support/wait.h"

namespace tavrin {
namespace {

using Ids = std::vector<std::string>;

// Expected families are the leading run of letters, lowercased: digits, '-', ':' and bytes outside
// ASCII end the run. So an id opening with a digit gets an empty family, as the empty id does, and
// letters after the tag never count.
TEST(ModelFamily, LeadingLettersOfTheNameLowerCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"llama3.2:3b", "llama"},           {"nomic-embed-text", "nomic"},  {"nomic-embed-text:latest", "nomic"},
      {"qwen2.5-coder:7b", "qwen"},       {"mistral-nemo:12b", "mistral"}, {"MISTRAL-NEMO:12b", "mistral"},
      {"4chan:1b", ""},                   {"", ""},                        {"phi\xc3\xa9x", "phi"},
      {"granite:a-b", "granite"},
  };
  for (const auto& [id, family] : cases) EXPECT_EQ(model_family(id), family) << id;
}

// Rows show the rule by its results: with one family present, 6.0 GB free fits the candidate but
// 5.9 GB does not, and no ids at all still get it. Two ids of the candidate's own family get
// nothing even at 100 GB, two families need nothing, and two ids of one family count as one
// family.
TEST(PickSecondFamilyModel, FirstTableEntryThatFitsTheDiskLessMargin) {
  struct Case {
    Ids ids;
    double free_disk_gb;
    std::optional<std::string> picked;
  };
  const std::vector<Case> cases = {
      {{"llama3.2:3b"}, 6.0, "qwen2.5:1.5b"},
      {{"llama3.2:3b"}, 12.0, "qwen2.5:1.5b"},
      {{"llama3.2:3b"}, 5.9, std::nullopt},
      {{}, 7.0, "qwen2.5:1.5b"},
      {{"qwen2.5:7b", "qwen2.5-coder:7b"}, 100.0, std::nullopt},
      {{"llama3.2:3b", "nomic-embed-text"}, 100.0, std::nullopt},
      {{"llama3.2:3b", "llama3.1:8b"}, 6.5, "qwen2.5:1.5b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids) + " " + std::to_string(c.free_disk_gb));
    EXPECT_EQ(pick_second_family_model(c.ids, c.free_disk_gb), c.picked);
  }
}

// std::getline drops each '\n' and adds no empty element after a final newline, so captured stderr
// becomes exactly the logged lines; a last line without '\n' is still kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every case starts from a fresh app state with a seeded warm_models list, and starts a
// ModelServerStandin listing the comma-separated installed ids only when one is given. It then
// checks three results of converge_models: the stderr lines, warm_models and models_ready.
TEST(ConvergeModels, RunsAgainstTheModelServer) {
  // A 16 GB Windows PC without a GPU: tier T1, the constrained set, llama3.2:3b required first.
  HostCapacity pc;
  pc.os = "windows";
  pc.total_ram_gb = 16.0;
  pc.free_disk_gb = 64.0;
  const std::string pc_warm = R"(["llama3.2:3b", "nomic-embed-text", "granite4.1:8b"])";
  struct Case {
    std::string name;
    std::optional<std::string> installed;  // absent: no server
    // Replaces the host's 64 GB; the log prints it rounded, so 63.5 shows as 64 GB and 5.9 as 6
    // GB.
    double free_disk_gb;
    bool llama_only;  // a recommendation of llama3.2:3b alone instead of the catalog's
    // When set, the page downloader's foreground turn is marked started before the run, and the
    // expected log shows convergence leaving the pulls to the page.
    bool page_downloading;
    Ids lines;
    std::optional<Ids> warm_models;  // absent: the settings stay as they were
  };
  // After a pull the warm models are what the server lists, as it spells them; "earlier" (what a previous run
  // recorded) stays only where the settings are not touched.
  const Ids untouched = {"earlier"};
  const std::vector<Case> cases = {
      {"all installed", "llama3.2:3b,nomic-embed-text:latest,granite4.1:8b", 64.0, false, false,
       {"[tavrin] models: converged (3 installed, tier T1) — nothing to pull"}, std::nullopt},
      {"server down", std::nullopt, 64.0, false, false,
       {"[tavrin] models: host 16 GB RAM / 64 GB free disk / tier T1 → pulling 3 missing: " + pc_warm,
        "[tavrin] models: pull failed (http error: error sending request for url ({url}/api/pull)) — the app still "
        "works with what is installed; convergence retries on next launch"},
       std::nullopt},
      {"warm set pulled", "nomic-embed-text:latest", 63.5, false, false,
       {"[tavrin] models: host 16 GB RAM / 64 GB free disk / tier T1 → pulling 2 missing: "
        R"(["llama3.2:3b", "granite4.1:8b"])",
        R"([tavrin] models: pulled 2 — now 3 installed across 3 families {"granite", "llama", "nomic"})"},
       Ids{"nomic-embed-text:latest", "llama3.2:3b", "granite4.1:8b"}},
      {"only the llama family", "llama3.2:3b", 12.0, true, false,
       {R"([tavrin] models: only one family present (["llama"]) — adding qwen2.5:1.5b so independent review is possible at all)",
        R"([tavrin] models: host 16 GB RAM / 12 GB free disk / tier T0 → pulling 1 missing: ["qwen2.5:1.5b"])",
        R"([tavrin] models: pulled 1 — now 2 installed across 2 families {"llama", "qwen"})"},
       Ids{"llama3.2:3b", "qwen2.5:1.5b"}},
      {"too little disk for a second family", "llama3.2:3b", 5.9, true, false,
       {"[tavrin] models: converged (1 installed, tier T0) — nothing to pull"}, std::nullopt},
      {"still one family after the pull", "", 5.9, true, false,
       {R"([tavrin] models: host 16 GB RAM / 6 GB free disk / tier T0 → pulling 1 missing: ["llama3.2:3b"])",
        R"([tavrin] models: pulled 1 — now 1 installed across 1 family {"llama"})",
        "[tavrin] models: WARNING still only one family — independent review cannot run on this machine until a "
        "second family is present"},
       Ids{"llama3.2:3b"}},
      {"the page is downloading", "", 64.0, false, true,
       {"[tavrin] models: host 16 GB RAM / 64 GB free disk / tier T1 → pulling 3 missing: " + pc_warm,
        "[tavrin] models: the first-run page is downloading models — convergence leaves the pulls to it this launch"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ModelServerStandin> server;
    if (c.installed) server.emplace(*c.installed);
    // With no server the run targets closed_model_server_url, giving the http error line whose
    // '{url}' the loop fills in below.
    const std::string url = server ? server->url() : testing::closed_model_server_url();
    auto state = new_app_state();
    // Seeding warm_models lets the final check tell a run that rewrote the setting from one that
    // left it alone.
    state->settings.write()->warm_models = untouched;
    auto page = dormiq::new_model_downloader();
    if (c.page_downloading) page->turns().foreground_started();
    HostCapacity capacity = pc;
    capacity.free_disk_gb = c.free_disk_gb;
    // capacity is captured by reference, so the probe reports this case's disk figure; an empty
    // recommend leaves the default recommendation in use.
    ConvergenceSources sources{.probe_host_capacity = [&] { return capacity; }, .recommend = {}, .page_downloader = page};
    if (c.llama_only)
      sources.recommend = [](const HostCapacity&) {
        return Recommendation{HardwareTier::T0, {RecommendedModel{"llama3.2:3b", 2.0, "write"}}, {}, 2.0};
      };

    ::testing::internal::CaptureStderr();
    converge_models(url, *state, sources);
    auto lines = lines_of(::testing::internal::GetCapturedStderr());
    Ids expected = c.lines;
    for (auto& line : expected)
      if (auto at = line.find("{url}"); at != std::string::npos) line.replace(at, 5, url);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(state->settings.read()->warm_models, c.warm_models.value_or(untouched));
    // models_ready is expected true exactly when the run wrote warm_models, including the case
    // that ends with the one-family warning.
    EXPECT_EQ(state->settings.read()->models_ready, c.warm_models.has_value());
  }
}

// A pull that succeeds is followed by a model listing the server refuses. The log then reports 0
// installed across 0 families, warm_models becomes empty instead of keeping the seeded list, and
// models_ready is still set.
TEST(ConvergeModels, AFailedListingAfterThePullEmptiesTheWarmModels) {
  // The pull stops before its success line until the test has made the server refuse its model list.
  const nlohmann::json pulls = {{"llama3.2:3b",
                                 {{"pieces", {"{\"status\":\"pulling manifest\"}\n"}},
                                  {"closing", {"{\"status\":\"success\"}\n"}}}}};
  testing::ModelServerStandin server("", pulls);
  server.hold_pulls();
  auto state = new_app_state();
  state->settings.write()->warm_models = {"earlier"};
  HostCapacity capacity;
  capacity.total_ram_gb = 16.0;
  capacity.free_disk_gb = 5.9;  // no room for a second family
  // No page downloader, and recommend fixed at one T0 model: with 5.9 GB free no second family is
  // added and exactly one pull runs.
  ConvergenceSources sources{.probe_host_capacity = [&] { return capacity; },
                             .recommend =
                                 [](const HostCapacity&) {
                                   return Recommendation{
                                       HardwareTier::T0, {RecommendedModel{"llama3.2:3b", 2.0, "write"}}, {}, 2.0};
                                 },
                             .page_downloader = {}};

  ::testing::internal::CaptureStderr();
  // converge_models runs on its own thread because the held pull blocks it. The main thread waits
  // for that one pull before refusing /api/tags, so the refusal hits only the listing that follows
  // the pull.
  std::thread run([&] { converge_models(server.url(), *state, sources); });
  const bool pulling = testing::wait_until([&] { return server.pulls_of("llama3.2:3b") == 1; });
  server.refuse("/api/tags");
  server.release_pulls();
  run.join();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  // The wait result is asserted only after the join and the end of capture, so a failed wait
  // cannot leave the test with the thread still joinable or stderr still captured.
  ASSERT_TRUE(pulling);

  EXPECT_EQ(lines, (Ids{R"([tavrin] models: host 16 GB RAM / 6 GB free disk / tier T0 → pulling 1 missing: ["llama3.2:3b"])",
                        "[tavrin] models: pulled 1 — now 0 installed across 0 families {}",
                        "[tavrin] models: WARNING still only one family — independent review cannot run on this "
                        "machine until a second family is present"}));
  EXPECT_EQ(state->settings.read()->warm_models, Ids{});
  EXPECT_TRUE(state->settings.read()->models_ready);
}

}  // namespace
}  // namespace tavrin
