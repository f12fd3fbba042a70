#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The saved credentials: six optional texts; absent and present are distinct. Every value but the password
// is stored trimmed and non-blank; the password is stored as given, non-empty.
struct StoredCredentials {
  std::optional<std::string> model_api_key;
  std::optional<std::string> refresh_token;
  std::optional<std::string> github_token;
  std::optional<std::string> login_username;
  std::optional<std::string> login_password;
  // The id of a renewal sent and not yet stored: kept across a crash so that the retry repeats the same
  // renewal and the service can answer it again.
  std::optional<std::string> refresh_request_id;

  bool empty() const;
  friend bool operator==(StoredCredentials const&, StoredCredentials const&) = default;
};

struct SavedLogin {
  std::optional<std::string> username;
  bool password_saved = false;
};

// The encrypted credential store in the folder `local-credentials` of the application data folder.
//
// Files, all in that folder (0700, created with any missing parent at the first non-empty save):
//   credential.key    32 random bytes, the cipher key; made at the first non-empty save, removed with the
//                     last field.
//   credentials.bin   0x01 | nonce (12) | ChaCha20-Poly1305 ciphertext (n) | tag (16): n + 29 bytes, the
//                     plaintext being the record's compact JSON. The associated data is the 25-byte ASCII
//                     constant kVaultAssociatedData, kept out of the file.
// Both are replaced by an atomic write (a 0600 temporary sibling, flushed, renamed over the target).
//
// Every operation holds the vault's lock from the load to the save, reads both files afresh and writes the
// whole record back; nothing is cached. A lock left by an exception is broken for the rest of the run.
class LocalCredentialVault {
 public:
  struct Unit {};

  explicit LocalCredentialVault(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path const& dir() const { return dir_; }
  Guarded<Unit>& lock() { return lock_; }

 private:
  std::filesystem::path dir_;
  Guarded<Unit> lock_;
};

// The vault format's associated data: names the format and its version (25 ASCII bytes).
inline constexpr std::string_view kVaultAssociatedData = "orvendale-credentials-v01";
static_assert(kVaultAssociatedData.size() == 25);

inline constexpr std::string_view kVaultDataFileName = "credentials.bin";
inline constexpr std::string_view kVaultKeyFileName = "credential.key";

inline constexpr std::string_view kVaultUnavailableText = "本机登录存储不可用";
inline constexpr std::string_view kVaultNothingSavedText = "未找到已保存的登录状态";
inline constexpr std::string_view kVaultEmptyCredentialText = "不能保存空凭证";
inline constexpr std::string_view kVaultEmptyPasswordText = "不能保存空密码";

Result<std::string> vault_model_api_key(LocalCredentialVault& vault);
Result<std::string> vault_refresh_token(LocalCredentialVault& vault);
Result<std::string> vault_github_token(LocalCredentialVault& vault);

Status vault_save_model_api_key(LocalCredentialVault& vault, std::string_view key);
Status vault_save_refresh_token(LocalCredentialVault& vault, std::string_view token);
Status vault_save_github_token(LocalCredentialVault& vault, std::string_view token);

Status vault_clear_model_api_key(LocalCredentialVault& vault);
Status vault_clear_refresh_token(LocalCredentialVault& vault);
Status vault_clear_github_token(LocalCredentialVault& vault);

Status vault_save_login_password(LocalCredentialVault& vault, std::string_view username, std::string_view password);
Status vault_forget_login_password(LocalCredentialVault& vault);
// The remembered password when it was remembered for `account` (trimmed, compared byte for byte).
Result<std::string> vault_saved_password_for(LocalCredentialVault& vault, std::string_view account);
Result<SavedLogin> vault_saved_login(LocalCredentialVault& vault);
// Remembers the name alone; any remembered password is forgotten.
Status vault_save_login_username(LocalCredentialVault& vault, std::string_view username);

// The whole record as saved (empty when nothing is).
Result<StoredCredentials> vault_read_record(LocalCredentialVault& vault);
// Changes any fields of the record in one atomic write, under the vault's lock: `change` edits the record and
// may refuse (nothing is written then). Answers the record as it was before, for a caller that must put it
// back.
Result<StoredCredentials> vault_change_record(LocalCredentialVault& vault,
                                              std::function<Status(StoredCredentials&)> const& change);
// Puts back a record that vault_change_record answered.
Status vault_write_record(LocalCredentialVault& vault, StoredCredentials const& record);

// Moves a damaged vault folder aside as `local-credentials.damaged-<uuid>`; refuses a healthy or empty one.
Status vault_reset_damaged_store(LocalCredentialVault& vault);

// A temporary of the vault's atomic write ("credentials.<uuid>.tmp", "credential.<uuid>.tmp").
bool is_vault_temporary_name(std::string_view name);
// Removes the temporaries a crash left in the vault folder. Only at start, while this process alone holds the
// data folder: a write of this process could be in progress later.
void vault_remove_stray_temporaries(LocalCredentialVault& vault);

// Places the vault over `local-credentials` in the application data folder under management (the setup
// hook, before any command can run). Creates no folder and no file.
void manage_credential_vault(AppHandle& app);
// The vault among the application's managed state.
Result<std::shared_ptr<LocalCredentialVault>> managed_vault(AppHandle& app);
Status save_refresh_token(AppHandle& app, std::string_view token);
Status clear_refresh_token(AppHandle& app);

// The record file's pieces, exposed for the tests of its format.
Result<StoredCredentials> decrypt_stored_credentials(std::vector<std::uint8_t> const& key,
                                                      std::vector<std::uint8_t> const& file_bytes);
Result<std::vector<std::uint8_t>> encrypt_stored_credentials(std::vector<std::uint8_t> const& key,
                                                             StoredCredentials const& record);
// The record's plaintext: one compact object, the first five keys in order, absent as null; the pending
// renewal's id follows only when there is one.
std::string stored_credentials_to_json(StoredCredentials const& record);
// Lenient in layout (any key order, missing or null keys, unknown keys, a five-element array), strict in
// content (duplicate keys, other value types, trailing bytes fail). The failure text is for diagnostics only.
Result<StoredCredentials> stored_credentials_from_json(std::string_view text);

}  // namespace orv
