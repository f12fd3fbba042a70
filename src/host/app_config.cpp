/*
 * Parses, prints and orders semantic versions. Parsing peels the text from its right end, build
 * part first, then pre-release, and reads what remains as three numbers; a failure at any step
 * rejects the whole text. Comparison relies on what parsing enforces, namely non-empty identifiers
 * and no leading zeros in numeric ones, so it can rank numbers of any length as text.
 */
#include "host/app_config.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace orv {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers; numeric ones without leading zeros when `numeric_rule` holds.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Catches leading, trailing and doubled dots: for "a." the next start equals the text's
    // length, which gives an empty last part.
    if (part.empty()) {
      return false;
    }
    bool all_digits = true;
    for (char c : part) {
      if (!is_identifier_char(c)) {
        return false;
      }
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    // "0" and "0a" pass, "01" fails; build identifiers are checked without the rule, so "001" is
    // fine there.
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first non-digit without an error, so "12a" is caught only by the end
  // check; a value beyond 64 bits sets the error.
  if (part.empty() || error != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
    return fail("invalid semantic version: " + std::string(text));
  }
  return value;
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) {
    text += "-" + pre_release;
  }
  if (!build.empty()) {
    text += "+" + build;
  }
  return text;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // The build part must go first because it may contain dashes: "1.2.3+b-7" would otherwise be
  // split at the dash inside the build.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) {
      return fail("invalid semantic version: " + std::string(text));
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) {
      return fail("invalid semantic version: " + std::string(text));
    }
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return fail("invalid semantic version: " + std::string(text));
    }
    auto number = ORV_TRY(parse_number(rest.substr(0, dot), text));
    *fields[i] = number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

// Build parts take no part, so versions that differ only there compare equal.
std::strong_ordering compare_semantic_versions(SemanticVersion const& a, SemanticVersion const& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
    return order;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();  // the release ranks above its pre-releases
  }
  auto numeric = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view left = a.pre_release;
  std::string_view right = b.pre_release;
  while (true) {
    if (left.empty() || right.empty()) {
      return !left.empty() <=> !right.empty();  // more identifiers rank higher
    }
    std::string_view l = left.substr(0, left.find('.'));
    std::string_view r = right.substr(0, right.find('.'));
    // The last identifier has no dot after it, so its size plus one exceeds what is left; the
    // minimum keeps remove_prefix within bounds.
    left.remove_prefix(std::min(left.size(), l.size() + 1));
    right.remove_prefix(std::min(right.size(), r.size() + 1));
    bool ln = numeric(l);
    bool rn = numeric(r);
    std::strong_ordering order = std::strong_ordering::equal;
    if (ln && rn) {
      // No leading zeros: the longer number is the larger one.
      order = l.size() != r.size() ? l.size() <=> r.size() : l.compare(r) <=> 0;
    } else if (ln != rn) {
      // A numeric identifier ranks below an alphanumeric one: "1.0.0-2" comes before "1.0.0-a".
      order = ln ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Bytewise, so uppercase letters sort before lowercase ones.
      order = l.compare(r) <=> 0;
    }
    if (order != 0) {
      return order;
    }
  }
}

}  // namespace orv
