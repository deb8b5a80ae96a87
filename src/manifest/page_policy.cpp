#include "manifest/page_policy.h"

#include <charconv>

#include "manifest/origin.h"

namespace tavrin::manifest {
namespace {

bool is_window_origin(const Origin& origin) { return origin == local_app_origin() || origin == engine_ui_origin(); }

}  // namespace

bool bridge_allowed_for_page(std::string_view url, const EngineOwned& engine_owned) {
  const auto origin = origin_of(url);
  if (!origin) return false;
  if (*origin == local_app_origin()) return true;
  return *origin == engine_ui_origin() && engine_owned && engine_owned();
}

bool bridge_allowed_for(std::string_view url) {
  return bridge_allowed_for_page(url, [] { return true; });
}

Navigation navigation_decision(std::string_view url, const EngineOwned& engine_owned) {
  const auto origin = origin_of(url);
  if (!origin) return Navigation::Refuse;
  if (*origin == engine_ui_origin()) return engine_owned && engine_owned() ? Navigation::Allow : Navigation::HandOver;
  if (is_window_origin(*origin)) return Navigation::Allow;
  if (origin->scheme == "http" || origin->scheme == "https") return Navigation::OpenInBrowser;
  return Navigation::Refuse;
}

Navigation navigation_decision(std::string_view url) {
  return navigation_decision(url, [] { return true; });
}

bool navigation_allowed(std::string_view url) { return navigation_decision(url) == Navigation::Allow; }

bool is_engine_url(std::string_view url) {
  const auto origin = origin_of(url);
  return origin && *origin == engine_ui_origin();
}

std::string hand_over_url(int64_t since_ms) {
  return std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/index.html?" + std::string(kHandOverKey) +
         "=" + std::to_string(since_ms);
}

std::string hand_over_return_url(std::string_view leaving_url, int64_t now_ms) {
  const auto path = local_request_path(leaving_url);
  if (path) {
    // Only the exact form hand_over_url writes is taken back, so nothing else a local URL carries comes along.
    const std::string prefix = "/index.html?" + std::string(kHandOverKey) + "=";
    if (path->starts_with(prefix)) {
      const std::string_view since = std::string_view(*path).substr(prefix.size());
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), value);
      if (!since.empty() && ec == std::errc{} && end == since.data() + since.size() && value >= 0 && value <= now_ms)
        return hand_over_url(value);
    }
  }
  return hand_over_url(now_ms);
}

std::optional<std::string> local_request_path(std::string_view request_url) {
  const auto origin = origin_of(request_url);
  if (!origin || *origin != local_app_origin()) return std::nullopt;
  // origin_of accepted "scheme://authority", so the path starts at the first '/', '?' or '#' after it.
  const std::string_view rest = request_url.substr(request_url.find("//") + 2);
  const std::size_t path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos) return std::string("/");
  const std::string_view path = rest.substr(path_start);
  return path.front() == '/' ? std::string(path) : "/" + std::string(path);
}

std::string local_pages_frame_rules() {
  // url-filter is a regular expression, matched case-insensitively unless a rule says otherwise.
  return R"([{"trigger":{"url-filter":"^)" + std::string(kLocalScheme) +
         R"(:","load-context":["child-frame"]},"action":{"type":"block"}}])";
}

}  // namespace tavrin::manifest
