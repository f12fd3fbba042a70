/*
 * Pins the rules for the model key and access token held in memory, and how the model key is
 * shared with the vault on disk. Reads go to the session first and fall back to the vault, while
 * storing writes the vault before the session. Each field sits behind its own lock, and a field
 * whose lock was poisoned keeps answering with a fixed failure text.
 */
#include "accounts/session_credentials.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"

namespace orv {
namespace {

using testing::AccountsTestApp;
using testing::TempDir;

// Throws while the lock is held, so that unwinding releases it with an exception in flight; that
// is what marks the field as poisoned. The exception has then done its work and is dropped.
template <typename T>
void poison(Guarded<T>& field) {
  try {
    auto lock = field.lock();
    throw std::runtime_error("failure while the field is locked");
  } catch (std::runtime_error const&) {
  }
}

TEST(SessionCredentials, AccessorsTrimAndTreatBlankAsAbsent) {
  SessionCredentials session;
  EXPECT_EQ(session_model_api_key(session).error(), "尚未登录私有 API");
  EXPECT_EQ(session_access_token(session).error(), "请重新登录以启用消耗统计");

  // Trimming covers Unicode spaces too: U+3000 here and U+00A0 in the token below.
  ASSERT_TRUE(set_session_model_api_key(session, " \t sk-model\u3000\n"));
  EXPECT_EQ(session_model_api_key(session).value(), "sk-model");
  ASSERT_TRUE(set_session_access_token(session, "\u00a0token-1 "));
  EXPECT_EQ(session_access_token(session).value(), "token-1");

  // A blank value is stored (empty) and reads like no value.
  ASSERT_TRUE(set_session_access_token(session, "   "));
  EXPECT_EQ(session_access_token(session).error(), "请重新登录以启用消耗统计");
  EXPECT_EQ(*session.access_token.lock().value(), std::optional<std::string>(""));

  ASSERT_TRUE(clear_session_model_api_key(session));
  ASSERT_TRUE(clear_session_model_api_key(session));  // already absent
  EXPECT_EQ(session_model_api_key(session).error(), "尚未登录私有 API");
  ASSERT_TRUE(clear_session_access_token(session));
  // Clearing leaves no value at all, whereas setting a blank one leaves an empty string.
  EXPECT_FALSE(session.access_token.lock().value()->has_value());
}

TEST(SessionCredentials, PoisonedFieldAnswersItsTextForeverAndAloneOfTheFour) {
  SessionCredentials session;
  ASSERT_TRUE(set_session_model_api_key(session, "sk-before"));
  ASSERT_TRUE(set_session_access_token(session, "token"));
  poison(session.model_api_key);

  EXPECT_EQ(session_model_api_key(session).error(), "模型凭证状态不可用");
  EXPECT_EQ(set_session_model_api_key(session, "sk-after").error(), "模型凭证状态不可用");
  EXPECT_EQ(clear_session_model_api_key(session).error(), "模型凭证状态不可用");
  // Read once more to show that neither the failed set nor the failed clear has healed the field.
  EXPECT_EQ(session_model_api_key(session).error(), "模型凭证状态不可用");
  // The old value is still there, so the refused set and clear did not touch it.
  EXPECT_EQ(*session.model_api_key.lock_ignoring_poison(), std::optional<std::string>("sk-before"));

  EXPECT_EQ(session_access_token(session).value(), "token");
  poison(session.access_token);
  EXPECT_EQ(session_access_token(session).error(), "登录状态不可用");
  EXPECT_EQ(set_session_access_token(session, "other").error(), "登录状态不可用");
  EXPECT_EQ(clear_session_access_token(session).error(), "登录状态不可用");
  EXPECT_FALSE(session.refresh_request_id.is_poisoned());
  EXPECT_FALSE(session.refresh_lock.is_poisoned());
}

TEST(SessionCredentials, ResolveFallsBackToTheVaultWithoutCopyingTheKey) {
  TempDir temp;
  AccountsTestApp app(temp.path());
  EXPECT_EQ(resolve_model_api_key(app).error(), "未找到已保存的登录状态");

  ASSERT_TRUE(vault_save_model_api_key(app.vault(), "sk-vault"));
  // A blank session key counts as absent and must not hide the key in the vault.
  ASSERT_TRUE(set_session_model_api_key(app.session(), "  "));
  EXPECT_EQ(resolve_model_api_key(app).value(), "sk-vault");
  // Still the empty string: reading through the fallback does not fill the session.
  EXPECT_EQ(*app.session().model_api_key.lock().value(), std::optional<std::string>(""));

  ASSERT_TRUE(set_session_model_api_key(app.session(), "sk-session"));
  EXPECT_EQ(resolve_model_api_key(app).value(), "sk-session");

  poison(app.session().model_api_key);
  // A poisoned session key is passed over like a missing one, so its failure text does not surface
  // here.
  EXPECT_EQ(resolve_model_api_key(app).value(), "sk-vault");
}

TEST(SessionCredentials, StoreWritesTheVaultFirstAndClearEmptiesBoth) {
  TempDir temp;
  AccountsTestApp app(temp.path());
  ASSERT_TRUE(store_model_api_key(app, " sk-1 "));
  EXPECT_EQ(session_model_api_key(app.session()).value(), "sk-1");
  EXPECT_EQ(vault_model_api_key(app.vault()).value(), "sk-1");

  ASSERT_TRUE(clear_model_api_key(app));
  EXPECT_EQ(session_model_api_key(app.session()).error(), "尚未登录私有 API");
  EXPECT_EQ(vault_model_api_key(app.vault()).error(), "未找到已保存的登录状态");
  // Storing refuses a blank key, unlike the plain session setter, which accepts one.
  EXPECT_EQ(store_model_api_key(app, " ").error(), "不能保存空凭证");
}

TEST(SessionCredentials, VaultFailuresWinOverTheSession) {
  TempDir temp;
  AccountsTestApp app(temp.path());
  ASSERT_TRUE(store_model_api_key(app, "sk-earlier"));
  // A data file without its key: the store is damaged until it is reset.
  std::filesystem::remove(app.vault_dir() / "credential.key");

  EXPECT_EQ(store_model_api_key(app, "sk-new").error(), "本机登录状态密钥不可用，请重新登录");
  // The vault is written first, so its failure leaves the session with the earlier key.
  EXPECT_EQ(session_model_api_key(app.session()).value(), "sk-earlier");

  // Clearing goes the other way: the session is emptied although the vault fails, and the vault's
  // failure is still reported.
  EXPECT_EQ(clear_model_api_key(app).error(), "本机登录状态密钥不可用，请重新登录");
  EXPECT_EQ(session_model_api_key(app.session()).error(), "尚未登录私有 API");
  // The fallback passes on the damaged vault's own text instead of "nothing saved".
  EXPECT_EQ(resolve_model_api_key(app).error(), "本机登录状态密钥不可用，请重新登录");
}

TEST(SessionCredentials, AccessTokenThroughTheApplication) {
  TempDir temp;
  AccountsTestApp app(temp.path());
  EXPECT_EQ(current_access_token(app).error(), "请重新登录以启用消耗统计");
  // The application-level setter trims just as the session one does.
  ASSERT_TRUE(set_access_token(app, " at "));
  EXPECT_EQ(current_access_token(app).value(), "at");
  ASSERT_TRUE(clear_access_token(app));
  EXPECT_EQ(current_access_token(app).error(), "请重新登录以启用消耗统计");
}

}  // namespace
}  // namespace orv
