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

}  // namespace tavrin::manifest
