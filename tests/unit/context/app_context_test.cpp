/*
 * Checks the context that generate_context() builds field by field, fetches the page through its
 * asset resolver, and runs the semantic version parser over accepted and refused texts. Both
 * context tests build a context of their own, so no state passes between them. The expected
 * literals repeat values held by the program, so a new version, title or window size has to be
 * changed here too.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(AppContext, CarriesTheIdentityAndTheMainWindowEntry) {
  AppContext context = generate_context();
  EXPECT_EQ(context.config.product_name, "Orvendale");
  EXPECT_EQ(context.config.identifier, "com.drennovar.vimbrelle");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 82, "", ""}));
  EXPECT_EQ(context.package.version.to_string(), "0.1.82");
  EXPECT_EQ(context.package.description, "Orvendale 跨平台 AI 代码工作台");

  // Fatal, because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(context.config.windows.size(), 1u);
  WindowConfig const& main = context.config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_FALSE(main.create);
  EXPECT_EQ(main.title, "Orvendale");
  EXPECT_EQ(main.width, 1180);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 1024);
  EXPECT_EQ(main.min_height, 650);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_TRUE(main.center);
  EXPECT_TRUE(main.transparent);
  EXPECT_TRUE(main.resizable);
  EXPECT_EQ(main.title_bar_style, TitleBarStyle::Overlay);

  EXPECT_EQ(context.default_window_icon.width, 32);
  EXPECT_EQ(context.default_window_icon.height, 32);
  // 32 x 32 pixels at four bytes each make 4096 bytes.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
}

TEST(AppContext, ServesTheBuiltInInterface) {
  auto assets = generate_context().assets;
  // Fatal, so that the calls through this pointer below do not run on null.
  ASSERT_NE(assets, nullptr);
  auto page = assets->find("index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->body.find("Orvendale"), std::string::npos);
  EXPECT_TRUE(page->headers.contains("Content-Security-Policy"));
  EXPECT_EQ(page->headers["X-Content-Type-Options"], "nosniff");
  // An unknown path is answered with the page.
  auto missing = assets->find("assets/missing.js");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->content_type, "text/html");
}

TEST(SemanticVersion, ParsesStrictly) {
  struct Case {
    char const* text;
    bool valid;
    char const* round_trip;
  };
  // A leading zero is refused in the core numbers (01.2.3) and in a numeric pre-release part
  // (1.2.3-01), and so is a bare "-" or "+" with nothing after it. Only the first hyphen
  // separates: in 10.0.0-rc-1 the pre-release text is "rc-1".
  Case const cases[] = {
      {"0.1.82", true, "0.1.82"},
      {"1.2.3-beta.1+build.5", true, "1.2.3-beta.1+build.5"},
      {"10.0.0-rc-1", true, "10.0.0-rc-1"},
      {"1.2", false, ""},
      {"1.2.3.4", false, ""},
      {"01.2.3", false, ""},
      {"1.2.3-", false, ""},
      {"1.2.3-01", false, ""},
      {"1.2.3+", false, ""},
      {"1..3", false, ""},
      {"v1.2.3", false, ""},
      {"", false, ""},
  };
  for (Case const& c : cases) {
    auto version = parse_semantic_version(c.text);
    EXPECT_EQ(version.has_value(), c.valid) << c.text;
    if (version) {
      EXPECT_EQ(version->to_string(), c.round_trip);
    } else {
      EXPECT_EQ(version.error(), std::string("invalid semantic version: ") + c.text);
    }
  }
}

}  // namespace
}  // namespace orv
