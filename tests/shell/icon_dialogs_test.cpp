// The drawn icon and the file dialogs' options and scripted stand-in.
#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/dialogs.hpp"
#include "shell/icon.hpp"

namespace kelvo::shell {
namespace {

// Renders the icon at two sizes and probes single pixels, reads the assembled application context,
// feeds option objects to the dialog reader and works through a queue of scripted answers. The
// pixel probes share one helper that turns a coordinate into four channel values, so a failed
// check names one channel. The option tests parse literal JSON and hand its root to the reader,
// which gives either options or an error.
struct Pixel {
  int r, g, b, a;
};
Pixel at(const std::vector<std::uint8_t>& img, int size, int x, int y) {
  // Rows follow each other without padding, four bytes a pixel: for size 32, pixel (16, 1) starts
  // at byte (1 * 32 + 16) * 4 = 192. The coordinates must lie inside the image.
  const auto* p = &img[(static_cast<std::size_t>(y) * size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Icon, DarkDiscLightRingAndStarTransparentOutside) {
  for (int size : {32, 64}) {
    auto img = draw_icon(size);
    ASSERT_EQ(img.size(), static_cast<std::size_t>(size * size * 4));
    auto corner = at(img, size, 0, 0);
    EXPECT_EQ(corner.a, 0) << size;
    auto centre = at(img, size, size / 2, size / 2);  // the star
    EXPECT_EQ(centre.a, 255);
    EXPECT_EQ(centre.r, 247);
    // Integer division picks the row: 32 * 45 / 1000 gives 1 and 64 * 45 / 1000 gives 2.
    auto ring = at(img, size, size / 2, size * 45 / 1000);  // just inside the top edge
    EXPECT_EQ(ring.a, 255);
    EXPECT_EQ(ring.r, 247);
    // Between the star's arms and the ring: the dark disc.
    auto disc = at(img, size, size * 27 / 100, size * 27 / 100);
    EXPECT_EQ(disc.a, 255) << size;
    EXPECT_EQ(disc.r, 17);
    EXPECT_EQ(disc.g, 16);
    EXPECT_EQ(disc.b, 20);
  }
  // 4096 is 32 * 32 * 4, the byte count of a 32-pixel square.
  EXPECT_EQ(build_app_context(AssetTable())->default_icon.size(), 4096u);
}

TEST(Context, IdentityAndWindowRecord) {
  auto ctx = build_app_context(AssetTable());
  EXPECT_EQ(ctx->identifier, "dev.kelvo.launcher");
  EXPECT_EQ(ctx->version, "0.9.0");
  EXPECT_EQ(ctx->semver.major, 0u);
  EXPECT_EQ(ctx->semver.minor, 9u);
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.width, 1180);
  EXPECT_EQ(ctx->window.min_height, 620);
  EXPECT_FALSE(ctx->window.decorated);
  EXPECT_EQ(ctx->security.asset_scope, (std::vector<std::string>{"skins/**", "instances/**"}));
  EXPECT_EQ(ctx->deep_link_schemes, std::vector<std::string>{"kelvo"});
  EXPECT_EQ(ctx->permissions.size(), 99u);
}

json::Value args_of(const std::string& text) { return json::parse(text)->root(); }

TEST(DialogOptions, AreReadStrictly) {
  auto open = read_dialog_options(
      DialogKind::open, args_of(R"({"options":{"multiple":false,"directory":true,"title":"Pick",
                                  "filters":[{"name":"Packs","extensions":["zip"]}]}})"));
  ASSERT_TRUE(open.has_value()) << open.error().message;
  EXPECT_TRUE(open->directory);
  EXPECT_EQ(open->title, "Pick");
  // Leaving `options` out altogether is accepted.
  EXPECT_TRUE(read_dialog_options(DialogKind::save, args_of("{}")).has_value());
  for (const char* bad : {
           R"({"options":{"multiple":1}})",
           R"({"options":{"title":5}})",
           R"({"options":{"filters":{"name":"x"}}})",
           R"({"options":{"filters":[{"name":"x"}]}})",
           R"({"options":{"filters":[{"name":"x","extensions":[1]}]}})",
           R"({"options":{"filters":[{"name":"x","extensions":[],"more":1}]}})",
           R"({"options":{"typo":true}})",
           R"({"options":[]})",
       })
    EXPECT_FALSE(read_dialog_options(DialogKind::open, args_of(bad)).has_value()) << bad;
  // The member that `open` accepts above is refused for `save`, even when it is false.
  EXPECT_FALSE(read_dialog_options(DialogKind::save, args_of(R"({"options":{"multiple":false}})")).has_value());
}

TEST(ScriptedDialogs, AnswerInOrderThenCancel) {
  // A scripted null is an answer like the others and takes its turn; the fourth call finds the
  // queue empty and gets null as well.
  ScriptedDialogs dialogs({json::Json("/a.zip"), json::Json(nullptr), json::Json::array({"/b", "/c"})});
  DialogOptions none;
  EXPECT_EQ(dialogs.answer(DialogKind::open, none), "/a.zip");
  EXPECT_TRUE(dialogs.answer(DialogKind::save, none).is_null());
  EXPECT_EQ(dialogs.answer(DialogKind::open, none), json::Json::array({"/b", "/c"}));
  EXPECT_TRUE(dialogs.answer(DialogKind::open, none).is_null());
}

}  // namespace
}  // namespace kelvo::shell
