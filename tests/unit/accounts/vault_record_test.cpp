/*
 * Checks the vault's JSON record format by itself, then the rules for the fields stored in it. The
 * first tests convert between StoredCredentials and text without any files. The later ones save,
 * read and clear through a vault in a temporary folder, where the order of calls matters, since
 * each step builds on the record left by the one before.
 */
#include "accounts/local_vault.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(VaultRecord, WrittenCompactInDeclaredOrderWithNulls) {
  StoredCredentials record;
  // Holds a quote, a backslash and a newline, the characters JSON must escape; the user name shows
  // that non-ASCII text is written as plain UTF-8.
  record.refresh_token = "r\"t\\\n";
  record.login_username = "用户";
  EXPECT_EQ(stored_credentials_to_json(record),
            R"({"modelApiKey":null,"refreshToken":"r\"t\\\n","githubToken":null,"loginUsername":"用户","loginPassword":null})");
  EXPECT_EQ(stored_credentials_from_json(stored_credentials_to_json(record)).value(), record);
}

TEST(VaultRecord, ReaderIsLenientInLayoutAndStrictInContent) {
  StoredCredentials expected;
  expected.github_token = "gh";
  expected.login_password = " pw ";
  struct Case {
    std::string text;
    bool reads;
  };
  // The array form is read by position in declared order, so "gh" at index 2 is the GitHub token
  // and exactly five elements are required. Absent members read the same as null. A repeated key
  // is refused even when both values agree, and so are raw control characters and invalid UTF-8.
  std::vector<Case> const cases = {
      {R"({"loginPassword":" pw ","githubToken":"gh"})", true},
      {R"( {"githubToken":"gh","modelApiKey":null,"loginPassword":" pw ","extra":{"a":[1,2,{"b":null}]}} )", true},
      {R"([null,null,"gh",null," pw "])", true},
      {"{\"githubToken\":\"\\u0067h\",\"loginPassword\":\" pw \"}\r\n\t", true},
      {R"({"githubToken":"gh","githubToken":"gh","loginPassword":" pw "})", false},
      {R"([null,null,"gh",null])", false},
      {R"([null,null,"gh",null," pw ",null])", false},
      {R"({"githubToken":"gh","loginPassword":" pw ","modelApiKey":5})", false},
      {R"({"githubToken":"gh","loginPassword":" pw ","modelApiKey":true})", false},
      {R"({"githubToken":"gh","loginPassword":" pw "} x)", false},
      {R"({"githubToken":"gh","loginPassword":" pw ",})", false},
      {R"({"githubToken":"gh","loginPassword":" pw ")", false},
      {R"("gh")", false},
      {"", false},
      {"{\"githubToken\":\"g\xff\"}", false},
      {"{\"githubToken\":\"g\x01\"}", false},
  };
  for (auto const& c : cases) {
    auto const read = stored_credentials_from_json(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    // The value is read only after a success, as a failed result holds none.
    if (read && c.reads) {
      EXPECT_EQ(*read, expected) << c.text;
    }
  }
}

TEST(VaultSavedLogin, PasswordBelongsToTheTrimmedNameExactly) {
  TempDir temp;
  LocalCredentialVault vault(temp.path() / "local-credentials");
  // With nothing saved, the answer is that the password belongs to another account: the name is
  // compared before the password is looked for.
  EXPECT_EQ(vault_saved_password_for(vault, "alice").error(), "已保存密码不属于当前账号，请重新输入密码");
  EXPECT_EQ(vault_save_login_password(vault, "alice", "").error(), "不能保存空密码");

  ASSERT_TRUE(vault_save_login_password(vault, "  alice ", "  p w  "));
  // The name is trimmed on saving and on asking, but compared with case; the password keeps its
  // spaces.
  EXPECT_EQ(vault_saved_password_for(vault, "\talice\u3000").value(), "  p w  ");
  EXPECT_EQ(vault_saved_password_for(vault, "Alice").error(), "已保存密码不属于当前账号，请重新输入密码");
  EXPECT_EQ(vault_saved_password_for(vault, "bob").error(), "已保存密码不属于当前账号，请重新输入密码");
  auto saved = vault_saved_login(vault).value();
  EXPECT_EQ(saved.username, "alice");
  EXPECT_TRUE(saved.password_saved);

  ASSERT_TRUE(vault_save_login_password(vault, "alice", "   "));  // white space is a password too
  EXPECT_EQ(vault_saved_password_for(vault, "alice").value(), "   ");

  // Saving a name alone drops the stored password. The name then matches, so the query gets past
  // the account check and answers "no saved password".
  ASSERT_TRUE(vault_save_login_username(vault, " dingtalk-user "));
  saved = vault_saved_login(vault).value();
  EXPECT_EQ(saved.username, "dingtalk-user");
  EXPECT_FALSE(saved.password_saved);
  EXPECT_EQ(vault_saved_password_for(vault, "dingtalk-user").error(), "未找到已保存密码");

  ASSERT_TRUE(vault_forget_login_password(vault));
  saved = vault_saved_login(vault).value();
  // Forgetting the password removes the name too. Nothing else was stored, so the record becomes
  // empty and its file goes.
  EXPECT_FALSE(saved.username);
  EXPECT_FALSE(fs::exists(vault.dir() / "credentials.bin"));
}

TEST(VaultFields, EachFieldIsIndependent) {
  TempDir temp;
  LocalCredentialVault vault(temp.path() / "local-credentials");
  ASSERT_TRUE(vault_save_model_api_key(vault, "sk"));
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  ASSERT_TRUE(vault_save_github_token(vault, "gh"));
  ASSERT_TRUE(vault_save_login_password(vault, "u", "pw"));
  ASSERT_TRUE(vault_clear_refresh_token(vault));
  EXPECT_EQ(vault_model_api_key(vault).value(), "sk");
  EXPECT_EQ(vault_refresh_token(vault).error(), "未找到已保存的登录状态");
  EXPECT_EQ(vault_github_token(vault).value(), "gh");
  EXPECT_EQ(vault_saved_password_for(vault, "u").value(), "pw");
  ASSERT_TRUE(vault_clear_github_token(vault));
  ASSERT_TRUE(vault_clear_model_api_key(vault));
  // The login name and password are still stored, so the file must outlive the other three fields.
  EXPECT_TRUE(fs::exists(vault.dir() / "credentials.bin"));
}

}  // namespace
}  // namespace orv
