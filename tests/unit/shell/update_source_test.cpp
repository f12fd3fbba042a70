/*
 * Checks the rule that update settings are accepted only if they list exactly one endpoint and it
 * equals the official address. Variations of the settings are put into an AppConfig and given to
 * verify_updater_endpoint, and the last test applies the same check to the configuration that
 * generate_context returns.
 */
#include "shell/update_source.h"

#include <gtest/gtest.h>

#include "context/app_context.h"

namespace orv {
namespace {

constexpr std::string_view kOfficial = "https://drennovar-updates.oss.invalid/orvendale/latest.json";

// Without a value the "updater" key is left out entirely, which is a different case from a value
// of the wrong type.
AppConfig with_updater(std::optional<Json> updater) {
  AppConfig config;
  if (updater) {
    config.plugins["updater"] = *updater;
  }
  return config;
}

TEST(UpdateSource, OnlyTheOneOfficialEndpointPasses) {
  std::string const official(kOfficial);
  struct Case {
    char const* name;
    std::optional<Json> updater;
    bool passes;
  };
  // The address is compared as plain text, with no normalising: a trailing slash or an upper-case
  // scheme is enough to fail. The count matters too, so the official address listed twice is
  // refused.
  Case const cases[] = {
      {"the official endpoint", Json{{"endpoints", {official}}, {"pubkey", ""}}, true},
      {"pubkey is not looked at", Json{{"endpoints", {official}}}, true},
      {"no updater settings", std::nullopt, false},
      {"updater is not an object", Json::array({official}), false},
      {"no endpoints", Json{{"pubkey", "x"}}, false},
      {"endpoints not an array", Json{{"endpoints", official}}, false},
      {"empty list", Json{{"endpoints", Json::array()}}, false},
      {"twice the official one", Json{{"endpoints", {official, official}}}, false},
      {"official then a mirror", Json{{"endpoints", {official, "https://mirror.invalid/latest.json"}}}, false},
      {"a non-string element", Json{{"endpoints", {42}}}, false},
      {"a trailing slash", Json{{"endpoints", {official + "/"}}}, false},
      {"another letter case", Json{{"endpoints", {"HTTPS" + official.substr(5)}}}, false},
      {"one character shorter", Json{{"endpoints", {official.substr(0, official.size() - 1)}}}, false},
  };
  for (Case const& c : cases) {
    Status status = verify_updater_endpoint(with_updater(c.updater), kOfficial);
    EXPECT_EQ(status.has_value(), c.passes) << c.name;
    if (!status) {
      // Every failing case gives the same message, so callers cannot tell from it which condition
      // was broken.
      EXPECT_EQ(status.error(), "正式更新源配置缺失或不唯一") << c.name;
    }
  }
  // Another plugin's settings do not count.
  AppConfig other;
  // The endpoint is correct here, but it stands under another plugin's key.
  other.plugins["dialog"] = Json{{"endpoints", {official}}};
  EXPECT_FALSE(verify_updater_endpoint(other, kOfficial));
}

TEST(UpdateSource, AnEmptyOfficialEndpointMatchesNothing) {
  EXPECT_FALSE(verify_updater_endpoint(with_updater(Json{{"endpoints", {""}}}), ""));
}

TEST(UpdateSource, TheShippedConfigurationPasses) {
  AppContext context = generate_context();
  EXPECT_TRUE(verify_updater_endpoint(context.config));
  Json const& updater = context.config.plugins.at("updater");
  // Two entries means endpoints and pubkey and nothing else; adding a setting to the shipped
  // updater block makes this fail.
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.at("endpoints"), Json::array({std::string(official_updater_endpoint())}));
  EXPECT_TRUE(updater.at("pubkey").is_string());
  EXPECT_TRUE(official_updater_endpoint().starts_with("https://"));
  EXPECT_TRUE(official_updater_endpoint().ends_with("/latest.json"));
}

}  // namespace
}  // namespace orv
