#include "manifest/asset_map.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tavrin::manifest {
namespace {

namespace fs = std::filesystem;

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// Owns the compressed bytes a test map points into.
class StoredFiles {
 public:
  struct File {
    std::string key;
    std::string mime;
    std::string bytes;
  };

  explicit StoredFiles(std::vector<File> files) {
    for (File& file : files) {
      compressed_.push_back(brotli(file.bytes));
      sizes_.push_back(file.bytes.size());
    }
    files_ = std::move(files);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::string& data = compressed_[i];
      entries_.push_back({.key = files_[i].key,
                          .mime = files_[i].mime,
                          .brotli = {reinterpret_cast<const unsigned char*>(data.data()), data.size()},
                          .size = sizes_[i]});
    }
  }

  std::vector<StoredAsset>& entries() { return entries_; }
  std::string& compressed(std::size_t i) { return compressed_[i]; }
  AssetMap map() const { return AssetMap(entries_); }

 private:
  std::vector<File> files_;
  std::vector<std::string> compressed_;
  std::vector<std::size_t> sizes_;
  std::vector<StoredAsset> entries_;
};

class AssetMapPaths : public ::testing::Test {
 protected:
  StoredFiles files_{{
      {"/index.html", "text/html", "<!doctype html><p>start</p>"},
      {"/app.js", "text/javascript", "console.log(1);"},
      {"/docs.html", "text/html", "<p>docs</p>"},
      {"/guide/index.html", "text/html", "<p>guide</p>"},
      {"/a b.txt", "text/plain", "spaced"},
      {"/empty.txt", "text/plain", ""},
  }};
  AssetMap map_ = files_.map();
};

TEST_F(AssetMapPaths, RequestPathsFollowTheLookupOrder) {
  struct Case {
    std::string request;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/guide/index.html", "/guide/index.html"},
      {"/empty.txt", "/empty.txt"},
      // Every other path of the origin is the start page.
      {"/anything", "/index.html"},
      {"/deep/missing/picture.png", "/index.html"},
      {"/APP.JS", "/index.html"},
      {"/app.js//", "/index.html"},  // only one trailing slash is dropped
      {"//", "/index.html"},
      {"/../app.js", "/index.html"},  // keys match whole; nothing is resolved against a folder
      {"/guide/../app.js", "/index.html"},
      // Percent-decoding happens after the slash is dropped; a broken escape stays as written.
      {"/%61pp.js", "/app.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/app.js%2F", "/index.html"},
      {"/%zz", "/index.html"},
      {"/app.js%", "/index.html"},
      // Query and fragment are not part of the path.
      {"/app.js?v=2", "/app.js"},
      {"/app.js#top", "/app.js"},
      {"/docs?x=/guide", "/docs.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + c.request + "\"");
    const auto asset = map_.find(c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->key, c.key);
  }
}

TEST_F(AssetMapPaths, AssetCarriesItsBytesTypeAndPolicy) {
  const auto page = map_.find("/docs");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(
      *page,
      (Asset{.key = "/docs.html", .mime = "text/html", .bytes = "<p>docs</p>", .csp = std::string(kLocalPageCsp)}));

  const auto script = map_.get("/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(*script, (Asset{.key = "/app.js", .mime = "text/javascript", .bytes = "console.log(1);", .csp = {}}));

  EXPECT_EQ(map_.get("/docs"), std::nullopt);  // get() is the exact key only
  EXPECT_EQ(map_.get("app.js"), std::nullopt);
}

TEST(AssetMap, WithoutAStartPageAMissingPathFindsNothing) {
  StoredFiles files({{"/app.js", "text/javascript", "x"}});
  const AssetMap map = files.map();
  EXPECT_EQ(map.find("/"), std::nullopt);
  EXPECT_EQ(map.find("/missing"), std::nullopt);
  EXPECT_TRUE(map.find("/app.js").has_value());
  EXPECT_EQ(AssetMap().find("/"), std::nullopt);
}

TEST(AssetMap, BrokenStoredBytesAreNotServedNorReplaced) {
  StoredFiles files({
      {"/index.html", "text/html", "<p>start</p>"},
      {"/truncated.js", "text/javascript", std::string(4000, 'a') + "tail"},
      {"/longer.js", "text/javascript", "abc"},
      {"/shorter.js", "text/javascript", "abcdef"},
  });
  auto& entries = files.entries();
  std::ranges::sort(entries, {}, &StoredAsset::key);  // index.html, longer.js, shorter.js, truncated.js
  entries[3].brotli = entries[3].brotli.first(entries[3].brotli.size() / 2);
  entries[1].size = 2;   // decodes to more than recorded
  entries[2].size = 10;  // decodes to less than recorded
  const AssetMap map(entries);

  for (const std::string path : {"/truncated.js", "/longer.js", "/shorter.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(map.get(path), std::nullopt);
    // A broken file must not turn into the start page, which would hide the fault.
    EXPECT_EQ(map.find(path), std::nullopt);
  }
  EXPECT_TRUE(map.find("/").has_value());
}

// The map the build produced from dist/.
class EmbeddedAssets : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Regular files of dist/ by key, hidden ones left out as the build tool does.
  static std::map<std::string, fs::path> dist_files() {
    std::map<std::string, fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(TAVRIN_DIST_DIR)) {
      const fs::path relative = fs::relative(entry.path(), TAVRIN_DIST_DIR);
      if (relative.string().starts_with('.') || !entry.is_regular_file()) continue;
      out.emplace("/" + relative.generic_string(), entry.path());
    }
    return out;
  }

  AssetMap map_ = AssetMap::embedded();
};

TEST_F(EmbeddedAssets, EveryDistFileRoundTripsWithItsType) {
  const auto files = dist_files();
  ASSERT_TRUE(files.contains("/index.html"));
  std::vector<std::string> keys;
  for (const auto& [key, path] : files) keys.push_back(key);
  EXPECT_EQ(map_.keys(), keys);

  const std::map<std::string, std::string> mime_by_extension = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}};
  for (const auto& [key, path] : files) {
    SCOPED_TRACE(key);
    const auto asset = find_asset(key);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->key, key);
    EXPECT_EQ(asset->bytes, read(path));
    ASSERT_TRUE(mime_by_extension.contains(path.extension().string()));
    EXPECT_EQ(asset->mime, mime_by_extension.at(path.extension().string()));
    EXPECT_EQ(asset->csp.has_value(), asset->mime == "text/html");
  }
}

TEST_F(EmbeddedAssets, EveryPathOfTheOriginServesTheStartPage) {
  const std::string page = read(fs::path(TAVRIN_DIST_DIR) / "index.html");
  for (const std::string path : {"/", "/index.html", "index.html", "/index.html/", "/anything", "/a/b/c"}) {
    SCOPED_TRACE(path);
    const auto asset = find_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, page);
    EXPECT_EQ(asset->mime, "text/html");
    EXPECT_EQ(asset->csp, std::string(kLocalPageCsp));
  }
}

TEST(LocalPagePolicy, AllowsNoInlineCodeNoEvalAndNoOtherOrigin) {
  const std::string policy(kLocalPageCsp);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  for (const std::string loosening :
       {"unsafe-inline", "unsafe-eval", "unsafe-hashes", "*", "http:", "https:", "data:", "blob:"}) {
    SCOPED_TRACE(loosening);
    EXPECT_EQ(policy.find(loosening), std::string::npos);
  }
}

// The policy blocks inline code silently, so a page that relied on it would just stop working.
TEST_F(EmbeddedAssets, PagesUseOnlyWhatThePolicyAllows) {
  for (const auto& [key, path] : dist_files()) {
    if (path.extension() != ".html") continue;
    SCOPED_TRACE(key);
    const std::string html = read(path);
    const std::regex inline_script(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
    EXPECT_FALSE(std::regex_search(html, inline_script));
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(<style|\sstyle=|\son[a-z]+=)", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(javascript:)", std::regex::icase)));

    // Every referenced file is an asset of its own, not the start page served in its place.
    const std::regex reference(R"re(\b(?:src|href)="([^"]*)")re", std::regex::icase);
    int references = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      SCOPED_TRACE(target);
      ++references;
      ASSERT_TRUE(target.starts_with('/') && !target.starts_with("//"));
      const auto asset = find_asset(target);
      ASSERT_TRUE(asset.has_value());
      EXPECT_EQ(asset->key, target);
    }
    EXPECT_GT(references, 0);
  }
}

}  // namespace
}  // namespace tavrin::manifest
