/*
 * Checks how stored credentials are cleared and how a damaged vault is reset. The fixture logs
 * alice in and adds two model config files, so every test starts with a full login in session,
 * vault and files. Tests then damage the vault or block a step, call one of the clears or the
 * reset, and look at what is left in all three places. Refusals matter as much as successes: a
 * refused reset must leave the login as it was and set no folder aside.
 */
#include "accounts/credential_repair.h"

#include <future>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "tests/unit/accounts/loopback_account_service.h"
#include "workspace/pi_workspace.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The failure text, or nothing on success.
template <typename R>
std::string error_of(R const& result) {
  return result ? std::string() : result.error();
}
using testing::LoopbackAccountService;

constexpr char kHealthyVaultText[] = "登录存储没有损坏，无需重置";

struct CredentialRepairTest : ::testing::Test {
  CredentialRepairTest() {
    service.log_in("alice");
    service.temp.write("omp-home/models.yml", "providers: {}\n");
    service.temp.write("omp-home/config.yml", "model: x\n");
  }

  bool exists(fs::path const& relative) { return fs::exists(service.temp.path() / relative); }
  // Overwrites the credentials file with text that cannot be read as a record. The session in
  // memory is untouched, so tests can tell the two apart.
  void damage_vault() { service.temp.write("local-credentials/credentials.bin", "not a record"); }
  // Finds folders by prefix because the rest of the name is chosen at reset time.
  std::vector<std::string> set_aside_folders() {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(service.temp.path())) {
      if (entry.path().filename().string().starts_with("local-credentials.damaged-")) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  // The login as log_in left it.
  void expect_login_kept(std::string const& context) {
    EXPECT_EQ(service.session_token(), "at-alice") << context;
    EXPECT_EQ(service.vault_refresh(), "rt-alice") << context;
    EXPECT_EQ(resolve_model_api_key(service.app).value_or(""), "sk-alice") << context;
    EXPECT_TRUE(exists("provider-settings.json")) << context;
    EXPECT_TRUE(exists("omp-home/models.yml")) << context;
    EXPECT_TRUE(exists("omp-home/config.yml")) << context;
  }

  LoopbackAccountService service;
};

TEST_F(CredentialRepairTest, ClearingTheModelSessionKeepsTheRestOfTheLogin) {
  EXPECT_TRUE(clear_model_session(service.app));

  // The model key must go from both the session and the vault; either one left would still be a
  // usable copy.
  EXPECT_FALSE(session_model_api_key(service.app.session()));
  EXPECT_FALSE(vault_model_api_key(service.app.vault()));
  EXPECT_FALSE(exists("omp-home/config.yml"));
  EXPECT_TRUE(exists("omp-home/models.yml"));
  EXPECT_TRUE(exists("provider-settings.json"));
  EXPECT_EQ(service.session_token(), "at-alice");
  EXPECT_EQ(service.vault_refresh(), "rt-alice");
  // Again, with everything already gone.
  EXPECT_TRUE(clear_model_session(service.app));
}

// Clearing the login reports the vault's failure first; the model session reports the file's first.
TEST_F(CredentialRepairTest, ErrorPrecedenceOfTheTwoClears) {
  damage_vault();
  fs::remove(service.temp.path() / "omp-home/config.yml");
  // Puts a non-empty folder where the config file was, so deleting it as a file fails with its own
  // error, distinct from the vault's.
  service.temp.write("omp-home/config.yml/inside", "x");

  // The vault's own message is taken from a plain read, so the test does not depend on its
  // wording.
  auto const vault_text = vault_refresh_token(service.app.vault()).error();
  EXPECT_EQ(error_of(clear_model_session(service.app)), "Is a directory (os error 21)");
  // An error does not stop the clear: the key has left the session although the call failed.
  EXPECT_FALSE(session_model_api_key(service.app.session()));

  EXPECT_EQ(error_of(clear_login_session(service.app)), vault_text);
  // The login clear also runs to its end: session, settings and models.yml are gone even though
  // the vault error is returned.
  EXPECT_EQ(service.session_token(), std::nullopt);
  EXPECT_FALSE(exists("provider-settings.json"));
  EXPECT_FALSE(exists("omp-home/models.yml"));
}

TEST_F(CredentialRepairTest, ResetSetsADamagedVaultAsideAndClearsTheLogin) {
  damage_vault();

  EXPECT_TRUE(reset_damaged_credentials(service.app, true));

  // The damaged folder is kept under a new name instead of being deleted, and its old name is free
  // again.
  EXPECT_EQ(set_aside_folders().size(), 1u);
  EXPECT_FALSE(exists("local-credentials"));
  EXPECT_EQ(service.session_token(), std::nullopt);
  EXPECT_FALSE(session_model_api_key(service.app.session()));
  EXPECT_FALSE(exists("provider-settings.json"));
  EXPECT_FALSE(exists("omp-home/models.yml"));
  EXPECT_FALSE(exists("omp-home/config.yml"));
  // The vault works again, empty.
  EXPECT_EQ(vault_refresh_token(service.app.vault()).error(), "未找到已保存的登录状态");
  // Saving works with no vault folder present, so the reset need not create an empty one.
  EXPECT_TRUE(vault_save_refresh_token(service.app.vault(), "rt-new"));
}

TEST_F(CredentialRepairTest, ResetRefusalsChangeNothing) {
  // The vault is healthy here too, so this message shows that the confirmation is checked before
  // the vault's state.
  EXPECT_EQ(error_of(reset_damaged_credentials(service.app, false)), "请先确认重置本机登录存储");
  EXPECT_EQ(error_of(reset_damaged_credentials(service.app, true)), kHealthyVaultText);
  expect_login_kept("healthy vault");

  damage_vault();
  auto const registry = std::make_shared<PiWorkspaceRegistry>();
  // The app and the test share one registry, so tasks inserted or poisoned below are seen by the
  // reset.
  service.app.handle().state().manage(registry);
  ASSERT_TRUE(registry->insert("task-1", service.temp.path() / "work"));
  EXPECT_EQ(error_of(reset_damaged_credentials(service.app, true)), "请先停止并关闭工程任务，再重置登录存储");
  // A registry whose state cannot be read refuses as well, with its own text, rather than passing
  // as having no tasks.
  registry->poison_for_testing();
  EXPECT_EQ(error_of(reset_damaged_credentials(service.app, true)), "任务状态不可用");

  EXPECT_TRUE(set_aside_folders().empty());
  // Checked one by one because expect_login_kept also reads the refresh token from the vault,
  // which is damaged by now.
  EXPECT_EQ(service.session_token(), "at-alice");
  EXPECT_TRUE(exists("provider-settings.json"));
  EXPECT_TRUE(exists("omp-home/config.yml"));
}

TEST_F(CredentialRepairTest, ResetNeverWaitsForARenewal) {
  using namespace std::chrono_literals;
  // A renewal of the refused token is on its way; the vault turns out damaged meanwhile.
  service.server.on("POST", "/api/auth/refresh").reply_json(200, testing::login_answer("alice2")).delay_head(6s);
  auto renewal = std::async(std::launch::async, [&] { return refresh_session_credentials(service.app, "at-alice"); });
  // Without this wait the reset could run before the renewal had started and find nothing to
  // refuse for.
  ASSERT_TRUE(service.server.wait_for_requests(1));
  damage_vault();
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(reset_damaged_credentials(service.app, true)), "登录状态正在刷新，请稍后再修复");
  // Waiting would take the renewal's 6 s; half of it is slack for the sanitizers on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms);
  // The renewal cannot store into the damaged vault and changes nothing.
  EXPECT_FALSE(renewal.get());

  // A poisoned lock refuses too, and is left as it was: free, still poisoned.
  service.app.session().refresh_lock.poison_for_testing();
  // The get above has waited for the renewal to end, so this refusal comes from the poison and not
  // from a renewal still running.
  EXPECT_EQ(error_of(reset_damaged_credentials(service.app, true)), "登录状态正在刷新，请稍后再修复");
  EXPECT_TRUE(service.app.session().refresh_lock.is_poisoned());
  // Taking the lock succeeds only if the refused reset did not keep it.
  EXPECT_TRUE(service.app.session().refresh_lock.try_lock_ignoring_poison());
  EXPECT_TRUE(set_aside_folders().empty());
  EXPECT_EQ(service.session_token(), "at-alice");
}

}  // namespace
}  // namespace orv
