#include "host/app_config.h"

#include <charconv>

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
    auto number = parse_number(rest.substr(0, dot), text);
    if (!number) {
      return fail(number.error());
    }
    *fields[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

}  // namespace orv
