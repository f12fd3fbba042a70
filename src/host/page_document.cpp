/*
 * Produces the HTML of an app page with its policy carried inside the document instead of in a
 * response header. app_page_document checks the address, looks up the asset, reduces the header
 * with meta_policy, finds the place after the head tag and inserts the escaped result there. A
 * check that fails along the way yields nullopt, so no document is returned without a policy
 * element.
 */
#include "host/page_document.h"

#include <array>

#include "host/page_policy.h"
#include "support/text.h"

namespace orv {
namespace {

// Directives that a policy delivered in a <meta> element may not hold.
constexpr std::array<std::string_view, 4> kHeaderOnlyDirectives = {"frame-ancestors", "report-uri", "report-to",
                                                                   "sandbox"};

// Rebuilds the policy from the directives that may stay: "default-src 'self'; sandbox;" becomes
// "default-src 'self'".
std::string meta_policy(std::string_view header) {
  std::string policy;
  while (!header.empty()) {
    auto const end = header.find(';');
    std::string_view const directive = trim_ascii_whitespace(header.substr(0, end));
    // At npos the whole rest is consumed; end + 1 would wrap to 0, remove nothing and loop
    // forever.
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    // A directive without a value has no whitespace, so substr takes it whole.
    std::string_view const name = directive.substr(0, directive.find_first_of(" \t\n\f\r"));
    bool header_only = false;
    for (std::string_view const excluded : kHeaderOnlyDirectives) {
      header_only = header_only || equals_ignore_ascii_case(name, excluded);
    }
    if (directive.empty() || header_only) {
      continue;
    }
    if (!policy.empty()) {
      policy += "; ";
    }
    policy += directive;
  }
  return policy;
}

// The result goes between double quotes, so single quotes, as in 'self', can stay as they are.
std::string attribute_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char const c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Just after the page's "<head>" start tag (any case, attributes allowed); npos when it has none.
std::size_t after_head_start_tag(std::string_view page) {
  for (std::size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at + 1)) {
    std::string_view const rest = page.substr(at + 1);
    // Five characters are needed: the name and the one after it, which shows whether the name ends
    // there.
    if (rest.size() < 5 || !equals_ignore_ascii_case(rest.substr(0, 4), "head")) {
      continue;
    }
    char const next = rest[4];
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') {
      continue;  // "<header>" and the like
    }
    auto const close = page.find('>', at);
    return close == std::string_view::npos ? std::string_view::npos : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> app_page_document(AssetSource const& assets, std::string_view address) {
  std::string const prefix = std::string(kAppPageOrigin) + "/";
  if (!address.starts_with(prefix) || !is_app_page(address)) {
    return std::nullopt;
  }
  auto asset = assets.find(address.substr(prefix.size()));
  if (!asset || !asset->content_type.starts_with("text/html")) {
    return std::nullopt;
  }
  auto const header = asset->headers.find("Content-Security-Policy");
  if (header == asset->headers.end()) {
    return std::nullopt;
  }
  std::string const policy = meta_policy(header->second);
  std::size_t const insert_at = after_head_start_tag(asset->body);
  if (policy.empty() || insert_at == std::string_view::npos) {
    return std::nullopt;
  }
  // insert_at is an offset, not a pointer, so it still fits after the body has moved.
  std::string document = std::move(asset->body);
  document.insert(insert_at, "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escaped(policy) +
                                 "\">");
  return document;
}

}  // namespace orv
