/*
 * Compares executable paths in a single normalised form. normalize_path folds separators to '\',
 * removes the long-path prefix and lower-cases the text; path_is_within and is_bundle_main_program
 * normalise both of their arguments and then compare prefixes at a separator boundary.
 */
#include "zelt-runtime-manager/path_rules.h"

#include "common/text.h"

namespace zelt::runtime {
namespace {

// One left-to-right pass over the original text, as a plain replace does.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The search resumes after each match in the original text, so replacement text is never
  // searched again.
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
    out.append(text.substr(pos, at - pos)).append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string normalized_folder(std::string_view folder) {
  std::string dir = normalize_path(folder);
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string text = replace_all(tavrin::utf8_lossy(path), "/", "\\");
  // Runs after the folding, so "//?/c:/x" loses its prefix as well; the prefix is removed wherever
  // it occurs, not only at the start.
  text = replace_all(text, "\\\\?\\", "");
  return tavrin::unicode_lower(text);
}

bool path_is_within(std::string_view path, std::string_view folder) {
  const std::string dir = normalized_folder(folder);
  if (dir.empty()) return false;
  const std::string p = normalize_path(path);
  // The separator check keeps "c:\apple\x" from counting as within "c:\app".
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '\\');
}

bool is_bundle_main_program(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string dir = normalized_folder(folder);
  if (dir.empty()) return false;
  const std::string p = normalize_path(path);
  const size_t last = p.rfind('\\');
  // The last separator must sit exactly at the folder's length: "c:\app\main.exe" matches,
  // "c:\app\bin\x.exe" does not.
  return last != std::string::npos && last == dir.size() && p.compare(0, last, dir) == 0;
}

}  // namespace zelt::runtime
