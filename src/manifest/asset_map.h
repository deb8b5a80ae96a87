#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::manifest {

// The content security policy of every HTML page served at the local app origin. Script and style come only from
// the origin's own files, so a string that reaches the page's markup can never run.
inline constexpr std::string_view kLocalPageCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One file as the build stored it: brotli-compressed, with its type decided from its name at build time.
struct StoredAsset {
  std::string_view key;                   // absolute path, "/index.html"
  std::string_view mime;                  // "text/html"
  std::span<const unsigned char> brotli;  // the compressed bytes
  std::size_t size = 0;                   // length once decompressed
};

// What the asset service answers with.
struct Asset {
  std::string key;
  std::string mime;
  std::string bytes;               // decompressed
  std::optional<std::string> csp;  // the Content-Security-Policy header, on HTML only

  bool operator==(const Asset&) const = default;
};

// Read-only map over stored entries; the entries' bytes must outlive it (the embedded ones are static).
class AssetMap {
 public:
  AssetMap() = default;
  explicit AssetMap(std::span<const StoredAsset> entries);
  // The files of dist/, compressed into the program at build time.
  [[nodiscard]] static AssetMap embedded();

  // Exact key, decompressed anew on every call. Nothing when the key is absent or its bytes do not decode to the
  // stored length (logged: that is a broken build, not a missing file).
  [[nodiscard]] std::optional<Asset> get(std::string_view key) const;

  // Answers a request path of the local app origin: one trailing "/" dropped, percent-decoded, then tried as is,
  // with ".html", with "/index.html", and at last as "index.html" ("/" is "index.html"). A query or fragment is cut
  // off first. Nothing only when the map has no "/index.html".
  [[nodiscard]] std::optional<Asset> find(std::string_view request_path) const;

  [[nodiscard]] std::vector<std::string> keys() const;

 private:
  std::map<std::string, StoredAsset, std::less<>> entries_;
};

// AssetMap::embedded().find(path), over a map built once.
[[nodiscard]] std::optional<Asset> find_asset(std::string_view request_path);

}  // namespace tavrin::manifest
