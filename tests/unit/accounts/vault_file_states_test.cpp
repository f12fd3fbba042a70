/*
 * Drives the credential vault through the states its folder can be in: absent, fresh, damaged,
 * symlinked, locked out, or failing during a write. Most tests save through the vault functions,
 * then read or alter the key and record files directly and check both the answer and the bytes
 * left on disk. The helpers at the top give that raw access, and the fixture gives each test its
 * own temporary folder. Fault objects replace the process's file or random source for a single
 * call and must be withdrawn before the next normal vault call.
 */
#include "accounts/local_vault.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/crypto.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as an empty vector, not as an error, so a comparison with
// earlier bytes also catches a file that has vanished, as long as the earlier bytes were not
// empty.
Bytes read_bytes(fs::path const& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_bytes(fs::path const& path, Bytes const& bytes) {
  // Truncation matters when the new content is shorter: a 13-byte record written over a longer one
  // must not keep the old tail. The stream closes on return, so the vault sees the full content in
  // its next call.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(fs::path const& path) {
  struct stat info {};
  // lstat reports on a symlink itself, not on its target. The mask drops the file type and keeps
  // the permission bits together with setuid, setgid and sticky, so an unexpected special bit
  // fails the comparison too.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Lists direct children only, sorted by the set. Comparing the whole set, not just looking for
// expected names, is what exposes a leftover temporary file. The directory must exist, or the
// iterator throws.
std::set<std::string> names_in(fs::path const& dir) {
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The span borrows the text's memory, so the text must outlive the call that uses it.
std::span<std::uint8_t const> bytes_of(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// Seals a plaintext the way the vault does, to make records that the vault would never write.
Bytes seal_plaintext(Bytes const& key, std::string_view plaintext) {
  // A fixed nonce works here because it travels inside the record and the reader takes it from
  // there. The associated data, by contrast, is not stored and must equal the vault's, or opening
  // fails.
  std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto sealed = chacha20_poly1305_seal(std::span<std::uint8_t const, 32>(key.data(), 32), nonce,
                                       bytes_of(kVaultAssociatedData), bytes_of(plaintext));
  // Record layout: version byte at 0, nonce at 1 to 12, then ciphertext with its 16-byte tag from
  // 13 on. That makes 1 + 12 + 16 = 29 bytes on top of the plaintext.
  Bytes file{0x01};
  file.insert(file.end(), nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

struct VaultFolder {
  // Must stay declared before the vault, whose initializer calls temp.path(); members are built in
  // declaration order.
  TempDir temp;
  // The application data folder does not exist yet either: the first save makes both.
  LocalCredentialVault vault{temp.path() / "profile" / "local-credentials"};
  fs::path data() const { return vault.dir() / "credentials.bin"; }
  fs::path key() const { return vault.dir() / "credential.key"; }
};

// The folder is a separate base, not part of the fixture itself, so that a test can also build
// extra ones, as the damage test does for each case.
struct VaultFileStates : ::testing::Test, VaultFolder {};

TEST_F(VaultFileStates, FreshProfileReadsEmptyAndClearsCreateNothing) {
  EXPECT_EQ(vault_model_api_key(vault).error(), "未找到已保存的登录状态");
  EXPECT_EQ(vault_refresh_token(vault).error(), "未找到已保存的登录状态");
  EXPECT_EQ(vault_github_token(vault).error(), "未找到已保存的登录状态");
  // With no record, the saved-login query succeeds with empty fields, while the single-credential
  // getters answer an error.
  auto const saved = vault_saved_login(vault).value();
  EXPECT_FALSE(saved.username);
  EXPECT_FALSE(saved.password_saved);
  EXPECT_TRUE(vault_clear_model_api_key(vault));
  EXPECT_TRUE(vault_clear_refresh_token(vault));
  EXPECT_TRUE(vault_clear_github_token(vault));
  EXPECT_TRUE(vault_forget_login_password(vault));
  EXPECT_FALSE(fs::exists(temp.path() / "profile"));
}

TEST_F(VaultFileStates, FirstSaveMakesAPrivateFolderKeyAndRecordOfTheDocumentedSize) {
  std::string const token = "refresh-token-0123456789";
  ASSERT_TRUE(vault_save_refresh_token(vault, token));

  EXPECT_EQ(mode_of(temp.path() / "profile"), 0700u);
  EXPECT_EQ(mode_of(vault.dir()), 0700u);
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(mode_of(data()), 0600u);
  EXPECT_EQ(names_in(vault.dir()), (std::set<std::string>{"credential.key", "credentials.bin"}));
  // The key file holds the raw 32 key bytes with no header, which is why tests can use its content
  // directly as a cipher key.
  EXPECT_EQ(fs::file_size(key()), 32u);
  // The compact record with four nulls is 99 bytes plus the token; the frame adds 29.
  EXPECT_EQ(fs::file_size(data()), 128u + token.size());
  EXPECT_EQ(read_bytes(data()).front(), 0x01);
  EXPECT_EQ(vault_refresh_token(vault).value(), token);
}

TEST_F(VaultFileStates, EverySaveTakesAFreshNonceAndKeepsTheKey) {
  ASSERT_TRUE(vault_save_github_token(vault, "gh"));
  auto const key_before = read_bytes(key());
  auto const first = read_bytes(data());
  ASSERT_TRUE(vault_save_github_token(vault, "gh"));
  auto const second = read_bytes(data());
  EXPECT_NE(first, second);
  // The half-open range from 1 to 13 is the 12-byte nonce. Comparing it separately shows that the
  // nonce itself changed; the same value is saved twice, so the plaintext has no part in the
  // difference.
  EXPECT_NE(Bytes(first.begin() + 1, first.begin() + 13), Bytes(second.begin() + 1, second.begin() + 13));
  EXPECT_EQ(read_bytes(key()), key_before);
  EXPECT_EQ(vault_github_token(vault).value(), "gh");
}

TEST_F(VaultFileStates, TrimmedValuesAndBlankValuesRefusedWithoutTouchingFiles) {
  // Trimming covers Unicode white space as well as ASCII: the ideographic space U+3000 here, and
  // the no-break space U+00A0 in the refused values below.
  ASSERT_TRUE(vault_save_model_api_key(vault, "\u3000 sk-1 \n"));
  EXPECT_EQ(vault_model_api_key(vault).value(), "sk-1");
  auto const data_before = read_bytes(data());
  auto const key_before = read_bytes(key());
  for (auto const& save : std::vector<std::function<Status()>>{
           [&] { return vault_save_model_api_key(vault, " \t"); },
           [&] { return vault_save_refresh_token(vault, ""); },
           [&] { return vault_save_github_token(vault, "\u00a0"); },
           [&] { return vault_save_login_username(vault, "  "); },
           [&] { return vault_save_login_password(vault, " ", "secret"); },
       }) {
    EXPECT_EQ(save().error(), "不能保存空凭证");
  }
  EXPECT_EQ(read_bytes(data()), data_before);
  EXPECT_EQ(read_bytes(key()), key_before);
}

TEST_F(VaultFileStates, ClearingTheLastFieldRemovesBothFilesAndTheNextSaveMakesANewKey) {
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  auto const first_key = read_bytes(key());
  ASSERT_TRUE(vault_clear_refresh_token(vault));
  // Clearing the last field deletes the files but leaves the empty folder in place, unlike a
  // reset, which moves the whole folder away.
  EXPECT_TRUE(fs::is_directory(vault.dir()));
  EXPECT_TRUE(names_in(vault.dir()).empty());
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  EXPECT_NE(read_bytes(key()), first_key);
}

// One way to spoil a healthy store, with the text that each later call must answer until the
// reset.
struct DamageCase {
  std::string name;
  std::function<void(VaultFolder&)> damage;
  std::string text;
};

TEST_F(VaultFileStates, DamagedStoresAnswerTheirTextEverywhereUntilReset) {
  // The cases follow the order of checks on loading. 13 bytes hold a version and nonce but nothing
  // sealed, so the record counts as damaged. 20 bytes leave 7 after that prefix, too few for the
  // 16-byte tag, and fail as undecryptable. The duplicate key is sealed correctly, so it decrypts
  // and is refused only by the JSON reader.
  std::vector<DamageCase> const cases = {
      {"key missing", [](VaultFolder& f) { fs::remove(f.key()); }, "本机登录状态密钥不可用，请重新登录"},
      {"13-byte record", [](VaultFolder& f) { write_bytes(f.data(), Bytes(13, 0x01)); }, "本机登录状态已损坏，请重新登录"},
      {"version 2",
       [](VaultFolder& f) {
         auto bytes = read_bytes(f.data());
         bytes[0] = 0x02;
         write_bytes(f.data(), bytes);
       },
       "本机登录状态已损坏，请重新登录"},
      {"31-byte key", [](VaultFolder& f) { write_bytes(f.key(), Bytes(31, 7)); }, "本机登录状态已损坏，请重新登录"},
      {"20-byte record", [](VaultFolder& f) { write_bytes(f.data(), Bytes{0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7}); },
       "本机登录状态无法解密，请重新登录"},
      {"other key", [](VaultFolder& f) { write_bytes(f.key(), Bytes(32, 7)); }, "本机登录状态无法解密，请重新登录"},
      {"duplicate key in the plaintext",
       [](VaultFolder& f) {
         write_bytes(f.data(), seal_plaintext(read_bytes(f.key()), R"({"modelApiKey":"a","modelApiKey":"b"})"));
       },
       "本机登录状态格式无效"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since a reset leaves a renamed sibling behind and the check
    // below expects exactly one.
    VaultFolder fixture;
    LocalCredentialVault& v = fixture.vault;
    ASSERT_TRUE(vault_save_model_api_key(v, "sk"));
    c.damage(fixture);
    // Taken after the damage, so the later comparison proves that refused saves and clears neither
    // repair nor overwrite the record.
    auto const data_before = read_bytes(fixture.data());

    EXPECT_EQ(vault_model_api_key(v).error(), c.text);
    EXPECT_EQ(vault_saved_login(v).error(), c.text);
    EXPECT_EQ(vault_save_refresh_token(v, " ").error(), c.text);  // the load fails before the argument check
    EXPECT_EQ(vault_save_refresh_token(v, "rt").error(), c.text);
    EXPECT_EQ(vault_clear_model_api_key(v).error(), c.text);
    EXPECT_EQ(read_bytes(fixture.data()), data_before);

    ASSERT_TRUE(vault_reset_damaged_store(v));
    EXPECT_FALSE(fs::exists(v.dir()));
    // The reset renames the folder beside its old place, adding a 36-character suffix, so the
    // damaged record stays available byte for byte while the vault starts again as empty.
    auto const siblings = names_in(v.dir().parent_path());
    ASSERT_EQ(siblings.size(), 1u);
    EXPECT_TRUE(siblings.begin()->starts_with("local-credentials.damaged-"));
    EXPECT_EQ(siblings.begin()->size(), std::string("local-credentials.damaged-").size() + 36);
    EXPECT_EQ(read_bytes(v.dir().parent_path() / *siblings.begin() / "credentials.bin"), data_before);
    EXPECT_EQ(vault_model_api_key(v).error(), "未找到已保存的登录状态");
  }
}

TEST_F(VaultFileStates, AnySingleChangedByteFailsAuthentication) {
  ASSERT_TRUE(vault_save_login_password(vault, "user", "pw"));
  auto const original = read_bytes(data());
  // Starts at 1 because byte 0 is the version, and a wrong version answers the "damaged" text
  // instead. Flipping one bit in the nonce, ciphertext or tag must each break authentication.
  for (std::size_t i = 1; i < original.size(); ++i) {
    auto changed = original;
    changed[i] ^= 0x01;
    write_bytes(data(), changed);
    EXPECT_EQ(vault_saved_login(vault).error(), "本机登录状态无法解密，请重新登录") << "byte " << i;
  }
  write_bytes(data(), original);
  EXPECT_EQ(vault_saved_login(vault).value().username, "user");
}

TEST_F(VaultFileStates, ShortKeyWithoutRecordReadsEmptyRefusesSavesAndIsReset) {
  fs::create_directories(vault.dir());
  write_bytes(key(), Bytes(31, 9));
  // Without a record the key's length does not affect reading, so the answer is simply "not
  // found". Saving needs the key and refuses 31 bytes instead of replacing them; only a reset
  // clears the way for a new key.
  EXPECT_EQ(vault_refresh_token(vault).error(), "未找到已保存的登录状态");
  EXPECT_EQ(vault_save_refresh_token(vault, "rt").error(), "本机登录密钥无效");
  EXPECT_FALSE(fs::exists(data()));
  ASSERT_TRUE(vault_reset_damaged_store(vault));
  EXPECT_FALSE(fs::exists(vault.dir()));
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  EXPECT_EQ(fs::file_size(key()), 32u);
}

// A reset would log the user out, so it is refused unless the store is really damaged; a store
// with no files counts as undamaged.
TEST_F(VaultFileStates, ResetRefusesEmptyAndHealthyStores) {
  EXPECT_EQ(vault_reset_damaged_store(vault).error(), "登录存储没有损坏，无需重置");
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  EXPECT_EQ(vault_reset_damaged_store(vault).error(), "登录存储没有损坏，无需重置");
  EXPECT_EQ(vault_refresh_token(vault).value(), "rt");
}

TEST_F(VaultFileStates, RecordReachedThroughASymlinkIsReadButNeverReplaced) {
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  auto const elsewhere = temp.path() / "elsewhere.bin";
  fs::rename(data(), elsewhere);
  // The link sits at the record's usual path while the real file lies outside the vault folder.
  // Loading follows it; saving must refuse before it changes either the link or its target.
  fs::create_symlink(elsewhere, data());
  auto const before = read_bytes(elsewhere);

  EXPECT_EQ(vault_refresh_token(vault).value(), "rt");
  EXPECT_EQ(vault_save_github_token(vault, "gh").error(), "本机登录状态路径不能是符号链接");
  EXPECT_EQ(read_bytes(elsewhere), before);
  EXPECT_TRUE(fs::is_symlink(data()));
  EXPECT_EQ(names_in(vault.dir()), (std::set<std::string>{"credential.key", "credentials.bin"}));
}

TEST_F(VaultFileStates, BrokenLockAnswersWithoutTouchingAnyFile) {
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  try {
    // The exception unwinds while the guard is held, which marks the lock as broken for every
    // later vault call.
    auto lock = vault.lock().lock();
    throw std::runtime_error("failure inside a vault operation");
  } catch (std::runtime_error const&) {
  }
  fs::remove(key());  // a load would now fail with its own text
  std::string const broken = "本机登录存储不可用";
  EXPECT_EQ(vault_refresh_token(vault).error(), broken);
  EXPECT_EQ(vault_save_github_token(vault, "gh").error(), broken);
  EXPECT_EQ(vault_clear_refresh_token(vault).error(), broken);
  EXPECT_EQ(vault_saved_login(vault).error(), broken);
  EXPECT_EQ(vault_saved_password_for(vault, "u").error(), broken);
  EXPECT_EQ(vault_save_login_password(vault, "u", "pw").error(), broken);
  // An empty password is refused before the lock is taken, so this call keeps its own text even
  // now.
  EXPECT_EQ(vault_save_login_password(vault, "u", "").error(), "不能保存空密码");
  EXPECT_EQ(vault_reset_damaged_store(vault).error(), broken);
  EXPECT_TRUE(fs::exists(data()));
}

TEST_F(VaultFileStates, ExtraMembersOfTheRecordAreReadAndDroppedAtTheNextSave) {
  ASSERT_TRUE(vault_save_github_token(vault, "gh"));
  auto const key_bytes = read_bytes(key());
  // The unknown member is nested to show that the reader skips whole structures, not just plain
  // values.
  write_bytes(data(), seal_plaintext(key_bytes, R"({"future":{"nested":[1,{"a":null}]},"githubToken":"gh"})"));
  EXPECT_EQ(vault_github_token(vault).value(), "gh");

  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  auto const file = read_bytes(data());
  // Opens the record by hand, because the vault's getters could not show whether the unknown
  // member was dropped. The spans point into the local vectors, which must stay alive during the
  // call.
  auto const plaintext = chacha20_poly1305_open(std::span<std::uint8_t const, 32>(key_bytes.data(), 32),
                                                std::span<std::uint8_t const>(file).subspan<1, 12>(),
                                                bytes_of(kVaultAssociatedData),
                                                std::span<std::uint8_t const>(file).subspan(13))
                             .value();
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()),
            R"({"modelApiKey":null,"refreshToken":"rt","githubToken":"gh","loginUsername":null,"loginPassword":null})");
}

class FailingRename final : public FileOperations {
 public:
  // Only the rename fails; other operations keep the base class's behaviour, so a save gets as far
  // as putting its new file in place.
  Status rename(fs::path const&, fs::path const&) override { return fail("rename refused"); }
};

TEST_F(VaultFileStates, FailedReplacementKeepsTheOldRecordAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  auto const before = read_bytes(data());
  FailingRename failing;
  set_file_operations_for_testing(&failing);
  auto const saved = vault_save_github_token(vault, "gh");
  // Withdrawn before the checks, since the pointer refers to a local object that ends with the
  // test.
  set_file_operations_for_testing(nullptr);

  EXPECT_EQ(saved.error(), "无法原子保存本机登录状态");
  EXPECT_EQ(read_bytes(data()), before);
  EXPECT_EQ(names_in(vault.dir()), (std::set<std::string>{"credential.key", "credentials.bin"}));
  EXPECT_EQ(vault_github_token(vault).error(), "未找到已保存的登录状态");
}

TEST_F(VaultFileStates, ResetThatCannotMoveTheFolderSaysSo) {
  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  // Removing the key makes the store count as damaged; otherwise the reset would be refused before
  // it reached the rename.
  fs::remove(key());
  FailingRename failing;
  set_file_operations_for_testing(&failing);
  auto const reset = vault_reset_damaged_store(vault);
  set_file_operations_for_testing(nullptr);
  EXPECT_EQ(reset.error(), "无法保留损坏的登录存储，请检查目录权限");
  EXPECT_TRUE(fs::exists(data()));
}

class FailingRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
};

TEST_F(VaultFileStates, RandomSourceFailuresAnswerTheirTexts) {
  FailingRandom failing;
  set_random_source_for_testing(&failing);
  // With no key file yet, key generation is the first to need random bytes. Once a key exists, as
  // in the second half, the nonce is the first to fail, hence the different text.
  auto const without_key = vault_save_refresh_token(vault, "rt");
  set_random_source_for_testing(nullptr);
  EXPECT_EQ(without_key.error(), "无法生成本机登录密钥");

  ASSERT_TRUE(vault_save_refresh_token(vault, "rt"));
  set_random_source_for_testing(&failing);
  auto const with_key = vault_save_github_token(vault, "gh");
  set_random_source_for_testing(nullptr);
  EXPECT_EQ(with_key.error(), "无法生成登录加密随机数");
  EXPECT_EQ(vault_github_token(vault).error(), "未找到已保存的登录状态");
}

}  // namespace
}  // namespace orv
