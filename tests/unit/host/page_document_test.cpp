/*
 * Checks how app_page_document turns a stored page and its Content-Security-Policy header into one
 * HTML text that carries the policy in a meta element, and when it yields nothing instead. Each
 * test fills an in-memory asset source keyed by bare file name, then asks for a full address with
 * scheme and host. Results are compared as whole strings, so the place of the meta element and its
 * escaping are checked along with the policy.
 */
#include "host/page_document.h"

#include <gtest/gtest.h>

#include <map>

namespace orv {
namespace {

// Pages keyed by the path the view would ask the scheme for, query included.
class FakeAssets final : public AssetSource {
 public:
  // The transparent comparator lets find() take a string_view without building a std::string
  // first.
  std::map<std::string, Asset, std::less<>> pages;

  // The query is cut off before the lookup, so "index.html?thread=7" finds the key "index.html".
  // Without a '?', find() gives npos and substr() keeps the whole path.
  std::optional<Asset> find(std::string_view path) const override {
    auto const found = pages.find(path.substr(0, path.find('?')));
    if (found == pages.end()) {
      return std::nullopt;
    }
    return found->second;
  }
};

// An empty policy leaves the header out altogether instead of storing an empty value.
Asset html_page(std::string body, std::string policy) {
  Asset asset{.content_type = "text/html", .body = std::move(body), .headers = {}};
  if (!policy.empty()) {
    asset.headers["Content-Security-Policy"] = std::move(policy);
  }
  return asset;
}

// Of six directives three survive: frame-ancestors, sandbox and REPORT-URI are dropped, the last
// showing that names match in any case. The meta element comes directly after the head tag because
// a policy given there governs only what follows it. The value sits in double quotes, hence the
// escaped quote, ampersand and angle brackets.
TEST(PageDocument, ThePolicyTravelsInTheHeadWithoutTheDirectivesAMetaCannotHold) {
  FakeAssets assets;
  assets.pages["index.html"] = html_page(
      "<!doctype html><html><head><meta charset=\"UTF-8\"><style nonce=\"n1\">a{}</style></head><body></body></html>",
      "default-src 'self'; frame-ancestors 'none'; script-src 'self' 'nonce-n2'; sandbox; REPORT-URI /r; "
      "img-src a&b\"<c>");
  auto document = app_page_document(assets, "app://localhost/index.html?thread=7");
  ASSERT_TRUE(document);
  EXPECT_EQ(*document,
            "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; "
            "script-src 'self' 'nonce-n2'; img-src a&amp;b&quot;&lt;c&gt;\"><meta charset=\"UTF-8\"><style "
            "nonce=\"n1\">a{}</style></head><body></body></html>");
}

TEST(PageDocument, EverythingElseIsLoadedFromTheSchemeAsBefore) {
  FakeAssets assets;
  // The upper-case tag with an attribute shows that the insertion point is the end of the tag, not
  // a fixed text.
  assets.pages["index.html"] = html_page("<html><HEAD lang=zh><title>t</title></HEAD></html>", "default-src 'self'");
  assets.pages["bare.html"] = html_page("<html><head></head></html>", "");
  // "<header>" starts with the same letters as "<head", so a bare prefix match would take it for
  // the head.
  assets.pages["noHead.html"] = html_page("<html><header>x</header><body></body></html>", "default-src 'self'");
  assets.pages["framing.html"] = html_page("<html><head></head></html>", "frame-ancestors 'none'");
  // This asset has both a policy and a "<head>", so only its content type can be the reason for
  // refusal.
  assets.pages["app.js"] = Asset{.content_type = "text/javascript", .body = "<head>", .headers = {}};
  assets.pages["app.js"].headers["Content-Security-Policy"] = "default-src 'self'";

  EXPECT_EQ(app_page_document(assets, "app://localhost/index.html").value_or(""),
            "<html><HEAD lang=zh><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
            "<title>t</title></HEAD></html>");
  char const* const refused[] = {
      "app://localhost/bare.html",       // no policy to carry
      "app://localhost/noHead.html",     // no head to carry it
      "app://localhost/framing.html",    // nothing a meta could hold
      "app://localhost/app.js",          // not a page
      "app://localhost/missing.html",    //
      "app://localhost@evil.example/index.html",
      "app://other/index.html",
      "http://localhost:1420/index.html",  // the development server
      "index.html",
  };
  for (char const* address : refused) {
    EXPECT_FALSE(app_page_document(assets, address)) << address;
  }
}

}  // namespace
}  // namespace orv
