/*
 * Builds the log line for a download the window refused, cutting a data: address down to its
 * scheme and media type so the file it carries never reaches the log.
 */
#include "webview/download_refusal.h"

#include <fmt/format.h>

#include "common/text.h"

namespace tavrin::webview {
namespace {

std::string_view without_payload(std::string_view address) {
  if (ascii_lower(address.substr(0, 5)) != "data:") return address;
  const size_t comma = address.find(',');
  // For example, "data:text/plain,abc" gives "data:text/plain,", and a data: address with no comma
  // keeps only "data:".
  return comma == std::string_view::npos ? address.substr(0, 5) : address.substr(0, comma + 1);
}

}  // namespace

std::string download_not_saved_line(std::string_view page, std::string_view address, std::string_view type) {
  const std::string_view shown = without_payload(address);
  // The ellipsis appears only when part of the address was cut.
  return fmt::format("{} asked for {}{}, which answered with a download ({}); not saved, the page stays", page, shown,
                     shown.size() < address.size() ? "…" : "", type.empty() ? "no type" : type);
}

}  // namespace tavrin::webview
