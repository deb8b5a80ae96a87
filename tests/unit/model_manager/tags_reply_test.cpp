/*
 * Runs list_installed_models against a loopback server that streams a tags list in pieces without
 * a declared length. A list of about 3 MB must be read whole, and one of about 200 MB must be
 * refused, each within 10 s and with under 64 MB of extra resident memory plus sanitizer slack.
 * The test and serve_tag_list share a `released` flag that stops the stream after the call
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "dormiq-core/model_manager/installed_models.h"
#include "support/hostile_files.h"
#include "support/loopback_server.h"
#include "support/matchers.h"

namespace dormiq {
namespace {

using namespace std::chrono_literals;

// A valid "/api/tags" answer of `count` models, sent in pieces without a declared length, as a long list streams.
void serve_tag_list(httplib::Server& server, size_t count, std::atomic<bool>& released) {
  // `released` is captured by reference, so the provider sees the flag each case flips after its
  // call.
  server.Get("/api/tags", [count, &released](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [count, &released, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          // Returning false ends the response, so a refused 200 MB stream stops being produced
          // once the case is over.
          if (released) return false;
          // `sent` lives in the mutable lambda and persists across calls. The first call opens the
          // object, and each call adds up to 1000 entries.
          std::string piece = sent == 0 ? R"({"models":[)" : "";
          for (int i = 0; i < 1000 && sent < count; ++i, ++sent) {
            if (sent > 0) piece += ',';
            piece +=
                R"({"name":"family-)" + std::to_string(sent) + R"(:7b","size":4661224676,"digest":"0123456789abcdef"})";
          }
          // The array and object are closed in the piece holding the last entries. The next call
          // finds the piece empty and finishes the stream.
          if (sent == count && !piece.empty()) piece += "]}";
          if (piece.empty()) {
            sink.done();
            return true;
          }
          // A failed write ends the provider, as when the client has stopped reading.
          return sink.write(piece.data(), piece.size());
        });
  });
}

TEST(InstalledModels, ALongListIsReadAndAHugeOneRefusedWithinTheCallsBound) {
  struct Case {
    const char* name;
    size_t models;  // about 80 bytes each
    bool read;
  } cases[] = {
      {"3 MB list", 40'000, true},
      {"200 MB list", 2'500'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> released = false;
    tavrin::testing::LoopbackServer server;
    serve_tag_list(server.routes(), c.models, released);
    server.start();
    const size_t resident_before = tavrin::testing::resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    auto names = list_installed_models(server.url(""));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_LT(tavrin::testing::resident_bytes(),
              resident_before + 64 * 1024 * 1024 + tavrin::testing::sanitizer_memory_slack());
    if (c.read) {
      ASSERT_THAT(names, IsOk());
      EXPECT_EQ(names->size(), c.models);
    } else {
      EXPECT_THAT(names, ErrorIs("http error: error decoding response body"));
    }
    // Set before the server goes out of scope, so its provider stops writing.
    released = true;
  }
}

}  // namespace
}  // namespace dormiq
