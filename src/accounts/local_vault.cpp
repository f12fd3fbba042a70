/*
 * Keeps the saved login credentials in one encrypted file beside its key. Reads, saves and clears
 * go through with_loaded_record, which takes the vault's lock, loads and decrypts the whole
 * record, then lets its body answer from it or edit and seal it again. Writing back a known
 * record, resetting the store and sweeping temporaries take the lock themselves. The key is
 * written before the data and the data removed before the key, so an interruption between the two
 * leaves a key without data, which loads as an empty record.
 */
#include "accounts/local_vault.h"

#include <cerrno>
#include <sys/stat.h>

#include <array>
#include <span>
#include <algorithm>

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/json_record_reader.h"
#include "support/text.h"

namespace orv {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::uint8_t kFormatVersion = 0x01;
// The version byte and the nonce, 1 + 12 = 13 bytes, so the sealed data starts at offset 13.
constexpr std::size_t kHeaderBytes = 1 + kNonceBytes;
constexpr unsigned kPrivateFolderMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;

using Bytes = std::vector<std::uint8_t>;

// A view, not a copy: the text must outlive the span.
std::span<std::uint8_t const> bytes_of(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

fs::path data_file(fs::path const& dir) { return dir / kVaultDataFileName; }
fs::path key_file(fs::path const& dir) { return dir / kVaultKeyFileName; }

// Follows links, as a read does.
bool file_exists(fs::path const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Only ENOENT counts as missing. A key that exists but cannot be examined must not look absent, or
// save_stored_credentials would replace it and the existing data could no longer be decrypted.
bool file_missing(fs::path const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::optional<Bytes> read_whole_file(fs::path const& path) {
  auto text = read_file_text(path);
  if (!text) {
    return std::nullopt;
  }
  return Bytes(text->begin(), text->end());
}

std::string_view text_of(std::span<std::uint8_t const> bytes) {
  return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// Answers the trimmed text: " abc " becomes "abc", and a text of whitespace alone is refused.
Result<std::string> require_non_empty_credential(std::string_view text) {
  auto const trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return fail(std::string(kVaultEmptyCredentialText));
  }
  return std::string(trimmed);
}

// A file already gone counts as removed, so a repeated clear succeeds. lstat looks at the path
// itself, so a link whose target is missing does not pass for absent.
Status remove_credential_file(fs::path const& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return ok();
  }
  if (!file_operations().remove_file(path)) {
    return fail("无法清除本机登录状态");
  }
  return ok();
}

// The target holds either its old bytes or all the new ones, because the bytes go to a sibling
// first, which is then renamed over it. The folder must exist and the caller must hold the vault's
// lock.
Status write_credential_file_atomically(fs::path const& target, std::span<std::uint8_t const> bytes) {
  // A rename onto a link would replace the link and leave the file it points to with the old
  // contents.
  if (is_symlink_no_follow(target)) {
    return fail("本机登录状态路径不能是符号链接");
  }
  auto const uuid = uuid_v4();
  if (!uuid) {
    return fail("无法创建登录状态临时文件");
  }
  // Placed beside the target, since a rename is atomic only within one file system. For
  // credentials.bin the name is "credentials.", the uuid and ".tmp"; is_vault_temporary_name must
  // keep recognising this shape, or the sweep would miss leftovers.
  auto const temporary = target.parent_path() / (target.stem().string() + "." + *uuid + ".tmp");
  auto failed = [&](std::string_view text) {
    (void)file_operations().remove_file(temporary);
    return fail(std::string(text));
  };
  // Created exclusively and readable by the user alone; the rename keeps the mode.
  WriteOptions const options{.mode = kPrivateFileMode, .exclusive = true, .no_follow = true, .sync = true};
  if (auto written = file_operations().write_file(temporary, text_of(bytes), options); !written) {
    struct stat info {};
    // Looked up before failed() removes the temporary: whether it exists tells a failed write from
    // a failed creation.
    bool const created = ::lstat(temporary.c_str(), &info) == 0;
    return failed(created ? "无法写入本机登录状态" : "无法创建登录状态临时文件");
  }
  if (!file_operations().rename(temporary, target)) {
    return failed("无法原子保存本机登录状态");
  }
  // The rename is only durable once the folder is: the key and the record must never part.
  if (!file_operations().sync_directory(target.parent_path())) {
    // There is nothing to clean up here: the rename has used up the temporary, and the target
    // already holds the new bytes.
    return fail("无法写入本机登录状态");
  }
  return ok();
}

Result<Bytes> generate_local_credential_key() {
  Bytes key(kKeyBytes);
  if (!random_source().fill(key)) {
    return fail("无法生成本机登录密钥");
  }
  return key;
}

// Without a data file the record is empty and the key is not looked at, so a key left alone by an
// interrupted first save or clear does no harm. Data without a readable key is a failure, not an
// empty record, so with_loaded_record stops before its body could save over that data.
Result<StoredCredentials> load_stored_credentials(fs::path const& dir) {
  if (!file_exists(data_file(dir))) {
    return StoredCredentials{};
  }
  auto key = read_whole_file(key_file(dir));
  if (!key) {
    return fail("本机登录状态密钥不可用，请重新登录");
  }
  auto data = read_whole_file(data_file(dir));
  if (!data) {
    return fail("无法读取本机登录状态");
  }
  return decrypt_stored_credentials(*key, *data);
}

// Writes the whole record; the caller holds the lock. An empty record is saved by deleting both
// files, so a cleared vault loads like one never used.
Status save_stored_credentials(fs::path const& dir, StoredCredentials const& record) {
  if (record.empty()) {
    // The data goes first: were the key removed first, a stop between the two would leave data
    // that nothing can decrypt, and later loads would fail.
    ORV_TRY(remove_credential_file(data_file(dir)));
    return remove_credential_file(key_file(dir));
  }
  // Missing folders are made private to the user: the key lies beside the data.
  if (!create_directories_with_mode(dir, kPrivateFolderMode)) {
    return fail("无法创建本机登录目录");
  }
  Bytes key;
  if (file_missing(key_file(dir))) {
    auto made = ORV_TRY(generate_local_credential_key());
    // The new key is on disk before anything is sealed with it, so a failure here leaves no data
    // depending on a lost key.
    ORV_TRY(write_credential_file_atomically(key_file(dir), made));
    key = std::move(made);
  } else {
    auto existing = read_whole_file(key_file(dir));
    if (!existing) {
      return fail("无法读取本机登录密钥");
    }
    // A key of another length is refused, not replaced; vault_reset_damaged_store is the way out
    // of this state.
    if (existing->size() != kKeyBytes) {
      return fail("本机登录密钥无效");
    }
    key = std::move(*existing);
  }
  auto sealed = ORV_TRY(encrypt_stored_credentials(key, record));
  return write_credential_file_atomically(data_file(dir), sealed);
}

// Runs one vault operation: the lock, the broken mark, the load; `body` answers from the record or changes
// and saves it, all under the lock.
template <typename Body>
auto with_loaded_record(LocalCredentialVault& vault, Body&& body) -> decltype(body(std::declval<StoredCredentials&>())) {
  // The lock is held until body has returned, so a save inside body is covered too. A body must
  // not call another vault function that locks, since that would ask for this lock while it is
  // held.
  auto lock = vault.lock().lock();
  if (!lock) {
    return fail(std::string(kVaultUnavailableText));
  }
  auto record = ORV_TRY(load_stored_credentials(vault.dir()));
  return body(record);
}

// The member pointer picks the field, so one function serves every token. A blank stored value is
// answered as nothing saved; any other is returned as stored.
Result<std::string> read_credential(LocalCredentialVault& vault, std::optional<std::string> StoredCredentials::*field) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Result<std::string> {
    auto const& value = record.*field;
    if (!value || trim_unicode_whitespace(*value).empty()) {
      return fail(std::string(kVaultNothingSavedText));
    }
    return *value;
  });
}

Status save_credential(LocalCredentialVault& vault, std::optional<std::string> StoredCredentials::*field,
                       std::string_view value) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Status {
    // Checked after the load, so an unreadable store is reported ahead of an empty value. A
    // refused value leaves the files untouched.
    auto checked = ORV_TRY(require_non_empty_credential(value));
    record.*field = std::move(checked);
    return save_stored_credentials(vault.dir(), record);
  });
}

// Clearing the last present field makes the record empty, and the save then deletes both files.
// Clearing an absent field succeeds too. A damaged store fails at the load, so clearing cannot
// repair it.
Status clear_credential(LocalCredentialVault& vault, std::optional<std::string> StoredCredentials::*field) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Status {
    record.*field = std::nullopt;
    return save_stored_credentials(vault.dir(), record);
  });
}

}  // namespace

// A pending renewal id counts as content: a record holding nothing else still keeps its files.
bool StoredCredentials::empty() const {
  return !model_api_key && !refresh_token && !github_token && !login_username && !login_password && !refresh_request_id;
}

Result<StoredCredentials> decrypt_stored_credentials(Bytes const& key, Bytes const& file_bytes) {
  // The size is tested before the first byte is read. Fewer than 14 bytes, another version byte or
  // a key that is not 32 bytes long is reported as damaged.
  if (key.size() != kKeyBytes || file_bytes.size() < kHeaderBytes + 1 || file_bytes[0] != kFormatVersion) {
    return fail("本机登录状态已损坏，请重新登录");
  }
  std::span<std::uint8_t const> const bytes(file_bytes);
  auto const sealed = bytes.subspan(kHeaderBytes);
  // Files of 14 to 28 bytes end here: their sealed part has 1 to 15 bytes, too few for the 16-byte
  // tag. At 29 bytes the cipher is reached, with an empty plaintext.
  if (sealed.size() < kTagBytes) {
    return fail("本机登录状态无法解密，请重新登录");
  }
  // The fixed-size key span needs exactly 32 bytes, which the first check ensured. Opening fails
  // unless key, nonce, associated data and sealed bytes all match those of the sealing, so
  // changing kVaultAssociatedData would make existing files unreadable.
  auto plaintext = chacha20_poly1305_open(std::span<std::uint8_t const, kKeyBytes>(key.data(), kKeyBytes),
                                          bytes.subspan<1, kNonceBytes>(), bytes_of(kVaultAssociatedData), sealed);
  if (!plaintext) {
    return fail("本机登录状态无法解密，请重新登录");
  }
  auto record = stored_credentials_from_json(
      std::string_view(reinterpret_cast<char const*>(plaintext->data()), plaintext->size()));
  // The reader's diagnostic text is dropped here in favour of a fixed message.
  if (!record) {
    return fail("本机登录状态格式无效");
  }
  return record;
}

Result<Bytes> encrypt_stored_credentials(Bytes const& key, StoredCredentials const& record) {
  if (key.size() != kKeyBytes) {
    return fail("本机登录密钥无效");
  }
  // Drawn anew for each save, because the key stays the same between saves: with
  // ChaCha20-Poly1305, a nonce repeated under one key reveals how the two plaintexts differ.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (!random_source().fill(nonce)) {
    return fail("无法生成登录加密随机数");
  }
  auto const plaintext = stored_credentials_to_json(record);
  auto sealed = chacha20_poly1305_seal(std::span<std::uint8_t const, kKeyBytes>(key.data(), kKeyBytes), nonce,
                                       bytes_of(kVaultAssociatedData), bytes_of(plaintext));
  if (!sealed) {
    return fail("无法加密本机登录状态");
  }
  // Version byte, nonce, then ciphertext and tag: 100 bytes of JSON give 13 + 100 + 16 = 129.
  // decrypt_stored_credentials reads by the same offsets, so the two must change together.
  Bytes file;
  file.reserve(kHeaderBytes + sealed->size());
  file.push_back(kFormatVersion);
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

// A record with only the refresh token "t" gives
// {"modelApiKey":null,"refreshToken":"t","githubToken":null,"loginUsername":null,"loginPassword":null}.
// The names must match kFields in stored_credentials_from_json, which skips a name it does not
// know, so a mismatch would lose the value.
std::string stored_credentials_to_json(StoredCredentials const& record) {
  auto value = [](std::optional<std::string> const& text) {
    return text ? json_string_literal(*text) : std::string("null");
  };
  return "{\"modelApiKey\":" + value(record.model_api_key) + ",\"refreshToken\":" + value(record.refresh_token) +
         ",\"githubToken\":" + value(record.github_token) + ",\"loginUsername\":" + value(record.login_username) +
         ",\"loginPassword\":" + value(record.login_password) +
         (record.refresh_request_id ? ",\"refreshRequestId\":" + value(record.refresh_request_id) : std::string()) + "}";
}

Result<StoredCredentials> stored_credentials_from_json(std::string_view text) {
  using Field = std::optional<std::string> StoredCredentials::*;
  // The order carries meaning: the array form fills these by position, so the first five must keep
  // their places and a new field belongs at the end.
  static constexpr std::array<std::pair<std::string_view, Field>, 6> kFields = {{
      {"modelApiKey", &StoredCredentials::model_api_key},
      {"refreshToken", &StoredCredentials::refresh_token},
      {"githubToken", &StoredCredentials::github_token},
      {"loginUsername", &StoredCredentials::login_username},
      {"loginPassword", &StoredCredentials::login_password},
      {"refreshRequestId", &StoredCredentials::refresh_request_id},
  }};
  // The array form is the older layout: its five elements are the first five fields.
  constexpr std::size_t kArrayFields = 5;
  constexpr std::string_view kExpected = "a string";
  JsonRecordReader reader(text);
  StoredCredentials record;
  auto const start = reader.peek_value_start();
  if (start == '[') {
    reader.begin_array();
    std::size_t count = 0;
    for (bool first = true; reader.next_element(first); first = false) {
      // A sixth element stops the loop with count still at 5, so the length check after the loop
      // adds nothing to this failure.
      if (count == kArrayFields) {
        reader.fail_next("trailing elements in a five-field record");
        break;
      }
      bool read = false;
      // Member access and indexing bind tighter than the pointer-to-member operator, so this
      // assigns through kFields[count].second.
      record.*kFields[count].second = reader.read_optional_string(kExpected, read);
      if (!read) {
        break;
      }
      ++count;
    }
    // A short array ends the loop by itself: four elements leave count at 4 and fail here. A
    // failure already recorded is left as it is.
    if (!reader.failed() && count != kArrayFields) {
      reader.fail_here("invalid length, expected a five-field record");
    }
  } else if (start == '{') {
    reader.begin_object();
    std::array<bool, kFields.size()> seen{};
    for (bool first = true; auto key = reader.next_key(first); first = false) {
      auto const field = std::find_if(kFields.begin(), kFields.end(), [&](auto const& entry) { return entry.first == *key; });
      if (field == kFields.end()) {
        // An unknown member is read past, not remembered, so the next write of the record drops
        // it.
        reader.skip_value();
        continue;
      }
      auto const index = static_cast<std::size_t>(field - kFields.begin());
      // Without this check the later of two equal keys would silently replace the earlier value.
      if (seen[index]) {
        reader.fail_at_key("duplicate field `" + *key + "`");
        break;
      }
      seen[index] = true;
      bool read = false;
      record.*field->second = reader.read_optional_string(kExpected, read);
    }
  } else {
    reader.fail_invalid_type("struct StoredCredentials");
  }
  // The branches above only mark the reader as failed; here a failure becomes the result,
  // including one caused by bytes after the value.
  if (!reader.finish()) {
    return fail(reader.fault());
  }
  return record;
}

Result<std::string> vault_model_api_key(LocalCredentialVault& vault) {
  return read_credential(vault, &StoredCredentials::model_api_key);
}
Result<std::string> vault_refresh_token(LocalCredentialVault& vault) {
  return read_credential(vault, &StoredCredentials::refresh_token);
}
Result<std::string> vault_github_token(LocalCredentialVault& vault) {
  return read_credential(vault, &StoredCredentials::github_token);
}

Status vault_save_model_api_key(LocalCredentialVault& vault, std::string_view key) {
  return save_credential(vault, &StoredCredentials::model_api_key, key);
}
Status vault_save_refresh_token(LocalCredentialVault& vault, std::string_view token) {
  return save_credential(vault, &StoredCredentials::refresh_token, token);
}
Status vault_save_github_token(LocalCredentialVault& vault, std::string_view token) {
  return save_credential(vault, &StoredCredentials::github_token, token);
}

Status vault_clear_model_api_key(LocalCredentialVault& vault) {
  return clear_credential(vault, &StoredCredentials::model_api_key);
}
Status vault_clear_refresh_token(LocalCredentialVault& vault) {
  return clear_credential(vault, &StoredCredentials::refresh_token);
}
Status vault_clear_github_token(LocalCredentialVault& vault) {
  return clear_credential(vault, &StoredCredentials::github_token);
}

Status vault_save_login_password(LocalCredentialVault& vault, std::string_view username, std::string_view password) {
  // Refused before the lock: this answer comes even from a broken or damaged store.
  if (password.empty()) {
    return fail(std::string(kVaultEmptyPasswordText));
  }
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Status {
    // Name and password change in one save, so the stored pair belongs together. Only the name is
    // trimmed, as spaces may be part of a password.
    auto name = ORV_TRY(require_non_empty_credential(username));
    record.login_username = std::move(name);
    record.login_password = std::string(password);
    return save_stored_credentials(vault.dir(), record);
  });
}

// Forgets the name along with the password; vault_save_login_username is the call that keeps a
// name alone.
Status vault_forget_login_password(LocalCredentialVault& vault) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Status {
    record.login_username = std::nullopt;
    record.login_password = std::nullopt;
    return save_stored_credentials(vault.dir(), record);
  });
}

Result<std::string> vault_saved_password_for(LocalCredentialVault& vault, std::string_view account) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Result<std::string> {
    // Only the asked name is trimmed, since the stored one was trimmed when saved: " anna " finds
    // "anna", while "Anna" does not.
    if (!record.login_username || *record.login_username != trim_unicode_whitespace(account)) {
      return fail("已保存密码不属于当前账号，请重新输入密码");
    }
    if (!record.login_password || record.login_password->empty()) {
      return fail("未找到已保存密码");
    }
    return *record.login_password;
  });
}

// Tells whether a password is saved without handing it out. A blank name is answered as none and
// an empty password as not saved.
Result<SavedLogin> vault_saved_login(LocalCredentialVault& vault) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Result<SavedLogin> {
    SavedLogin saved;
    if (record.login_username && !trim_unicode_whitespace(*record.login_username).empty()) {
      saved.username = record.login_username;
    }
    saved.password_saved = record.login_password && !record.login_password->empty();
    return saved;
  });
}

Status vault_save_login_username(LocalCredentialVault& vault, std::string_view username) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Status {
    auto name = ORV_TRY(require_non_empty_credential(username));
    record.login_username = std::move(name);
    // The old password may belong to another account, so it goes even when the name stays the
    // same.
    record.login_password = std::nullopt;
    return save_stored_credentials(vault.dir(), record);
  });
}

Result<StoredCredentials> vault_read_record(LocalCredentialVault& vault) {
  return with_loaded_record(vault, [](StoredCredentials& record) -> Result<StoredCredentials> { return record; });
}

Result<StoredCredentials> vault_change_record(LocalCredentialVault& vault,
                                              std::function<Status(StoredCredentials&)> const& change) {
  return with_loaded_record(vault, [&](StoredCredentials& record) -> Result<StoredCredentials> {
    // Copied before the edit, both to notice a change that alters nothing and to answer the
    // earlier state.
    StoredCredentials const before = record;
    ORV_TRY(change(record));
    // An unchanged record skips the save, so no file is rewritten, created or removed.
    if (record == before) {
      return before;
    }
    ORV_TRY(save_stored_credentials(vault.dir(), record));
    return before;
  });
}

// Takes the lock without loading: the given record replaces whatever is stored, so undecryptable
// data does not stand in the way, though an unusable key still does. An empty record removes both
// files.
Status vault_write_record(LocalCredentialVault& vault, StoredCredentials const& record) {
  auto lock = vault.lock().lock();
  if (!lock) {
    return fail(std::string(kVaultUnavailableText));
  }
  return save_stored_credentials(vault.dir(), record);
}

Status vault_reset_damaged_store(LocalCredentialVault& vault) {
  auto lock = vault.lock().lock();
  if (!lock) {
    return fail(std::string(kVaultUnavailableText));
  }
  auto const& dir = vault.dir();
  bool damaged = false;
  if (!file_exists(data_file(dir))) {
    // With no data file the load ignores the key, yet a key of, say, 31 bytes would make the next
    // non-empty save fail. This counts that case as damage too.
    auto const key = read_whole_file(key_file(dir));
    damaged = key && key->size() != kKeyBytes;
  }
  if (load_stored_credentials(dir) && !damaged) {
    return fail("登录存储没有损坏，无需重置");
  }
  auto const uuid = uuid_v4();
  if (!uuid) {
    return fail("无法保留损坏的登录存储，请检查目录权限");
  }
  // The uuid keeps folders set aside earlier from clashing with this one. The next non-empty save
  // makes a new folder and a new key.
  auto const aside = dir.parent_path() / (dir.filename().string() + ".damaged-" + *uuid);
  if (!file_operations().rename(dir, aside)) {
    return fail("无法保留损坏的登录存储，请检查目录权限");
  }
  return ok();
}

// Only the length of the middle part is checked, not its characters: "credentials." needs 12 + 36
// + 4 = 52 characters in all, "credential." 51. The key and data files do not end in ".tmp" and so
// never match.
bool is_vault_temporary_name(std::string_view name) {
  constexpr std::size_t kUuidLength = 36;
  for (std::string_view const stem : {"credentials.", "credential."}) {
    if (name.starts_with(stem) && name.ends_with(".tmp") && name.size() == stem.size() + kUuidLength + 4) {
      return true;
    }
  }
  return false;
}

void vault_remove_stray_temporaries(LocalCredentialVault& vault) {
  auto lock = vault.lock().lock();
  if (!lock) {
    return;
  }
  std::error_code error;
  // The error-code forms keep a folder that does not exist yet from throwing: the loop then simply
  // does not run.
  for (fs::directory_iterator it(vault.dir(), error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (is_vault_temporary_name(it->path().filename().native()) && it->is_regular_file(ignored)) {
      (void)file_operations().remove_file(it->path());
    }
  }
}

void manage_credential_vault(AppHandle& app) {
  app.state().manage(std::make_shared<LocalCredentialVault>(DataFolderLayout::of(app).credential_vault()));
}

// The shared pointer keeps the vault alive while the caller uses it. An unmanaged vault is
// answered with the same text as a broken lock.
Result<std::shared_ptr<LocalCredentialVault>> managed_vault(AppHandle& app) {
  auto vault = app.state().try_get<LocalCredentialVault>();
  if (!vault) {
    return fail(std::string(kVaultUnavailableText));
  }
  return vault;
}

Status save_refresh_token(AppHandle& app, std::string_view token) {
  auto vault = ORV_TRY(managed_vault(app));
  return vault_save_refresh_token(*vault, token);
}

Status clear_refresh_token(AppHandle& app) {
  auto vault = ORV_TRY(managed_vault(app));
  return vault_clear_refresh_token(*vault);
}

}  // namespace orv
