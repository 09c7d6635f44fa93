#include "platform/asset_uri.hpp"

#include <gtest/gtest.h>

namespace platform::asset_uri {
namespace {

TEST(AssetUri, MapsAddressesToFrontEndPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plinva://localhost/index.html", "index.html"},
      {"plinva://localhost/", "index.html"},
      {"plinva://localhost", "index.html"},
      {"plinva://LocalHost/overlay.html?x=1#top", "overlay.html"},
      {"plinva://localhost/assets/app.js", "assets/app.js"},
      {"plinva://localhost//assets/./app.js", "assets/app.js"},
      {"plinva://localhost/assets/../common.css", "common.css"},
      {"plinva://localhost/fonts/Noto%20Sans.woff2", "fonts/Noto Sans.woff2"},
      {"plinva://localhost/docs/", "docs/index.html"},
  };
  for (const auto& [uri, path] : cases) {
    auto result = asset_path(uri);
    ASSERT_TRUE(result.has_value()) << uri << ": " << result.error();
    EXPECT_EQ(*result, path) << uri;
  }
}

TEST(AssetUri, RefusesForeignAndEscapingAddresses) {
  for (const char* uri : {
           "https://localhost/index.html",
           "plinva://example.com/index.html",
           "plinva://localhost.evil/index.html",
           "file:///etc/passwd",
           "plinva://localhost/../secret",
           "plinva://localhost/a/../../secret",
           "plinva://localhost/%2e%2e/secret",
           "plinva://localhost/bad%zzescape",
           "plinva://localhost/trunc%2",
           "plinva://localhost/nul%00.html",
           "plinva://localhost/a%5c..%5csecret",
           "index.html",
       }) {
    EXPECT_FALSE(asset_path(uri).has_value()) << uri;
  }
}

TEST(AssetUri, OnlyTheEmbeddedFrontEndIsLocal) {
  EXPECT_TRUE(is_local_page(page_url("index.html")));
  EXPECT_EQ(page_url("/overlay.html"), "plinva://localhost/overlay.html");
  EXPECT_TRUE(is_local_page("plinva://localhost/agent-log.html?run=1"));
  EXPECT_FALSE(is_local_page("https://plinva.example/index.html"));
  EXPECT_FALSE(is_local_page("plinva://localhost.attacker/index.html"));
  EXPECT_FALSE(is_local_page("about:blank"));
  EXPECT_FALSE(is_local_page(""));
}

TEST(AssetUri, ContentTypesFollowTheExtension) {
  EXPECT_EQ(mime_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("bridge.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("a/b/Style.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("icons/tray.png"), "image/png");
  EXPECT_EQ(mime_type_for("fonts/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("dir.v2/README"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace platform::asset_uri
