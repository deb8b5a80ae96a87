// The model server's streamed "/api/pull" body: any bytes, as NDJSON progress lines. The first input byte sets
// the size of the pieces the body arrives in; the rest is the body. The pull must end the same whether the body
// arrives whole or in pieces, no line longer than the bound may get through, and the status record the page
// reads must stay JSON that carries the server's message.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dormiq-core/model_manager/download/downloader.h"
#include "fuzz_support.h"

namespace {

namespace http = tavrin::http;

// A model server that answers 200 and streams the body in pieces of a fixed size.
class StreamingServer final : public http::HttpClient {
 public:
  StreamingServer(std::string_view body, size_t piece) : body_(body), piece_(piece) {}
  tavrin::Result<http::Response> send(const http::Request& request) const override {
    http::Response response{200, {}, false};
    if (!request.stream) return response;
    if (request.stream->on_status(200) == http::Flow::Stop) return http::Response{200, {}, true};
    for (size_t at = 0; at < body_.size(); at += piece_) {
      if (request.stream->on_chunk(body_.substr(at, piece_)) == http::Flow::Stop) {
        response.stopped = true;
        break;
      }
    }
    return response;
  }

 private:
  std::string_view body_;
  size_t piece_;
};

struct Outcome {
  dormiq::DownloadResult<void> result;
  dormiq::DownloadQueueStatus status;
};

Outcome pull(std::string_view body, size_t piece) {
  auto downloader = dormiq::new_model_downloader();
  const StreamingServer server(body, piece);
  auto result = dormiq::pull_model(*downloader, "http://127.0.0.1:1", "m:1", server);
  return {std::move(result), downloader->status()};
}

std::vector<std::string> lines_of(std::string_view body, size_t piece) {
  std::vector<std::string> lines;
  dormiq::LineCarry carry;
  auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (size_t at = 0; at < body.size(); at += piece) carry.feed(body.substr(at, piece), keep);
  carry.finish(keep);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::fuzz::ByteReader in(data, size);
  const size_t piece = 1 + in.take<uint8_t>() % 64;
  const std::string_view body = in.rest();
  const size_t whole = std::max<size_t>(body.size(), 1);

  const auto lines = lines_of(body, whole);
  FUZZ_CHECK(lines == lines_of(body, piece), tavrin::fuzz::excerpt(body));
  for (const auto& line : lines) {
    FUZZ_CHECK(!line.empty() && line.size() <= dormiq::LineCarry::kMaxLine && line.find('\n') == std::string::npos,
               tavrin::fuzz::excerpt(line));
  }

  const Outcome at_once = pull(body, whole);
  const Outcome in_pieces = pull(body, piece);
  FUZZ_CHECK(at_once.result == in_pieces.result && at_once.status == in_pieces.status, tavrin::fuzz::excerpt(body));
  FUZZ_CHECK(at_once.status.current.has_value(), tavrin::fuzz::excerpt(body));

  const std::string status_text = dormiq::download_status_json(at_once.status);
  const auto status = nlohmann::json::parse(status_text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(status.is_object() && status.contains("current") && status["current"].is_object(),
             tavrin::fuzz::excerpt(status_text));
  FUZZ_CHECK(status["current"].value("message", std::string("-")) == at_once.status.current->message,
             tavrin::fuzz::excerpt(status_text));
  return 0;
}
