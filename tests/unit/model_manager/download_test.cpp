// The downloader's record, its JSON form and its line splitting, then whole runs against the model-server stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "dormiq-core/model_manager/download/downloader.h"
#include "dormiq-core/model_manager/installed_models.h"
#include "support/matchers.h"
#include "support/model_server_standin.h"

namespace dormiq {
namespace {

using Ids = std::vector<std::string>;
using tavrin::testing::ModelServerStandin;

// Builds a DownloadProgress positionally: id, status, completed and total bytes, percent, then
// message.
DownloadProgress progress(std::string id, DownloadStatus status, uint64_t completed, uint64_t total, float percent,
                          std::string message) {
  return DownloadProgress{std::move(id), status, completed, total, percent, std::move(message)};
}

// Keys come out in a fixed order and current is null when absent. percent prints as the shortest
// text that reads back as the same float, so 25.0f keeps its '.0' and (float)(100/3.0) prints
// 33.333332. It is not clamped at 100, and infinity becomes null; quotes inside message are
// escaped.
TEST(DownloadStatusJson, FieldsInOrderAndPercentAsShortestFloat) {
  struct Case {
    std::string name;
    DownloadQueueStatus status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, R"({"active":false,"current":null,"completed":[],"failed":[],"queue":[]})"},
      {"a quarter",
       {true, progress("llama3.2:3b", DownloadStatus::downloading, 50, 200, 25.0f, "pulling abc123"), {}, {}, {"llama3.2:3b"}},
       R"({"active":true,"current":{"model_id":"llama3.2:3b","status":"downloading","completed":50,"total":200,"percent":25.0,"message":"pulling abc123"},"completed":[],"failed":[],"queue":["llama3.2:3b"]})"},
      {"a third, cancelled",
       {false, progress("a", DownloadStatus::cancelled, 1, 3, static_cast<float>(1.0 / 3.0 * 100.0), "say \"hi\""),
        {"x"}, {"y"}, {"a", "b"}},
       R"({"active":false,"current":{"model_id":"a","status":"cancelled","completed":1,"total":3,"percent":33.333332,"message":"say \"hi\""},"completed":["x"],"failed":["y"],"queue":["a","b"]})"},
      {"over a hundred",
       {false, progress("a", DownloadStatus::complete, 300, 200, 150.0f, "success"), {}, {}, {}},
       R"({"active":false,"current":{"model_id":"a","status":"complete","completed":300,"total":200,"percent":150.0,"message":"success"},"completed":[],"failed":[],"queue":[]})"},
      {"not finite",
       {false, progress("a", DownloadStatus::failed, 0, 0, std::numeric_limits<float>::infinity(), ""), {}, {}, {}},
       R"({"active":false,"current":{"model_id":"a","status":"failed","completed":0,"total":0,"percent":null,"message":""},"completed":[],"failed":[],"queue":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_status_json(c.status), c.json);
  }
}

// Each kind prefixes its detail with its own fixed text, and cancelled carries no detail.
TEST(DownloadError, DisplayTexts) {
  EXPECT_EQ(DownloadError::cancelled().display(), "download cancelled");
  EXPECT_EQ(DownloadError::pull("status 404 Not Found").display(), "ollama pull failed: status 404 Not Found");
  EXPECT_EQ(DownloadError::http("timed out").display(), "http error: timed out");
}

// feed splits each piece on '\n', carrying a partial line into the next piece, and skips empty
// lines; finish emits an unterminated tail. overlong is one byte past kMaxLine: such a line is
// dropped whole even when it spans pieces or is the tail, while a line of exactly kMaxLine is
// kept.
TEST(LineCarry, LinesSplitAcrossPiecesAreJoined) {
  const std::string overlong(LineCarry::kMaxLine + 1, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Ids lines;
  };
  const std::vector<Case> cases = {
      {"whole lines", {"a\nb\n"}, {"a", "b"}},
      {"empty lines skipped", {"\n\na\n\n"}, {"a"}},
      {"split in two", {"{\"st", "atus\":1}\n"}, {"{\"status\":1}"}},
      {"split in three", {"ab", "cd", "ef\ngh\n"}, {"abcdef", "gh"}},
      {"line feed alone", {"ab", "\n", "c\n"}, {"ab", "c"}},
      {"tail at the end", {"a\nb"}, {"a", "b"}},
      {"overlong line dropped, next kept", {overlong.substr(0, 10), overlong.substr(10), "\nnext\n"}, {"next"}},
      {"overlong tail dropped", {"a\n", overlong}, {"a"}},
      {"overlong line in one piece dropped", {"a\n" + overlong + "\nnext\n"}, {"a", "next"}},
      {"line of the bound in one piece kept", {overlong.substr(1) + "\n"}, {overlong.substr(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh carry per case, since a carry holds the partial line of earlier pieces.
    LineCarry carry;
    Ids seen;
    // Each view is copied into a string at once, so the kept lines do not depend on the buffer the
    // view points into.
    auto keep = [&](std::string_view line) { seen.emplace_back(line); };
    for (const auto& piece : c.pieces) carry.feed(piece, keep);
    carry.finish(keep);
    EXPECT_EQ(seen, c.lines);
  }
}

// An installed name counts for an id when it is the id plus a ':' tag, as
// "nomic-embed-text:latest" shows, but "llama3.2:3b-q4" does not count. Both selections keep input
// order and repeats.
TEST(SelectModels, PrefixRuleOrderAndRepeats) {
  const Ids installed = {"nomic-embed-text:latest", "llama3.2:3b-q4"};
  const Ids ids = {"llama3.2:3b", "nomic-embed-text", "llama3.2:3b", "nomic-embed-text"};
  EXPECT_EQ(select_models_not_installed(ids, installed), (Ids{"llama3.2:3b", "llama3.2:3b"}));
  EXPECT_EQ(select_models_installed(ids, installed), (Ids{"nomic-embed-text", "nomic-embed-text"}));
}

// On a fresh record there is no current, so nothing changes. On a running one only active drops to
// false and current's status becomes cancelled, even over complete; the lists and progress numbers
// stay.
TEST(MarkDownloadCancelled, KeepsEverythingButActiveAndCurrentStatus) {
  ModelDownloader downloader;
  mark_download_cancelled(downloader);
  EXPECT_EQ(downloader.status(), DownloadQueueStatus{});
  const DownloadQueueStatus running{true, progress("b", DownloadStatus::complete, 0, 0, 100.0f, "success"), {"a"},
                                    {}, {"b", "c"}};
  downloader.update([&](DownloadQueueStatus& s) { s = running; });
  mark_download_cancelled(downloader);
  DownloadQueueStatus expected = running;
  expected.active = false;
  expected.current->status = DownloadStatus::cancelled;
  EXPECT_EQ(downloader.status(), expected);
}

// One compact JSON object per stream line; kQuarter reports 50 of 200 bytes, which the record
// shows as 25.0 percent.
std::string line(const nlohmann::json& value) { return value.dump() + "\n"; }
const std::string kQuarter = line({{"status", "pulling abc123"}, {"completed", 50}, {"total", 200}});
const std::string kSuccess = line({{"status", "success"}});

// Whole runs: `ids` against a stand-in holding `installed` and answering pulls by `pulls` (no stand-in at all when
// `installed` is absent). With `observe` the test waits until the record satisfies it mid-run, checks the JSON then
// seen, and cancels when told.
TEST(DownloadModels, RunsAgainstTheModelServer) {
  struct Case {
    std::string name;
    std::optional<std::string> installed;
    nlohmann::json pulls;
    Ids ids;
    std::string result;  // the ids as JSON, or the error's display text
    std::string final_status;
    // An empty observe skips the mid-run check, and the remaining fields then keep their defaults.
    std::function<bool(const DownloadQueueStatus&)> observe = {};
    std::string observed_status = {};
    bool cancel_when_observed = false;
  };
  const std::string down_error = "http error: error sending request for url ({url}/api/pull)";
  // A failure stops the run: the failing id goes to failed with its progress zeroed and the error
  // text as message, and later ids stay queued. A cancel keeps the last progress and leaves the
  // current id in the queue. An error line fails a pull even if success follows, and only a status
  // of exactly "success" ends it well. The last row uses an x-delimited raw string because its
  // text holds ')"'.
  const std::vector<Case> cases = {
      {"all installed: nothing pulled, status untouched", "llama3.2:3b,nomic-embed-text:latest", {},
       {"nomic-embed-text", "llama3.2:3b"}, R"(["nomic-embed-text","llama3.2:3b"])",
       R"({"active":false,"current":null,"completed":[],"failed":[],"queue":[]})"},
      {"first installed, second pulled", "llama3.2:3b", {}, {"llama3.2:3b", "phi3:mini"},
       R"(["llama3.2:3b","phi3:mini"])",
       R"({"active":false,"current":null,"completed":["phi3:mini"],"failed":[],"queue":[]})"},
      {"server down", std::nullopt, {}, {"llama3.2:3b", "phi3:mini"}, down_error,
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"failed","completed":0,"total":0,"percent":0.0,"message":")" +
           down_error + R"("},"completed":[],"failed":["llama3.2:3b"],"queue":["phi3:mini"]})"},
      {"404 on pull", "", {{"llama3.2:3b", {{"status", 404}}}}, {"phi3:mini", "llama3.2:3b", "qwen2.5:7b"},
       "ollama pull failed: status 404 Not Found",
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"failed","completed":0,"total":0,"percent":0.0,"message":"ollama pull failed: status 404 Not Found"},"completed":["phi3:mini"],"failed":["llama3.2:3b"],"queue":["qwen2.5:7b"]})"},
      {"error line in a 200 stream", "",
       {{"llama3.2:3b", {{"pieces", {kQuarter, line({{"error", "max retries exceeded"}}), kSuccess}}}}},
       {"llama3.2:3b"}, "ollama pull failed: max retries exceeded",
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"failed","completed":0,"total":0,"percent":0.0,"message":"ollama pull failed: max retries exceeded"},"completed":[],"failed":["llama3.2:3b"],"queue":[]})"},
      {"stream ends without success", "", {{"llama3.2:3b", {{"pieces", {kQuarter}}}}}, {"llama3.2:3b"},
       "ollama pull failed: the stream ended without a success status",
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"failed","completed":0,"total":0,"percent":0.0,"message":"ollama pull failed: the stream ended without a success status"},"completed":[],"failed":["llama3.2:3b"],"queue":[]})"},
      {"a status that merely contains success", "",
       {{"llama3.2:3b", {{"pieces", {kQuarter, line({{"status", "unsuccessful: disk full"}})}}}}}, {"llama3.2:3b"},
       "ollama pull failed: the stream ended without a success status",
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"failed","completed":0,"total":0,"percent":0.0,"message":"ollama pull failed: the stream ended without a success status"},"completed":[],"failed":["llama3.2:3b"],"queue":[]})"},
      // The bar shows a longer word holding "success" as complete; the exact status then ends the pull well.
      {"success inside a longer word, then the exact word", "",
       {{"llama3.2:3b", {{"pieces", {line({{"status", "verifying success"}}), kSuccess}}, {"delay_ms", 400}}}},
       {"llama3.2:3b"}, R"(["llama3.2:3b"])",
       R"({"active":false,"current":null,"completed":["llama3.2:3b"],"failed":[],"queue":[]})",
       [](const DownloadQueueStatus& s) { return s.current && s.current->message == "verifying success"; },
       R"({"active":true,"current":{"model_id":"llama3.2:3b","status":"complete","completed":0,"total":0,"percent":0.0,"message":"verifying success"},"completed":[],"failed":[],"queue":["llama3.2:3b"]})"},
      // The success line arrives in two pieces; lost halves would leave the pull without a success status.
      {"success line split across pieces", "",
       {{"llama3.2:3b", {{"pieces", {kQuarter + "{\"sta", "tus\":\"success\"}\n"}}, {"delay_ms", 150}}}},
       {"llama3.2:3b"}, R"(["llama3.2:3b"])",
       R"({"active":false,"current":null,"completed":["llama3.2:3b"],"failed":[],"queue":[]})"},
      {"success line unterminated at the end", "",
       {{"llama3.2:3b", {{"pieces", {kQuarter, "{\"status\":\"succ", "ess\"}"}}, {"delay_ms", 100}}}},
       {"llama3.2:3b"}, R"(["llama3.2:3b"])",
       R"({"active":false,"current":null,"completed":["llama3.2:3b"],"failed":[],"queue":[]})"},
      {"progress line split while the stream is slow", "",
       {{"llama3.2:3b",
         {{"pieces", {"{\"status\":\"pulling abc123\",\"comp", "leted\":50,\"total\":200}\n", kSuccess}},
          {"delay_ms", 400}}}},
       {"llama3.2:3b"}, R"(["llama3.2:3b"])",
       R"({"active":false,"current":null,"completed":["llama3.2:3b"],"failed":[],"queue":[]})",
       [](const DownloadQueueStatus& s) { return s.current && s.current->completed == 50; },
       R"({"active":true,"current":{"model_id":"llama3.2:3b","status":"downloading","completed":50,"total":200,"percent":25.0,"message":"pulling abc123"},"completed":[],"failed":[],"queue":["llama3.2:3b"]})"},
      {"percent over 100 kept", "",
       {{"llama3.2:3b",
         {{"pieces", {line({{"status", "pulling abc123"}, {"completed", 300}, {"total", 200}}), kSuccess}},
          {"delay_ms", 400}}}},
       {"llama3.2:3b"}, R"(["llama3.2:3b"])",
       R"({"active":false,"current":null,"completed":["llama3.2:3b"],"failed":[],"queue":[]})",
       [](const DownloadQueueStatus& s) { return s.current && s.current->completed == 300; },
       R"({"active":true,"current":{"model_id":"llama3.2:3b","status":"downloading","completed":300,"total":200,"percent":150.0,"message":"pulling abc123"},"completed":[],"failed":[],"queue":["llama3.2:3b"]})"},
      {"cancel during a slow stream", "",
       {{"llama3.2:3b", {{"pieces", {kQuarter, kQuarter, kQuarter, kQuarter, kSuccess}}, {"delay_ms", 300}}}},
       {"llama3.2:3b", "phi3:mini"}, "download cancelled",
       R"({"active":false,"current":{"model_id":"llama3.2:3b","status":"cancelled","completed":50,"total":200,"percent":25.0,"message":"pulling abc123"},"completed":[],"failed":[],"queue":["llama3.2:3b","phi3:mini"]})",
       [](const DownloadQueueStatus& s) { return s.current && s.current->completed == 50; },
       R"({"active":true,"current":{"model_id":"llama3.2:3b","status":"downloading","completed":50,"total":200,"percent":25.0,"message":"pulling abc123"},"completed":[],"failed":[],"queue":["llama3.2:3b","phi3:mini"]})",
       true},
      {"connection dropped mid-stream", "", {{"llama3.2:3b", {{"pieces", {kQuarter}}, {"drop", true}}}},
       {"llama3.2:3b"}, "http error: error reading response body for url ({url}/api/pull)",
       R"x({"active":false,"current":{"model_id":"llama3.2:3b","status":"failed","completed":0,"total":0,"percent":0.0,"message":"http error: error reading response body for url ({url}/api/pull)"},"completed":[],"failed":["llama3.2:3b"],"queue":[]})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ModelServerStandin> server;
    // The server is built only for cases with an installed list, and each answers pulls as that
    // case's pulls object scripts.
    if (c.installed) server.emplace(*c.installed, c.pulls);
    const std::string url = server ? server->url() : tavrin::testing::closed_model_server_url();
    // Replaces every '{url}' in the text, since the dropped-connection status holds two.
    auto with_url = [&](std::string text) {
      for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}")) text.replace(at, 5, url);
      return text;
    };
    ModelDownloader downloader;
    // Runs on another thread so the test can read the record mid-run. The trailing '/' on the url
    // still yields the single-slash '/api/pull' seen in the expected errors.
    auto run = std::async(std::launch::async, [&] { return download_models(downloader, url + "/", c.ids); });
    if (c.observe) {
      // If this ASSERT returns early, the std::async future's destructor still waits for the run
      // to finish before the next case.
      ASSERT_TRUE(tavrin::testing::wait_until([&] { return c.observe(downloader.status()); }));
      // The status JSON is read while the record is in the observed state; delay_ms spaces the
      // pieces so the check happens between lines.
      EXPECT_EQ(download_status_json(downloader.status()), c.observed_status);
      // Cancelling only after the check makes the final status show the progress at that moment,
      // 50 of 200.
      if (c.cancel_when_observed) request_download_cancel(downloader);
    }
    auto result = run.get();
    // A success is dumped as a JSON array of ids; a failure is compared by its display text.
    EXPECT_EQ(result ? nlohmann::json(*result).dump() : result.error().display(), with_url(c.result));
    EXPECT_EQ(download_status_json(downloader.status()), with_url(c.final_status));
  }
}

// An empty list contacts no server (the url is closed), returns no ids, and leaves both the record
// and the pending cancel request as they were.
TEST(DownloadModels, EmptyListTouchesNothing) {
  ModelDownloader downloader;
  const DownloadQueueStatus before{false, progress("a", DownloadStatus::failed, 0, 0, 0.0f, "x"), {}, {"a"}, {}};
  downloader.update([&](DownloadQueueStatus& s) { s = before; });
  request_download_cancel(downloader);
  EXPECT_THAT(download_models(downloader, tavrin::testing::closed_model_server_url(), {}), ::testing::Optional(Ids{}));
  EXPECT_EQ(downloader.status(), before);
  EXPECT_TRUE(downloader.cancel_requested());
}

// Unlike the empty run, a non-empty run clears the earlier cancel request, so both unscripted
// pulls succeed. The server then lists them in the order they were pulled.
TEST(DownloadModels, CancelBeforeARunIsClearedAndAPulledModelIsListed) {
  ModelServerStandin server("");
  ModelDownloader downloader;
  request_download_cancel(downloader);
  auto result = download_models(downloader, server.url(), {"qwen2.5:1.5b", "phi3:mini"});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (Ids{"qwen2.5:1.5b", "phi3:mini"}));
  EXPECT_THAT(list_installed_models(server.url()), IsOkAndHolds(Ids{"qwen2.5:1.5b", "phi3:mini"}));
}

// A server that goes quiet fails the pull once the stall limit passes; one that keeps sending is left alone however
// long it takes. Here the limit is 2 s instead of 5 minutes.
TEST(PullModel, OnlySilenceLongerThanTheStallLimitEndsAPull) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    nlohmann::json pull;
    bool quiet_after_pieces;
    std::string result;  // "ok" or the error's display text
  };
  const std::vector<Case> cases = {
      {"two lines, then silence", {{"pieces", {kQuarter, kQuarter}}}, true,
       "http error: error reading response body for url ({url}/api/pull)"},
      {"a line every 0.7 s for 3.5 s", {{"pieces", {kQuarter, kQuarter, kQuarter, kQuarter, kQuarter, kSuccess}},
                                        {"delay_ms", 700}},
       false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServerStandin server("", {{"llama3.2:3b", c.pull}});
    if (c.quiet_after_pieces) server.hold_pulls();
    ModelDownloader downloader;
    const auto began = std::chrono::steady_clock::now();
    // pull_model is called directly so PullLimits can shorten the stall to 2 s, with a total limit
    // far beyond any row.
    auto pulled = pull_model(downloader, server.url(), "llama3.2:3b", tavrin::http::default_client(),
                             PullLimits{.total = 3600s, .stall = 2s});
    const auto took = std::chrono::steady_clock::now() - began;
    std::string expected = c.result;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, server.url());
    EXPECT_EQ(pulled ? std::string("ok") : pulled.error().display(), expected);
    // Both rows must end well within 10 s: the first because the stall ends it, the second because
    // it finishes on its own.
    EXPECT_LT(took, 10s);
  }
}

// The exit flag is for the whole process and cannot be lowered again, so this runs in a child of its own.
TEST(PullModelDeathTest, ExitEndsAStalledPullWithinASecond) {
  // Inside the child, code stays 1 unless progress is seen, the run ends within 5 s of begin_exit,
  // and it ends as a cancellation within 1 s. release_pulls lets a pull still blocked finish, so
  // the future's destructor at scope end cannot hang; std::_Exit then reports the code without
  // running exit handlers.
  EXPECT_EXIT(
      {
        int code = 1;
        {
          ModelServerStandin server("", {{"llama3.2:3b", {{"pieces", {kQuarter, kQuarter}}}}});
          server.hold_pulls();
          ModelDownloader downloader;
          auto run = std::async(std::launch::async,
                                [&] { return download_models(downloader, server.url(), {"llama3.2:3b"}); });
          if (tavrin::testing::wait_until([&] {
                // The status is copied on each poll, and the check waits for the first progress
                // line, 50 bytes, so the pull is known to be mid-stream.
                auto s = downloader.status();
                return s.current && s.current->completed == 50;
              })) {
            // Time is measured from just before the exit flag is raised, so took covers only the
            // reaction to it.
            const auto asked = std::chrono::steady_clock::now();
            tavrin::http::begin_exit();
            // The 5 s bound keeps a pull that ignores the flag from hanging the child before the
            // checks.
            if (run.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
              const auto took = std::chrono::steady_clock::now() - asked;
              const auto result = run.get();
              // The exit flag must surface as the cancelled error, not an http error, and within
              // one second.
              if (!result && result.error().display() == "download cancelled" && took <= std::chrono::seconds(1))
                code = 0;
            }
          }
          server.release_pulls();
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dormiq
