#include "manifest/page_policy.h"

#include "manifest/origin.h"

namespace tavrin::manifest {
namespace {

bool is_window_origin(const Origin& origin) { return origin == local_app_origin() || origin == engine_ui_origin(); }

}  // namespace

bool bridge_allowed_for(std::string_view url) {
  const auto origin = origin_of(url);
  return origin && is_window_origin(*origin);
}

Navigation navigation_decision(std::string_view url) {
  const auto origin = origin_of(url);
  if (!origin) return Navigation::Refuse;
  if (is_window_origin(*origin)) return Navigation::Allow;
  if (origin->scheme == "http" || origin->scheme == "https") return Navigation::OpenInBrowser;
  return Navigation::Refuse;
}

bool navigation_allowed(std::string_view url) { return navigation_decision(url) == Navigation::Allow; }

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
