// The scheduler's node list (GET "/v1/nodes"), any bytes as the body of a 200 answer. The entry found must be
// this node's, and its text must read back as the same entry from a one-element list.

#include <nlohmann/json.hpp>
#include <string>

#include "dormiq-core/mesh/node_status.h"
#include "fuzz_support.h"

namespace {

namespace http = tavrin::http;

class ListServer final : public http::HttpClient {
 public:
  explicit ListServer(std::string body) : body_(std::move(body)) {}
  tavrin::Result<http::Response> send(const http::Request&) const override { return http::Response{200, body_}; }

 private:
  std::string body_;
};

constexpr std::string_view kBase = "http://127.0.0.1:1";
constexpr std::string_view kSelf = "me";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto body = tavrin::fuzz::as_text(data, size);
  const auto status = dormiq::fetch_own_node_status(ListServer(std::string(body)), kBase, kSelf);
  if (!status) return 0;
  FUZZ_CHECK(status->node_id == kSelf, tavrin::fuzz::excerpt(body));
  const std::string text = "[" + dormiq::node_status_to_text(*status) + "]";
  const auto again = dormiq::fetch_own_node_status(ListServer(text), kBase, kSelf);
  FUZZ_CHECK(again.has_value(), tavrin::fuzz::excerpt(text));
  FUZZ_CHECK(*again == *status, tavrin::fuzz::excerpt(text));
  return 0;
}
