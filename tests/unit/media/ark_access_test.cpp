/*
 * Checks how the media code finds its credentials and endpoints: lookups in a text of NAME=value
 * lines, the choice between environment and credentials for the API key, and the tables from model
 * names to endpoints. The key tests change state of the whole process, an environment variable and
 * the settings override, so their fixture puts both back. The other tests pass everything in as
 * arguments.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/ark_access.h"

namespace orv {
namespace {

TEST(ServiceCredentials, LinesAndLookups) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view value;  // empty: not found
  };
  // A line is split at its first "=", so "a=b=c" stays whole as a value, and blanks and a CR
  // around name and value are dropped. Names are case-sensitive. A line with an empty value is
  // passed over and the search goes on, so KEY gives "second", the first value that is not empty.
  for (auto const& [text, name, value] : std::vector<Case>{
           {"A=1\nTOS_ACCESS_KEY_ID=AK1\nB=2\n", "TOS_ACCESS_KEY_ID", "AK1"},
           {"A=1\r\nTOS_ACCESS_KEY_ID=AK1\r\nB=2\r\n", "TOS_ACCESS_KEY_ID", "AK1"},
           {"A=1\r\nB=2\r\n", "A", "1"},
           {"  TOS_SECRET_ACCESS_KEY \t=  c2VjcmV0==  \n", "TOS_SECRET_ACCESS_KEY", "c2VjcmV0=="},
           {"KEY=a=b=c", "KEY", "a=b=c"},
           {"tos_access_key_id=AK1\n", "TOS_ACCESS_KEY_ID", ""},
           {"KEY=\nKEY=  \nKEY=second\nKEY=third", "KEY", "second"},
           {"A=1\nLAST=no line feed", "LAST", "no line feed"},
           {"no equals sign\n=value\n", "no equals sign", ""},
           {"", "KEY", ""},
       }) {
    auto found = builtin_credential_value(text, name);
    if (value.empty()) {
      EXPECT_EQ(found.error(), "未配置对象存储凭证") << text;
    } else {
      EXPECT_EQ(found, Result<std::string>(std::string(value))) << text;
    }
  }
}

class ArkKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may become invalid once the variable is
    // changed.
    if (char const* value = std::getenv("ARK_API_KEY")) saved = value;
    ArkSettings settings;
    settings.credentials = "ARK_API_KEY= from-credentials \n";
    set_ark_settings_for_testing(settings);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, not left behind as an empty one.
    if (saved) {
      setenv("ARK_API_KEY", saved->c_str(), 1);
    } else {
      unsetenv("ARK_API_KEY");
    }
    set_ark_settings_for_testing(std::nullopt);
  }
  std::optional<std::string> saved;
};

TEST_F(ArkKey, EnvironmentFirstTrimmedThenCredentials) {
  setenv("ARK_API_KEY", "  ark-from-env \t", 1);
  EXPECT_EQ(read_ark_api_key(), Result<std::string>("ark-from-env"));
  // A value of blanks counts as not set, and so do the bytes FF FE below, which can never occur in
  // UTF-8. Both fall back to the credentials.
  setenv("ARK_API_KEY", "   ", 1);
  EXPECT_EQ(read_ark_api_key(), Result<std::string>("from-credentials"));
  setenv("ARK_API_KEY", "\xff\xfe", 1);
  EXPECT_EQ(read_ark_api_key(), Result<std::string>("from-credentials"));
  unsetenv("ARK_API_KEY");
  set_ark_settings_for_testing(ArkSettings{});
  EXPECT_EQ(read_ark_api_key().error(), "未配置对象存储凭证");
}

TEST(ArkEndpoints, TablesAndUnsetEndpoints) {
  ArkSettings settings;
  // Endpoints belong to models by position. The first image entry serves seedream-5-0-pro and the
  // second video entry doubao-seedance-2-0-260128; an empty or absent entry makes its model
  // unsupported.
  settings.image_endpoints = {"ep-20260101000000-img01", ""};
  settings.video_endpoints = {"ep-20260101000000-vid01", "ep-20260101000000-vid02"};
  EXPECT_EQ(ark_endpoint_for_model(settings, "seedream-5-0-pro", ArkModelTable::Image),
            Result<std::string>("ep-20260101000000-img01"));
  EXPECT_EQ(ark_endpoint_for_model(settings, "doubao-seedance-2-0-260128", ArkModelTable::Video),
            Result<std::string>("ep-20260101000000-vid02"));
  struct Case {
    std::string_view model;
    ArkModelTable table;
  };
  // Names must match exactly and in the right table. The error repeats the name as it was given,
  // even with its trailing blank.
  for (auto const& [model, table] : std::vector<Case>{
           {"seedream-5-0-pro ", ArkModelTable::Image},
           {"seedream-5-0-pro", ArkModelTable::Video},
           {"doubao-seedance-2-5-260628", ArkModelTable::Image},
           {"seedream-5-0-260128", ArkModelTable::Image},              // endpoint left empty
           {"doubao-seedance-2-0-fast-260128", ArkModelTable::Video},  // endpoint missing
       }) {
    EXPECT_EQ(ark_endpoint_for_model(settings, model, table).error(), "不支持的模型：" + std::string(model));
  }
}

}  // namespace
}  // namespace orv
