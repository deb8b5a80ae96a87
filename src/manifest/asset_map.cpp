#include "manifest/asset_map.h"

#include <brotli/decode.h>

#include "common/log.h"
#include "manifest/embedded_assets.h"

namespace tavrin::manifest {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

AssetMap::AssetMap(std::span<const StoredAsset> entries) {
  for (const StoredAsset& entry : entries) entries_.emplace(std::string(entry.key), entry);
}

AssetMap AssetMap::embedded() { return AssetMap(embedded_asset_entries()); }

std::optional<Asset> AssetMap::get(std::string_view key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const StoredAsset& stored = it->second;

  std::string bytes(stored.size, '\0');
  std::size_t decoded_size = bytes.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(stored.brotli.size(), stored.brotli.data(), &decoded_size,
                                                             reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != stored.size) {
    log_fmt("asset {} does not decode to its stored length", key);
    return std::nullopt;
  }

  Asset asset{.key = it->first, .mime = std::string(stored.mime), .bytes = std::move(bytes), .csp = {}};
  if (stored.mime == "text/html") asset.csp = std::string(kLocalPageCsp);
  return asset;
}

std::optional<Asset> AssetMap::find(std::string_view request_path) const {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string relative = percent_decode(path);
  if (relative.empty()) {
    relative = "index.html";
  } else if (relative.front() == '/') {
    relative.erase(0, 1);
  }

  for (const std::string& candidate :
       {relative, relative + ".html", relative + "/index.html", std::string("index.html")}) {
    if (!entries_.contains("/" + candidate)) continue;
    // A present key that fails to decode ends the lookup: serving another file in its place would hide the fault.
    return get("/" + candidate);
  }
  return std::nullopt;
}

std::vector<std::string> AssetMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, stored] : entries_) out.push_back(key);
  return out;
}

std::optional<Asset> find_asset(std::string_view request_path) {
  static const AssetMap map = AssetMap::embedded();
  return map.find(request_path);
}

}  // namespace tavrin::manifest
