// The embedded asset table: lookup, fallback to the document, decompression
// failures and content types.
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell_kit.hpp"

namespace kelvo::shell {
namespace {

// Checks how `AssetTable` turns a request path into a stored file, its key and its MIME type. The
// fixture collects entries in `files` and builds `table` from them; tests then call `get`, which
// has no fallback, or `serve`, which tries other keys and finally the document. The MIME helpers
// are tested on their own. The last test leaves the fixture aside and reads the table embedded in
// the program.
class AssetTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files.add("/index.html", "<!doctype html><div id=\"root\"></div>");
    files.add("/assets/index-abc.js", "export const x = 1;");
    files.add("/assets/index-abc.css", "body{}");
    files.add("/fonts/Minecraft.otf", std::string(11424, 'F'));
    files.add("/kelvo-launcher-icon.svg", std::string(283, 's'));
    files.add("/about.html", "about page");
    files.add("/docs/index.html", "docs index");
    // The text is stored as it stands, so the key exists but its content cannot be decoded. That
    // is a different case from an absent key.
    files.add("/broken.txt", "not brotli at all", std::nullopt, /*raw=*/true);
    // The text has 12 bytes but the entry records 5, so decompression yields more than the table
    // promises.
    files.add("/short.txt", "twelve bytes", /*original_size=*/5);
    table = AssetTable(files.entries);
  }
  testkit::Files files;
  AssetTable table;
};

TEST_F(AssetTableTest, RequestPathsResolveByTheLookupAndFallbackRules) {
  struct Case {
    std::string request, key;
  };
  // `/docs` matches neither `/docs` nor `/docs.html`, so it ends at `/docs/index.html`. A path
  // that matches nothing, such as the wrongly cased font, still succeeds and gets the document.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/about", "/about.html"},              // path + ".html"
      {"/docs", "/docs/index.html"},          // path + "/index.html"
      {"/docs/", "/docs/index.html"},         // one trailing slash dropped
      {"/library/instances", "/index.html"},  // a page name: the document
      {"/fonts/minecraft.otf", "/index.html"},  // keys are case-sensitive
      {"/fonts/Minecraft%2Eotf", "/fonts/Minecraft.otf"},  // escapes decoded
      {"/kelvo-launcher-icon.svg", "/kelvo-launcher-icon.svg"},
  };
  for (const auto& c : cases) {
    auto served = table.serve(c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
}

TEST_F(AssetTableTest, ServedFilesCarryTheirContentAndType) {
  auto svg = table.serve("/kelvo-launcher-icon.svg");
  ASSERT_TRUE(svg.has_value());
  EXPECT_EQ(svg->body.size(), 283u);
  EXPECT_EQ(svg->mime, "image/svg+xml");
  auto font = table.serve("/fonts/Minecraft.otf");
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->body, std::string(11424, 'F'));
  EXPECT_EQ(font->mime, "font/otf");
  EXPECT_EQ(table.serve("/assets/index-abc.js")->mime, "text/javascript");
}

TEST_F(AssetTableTest, EntriesThatDoNotDecompressAreNotFound) {
  EXPECT_FALSE(table.get("/broken.txt").has_value());
  // An entry that is found but cannot be decoded ends the request. It does not fall back to the
  // document as an unknown path does.
  EXPECT_FALSE(table.serve("/broken.txt").has_value());
  // A stream longer than the recorded size is refused, not cut.
  EXPECT_FALSE(table.get("/short.txt").has_value());
  // The rest of the table is unaffected.
  EXPECT_TRUE(table.get("/index.html").has_value());
  EXPECT_FALSE(table.get("/absent").has_value());
}

TEST(MimeTypes, ByExtensionCaseInsensitively) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Only a dot in the last path segment starts an extension: in `/dir.v1/file` the dot belongs to
  // the folder, so the default type applies.
  const Case cases[] = {
      {"/index.html", "text/html"},   {"/a/b.js", "text/javascript"}, {"/m.mjs", "text/javascript"},
      {"/s.CSS", "text/css"},         {"/i.svg", "image/svg+xml"},    {"/f.otf", "font/otf"},
      {"/OFL.txt", "text/plain"},     {"/p.png", "image/png"},        {"/w.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"}, {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
  // The charset is added to the text type here, while the image type passes through unchanged.
  EXPECT_EQ(content_type_header("text/javascript"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_header("image/png"), "image/png");
}

TEST(EmbeddedTable, EveryEntryDecompressesToItsRecordedSize) {
  AssetTable table(embedded_asset_entries());
  ASSERT_FALSE(table.empty());
  for (const auto& e : embedded_asset_entries()) {
    auto body = table.get(e.path);
    ASSERT_TRUE(body.has_value()) << e.path;
    EXPECT_EQ(body->size(), e.original_size) << e.path;
  }
  auto index = table.get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<div id=\"root\""), std::string::npos);
  // Without a built UI there is no module script to follow, so only the checks above apply.
  if (!embedded_ui_built()) return;
  // The document starts the UI with one module script of the table.
  auto at = index->find("type=\"module\"");
  ASSERT_NE(at, std::string::npos);
  // `src` may stand before `type` in the tag, so the search starts up to 200 characters earlier.
  // The condition keeps the unsigned subtraction from wrapping: with `at` at 150 the search starts
  // at 0.
  auto src = index->find("src=\"/assets/", at > 200 ? at - 200 : 0);
  ASSERT_NE(src, std::string::npos);
  auto end = index->find('"', src + 5);
  // `src="` is 5 characters long. With `src` at 100 and the closing quote at 125, the key is the
  // 20 characters from 105, such as `/assets/index-abc.js`.
  std::string key = index->substr(src + 5, end - src - 5);
  auto script = table.serve(key);
  ASSERT_TRUE(script.has_value()) << key;
  // A value alone proves little, since `serve` answers an unknown path with the document. The
  // equal key shows that the script itself was found.
  EXPECT_EQ(script->key, key);
  EXPECT_EQ(script->mime, "text/javascript");
  EXPECT_EQ(index->find("nonce"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::shell
