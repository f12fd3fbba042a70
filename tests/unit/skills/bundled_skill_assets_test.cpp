/*
 * Checks the exception that lets a few listed large files into built-in skills despite the 512KB
 * limit for a skill file. verify_bundled_skill_asset is tested directly with folder, path, size
 * and content varied one at a time, then read_skill_manifest_text is run over a folder with the
 * exception on and off. A table of two rows made in SetUp stands in for the program's own.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "skills/bundled_skill_assets.h"
#include "skills/skill_manifest.h"
#include "support/crypto.h"
#include "support/hex.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class BundledSkillAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 600 KiB lies above the ordinary limit, so such a file can pass only through the table. The
    // digest is taken after the one byte is changed and must match the final content.
    content_ = std::string(600 * 1024, 'f');
    content_[1234] = 'g';
    digest_ = hex_lower(sha256(content_));
    // Of the two flags, the first admits the file in the documents folder and the second in the
    // presentations folder. Bold is therefore allowed in both and Medium in presentations only.
    table_ = {{
        {"fonts/SourceHanSansCN-Bold.otf", true, true, content_.size(), digest_},
        {"fonts/SourceHanSansCN-Medium.otf", false, true, content_.size(), digest_},
    }};
  }

  // Each folder gets a minimal SKILL.md too, so that the manifest walk can read it as a skill.
  fs::path place(std::string const& folder, std::string const& relative, std::string const& content) {
    temp_.write(fs::path(folder) / "SKILL.md", "---\nname: x\ndescription: d\n---\n");
    return temp_.write(fs::path(folder) / relative, content);
  }

  // The size is passed separately from the file, as a caller would know it from an earlier
  // listing, so a test can let the two disagree.
  bool verify(std::string const& folder, fs::path const& file, std::uint64_t size) {
    return verify_bundled_skill_asset(temp_.path() / folder, file, size, table_);
  }

  TempDir temp_;
  std::string content_;
  std::string digest_;
  std::array<BundledSkillAsset, 2> table_;
};

TEST_F(BundledSkillAssetTest, AdmitsOnlyTheListedFileInItsFolder) {
  auto const presentations = std::string(kBuiltinPresentationsFolder);
  auto const documents = std::string(kBuiltinDocumentsFolder);
  auto const medium = place(presentations, "fonts/SourceHanSansCN-Medium.otf", content_);
  EXPECT_TRUE(verify(presentations, medium, content_.size()));
  auto const medium_in_documents = place(documents, "fonts/SourceHanSansCN-Medium.otf", content_);
  EXPECT_FALSE(verify(documents, medium_in_documents, content_.size()));
  auto const bold = place(documents, "fonts/SourceHanSansCN-Bold.otf", content_);
  EXPECT_TRUE(verify(documents, bold, content_.size()));
  auto const elsewhere = place("orvendale-builtin-spreadsheets", "fonts/SourceHanSansCN-Bold.otf", content_);
  // The content and relative path match a row, but this folder is covered by neither flag.
  EXPECT_FALSE(verify("orvendale-builtin-spreadsheets", elsewhere, content_.size()));

  // A path spelled with a backslash matches the row; a case difference does not.
  auto const backslashed = place(documents, "fonts\\SourceHanSansCN-Bold.otf", content_);
  // On Linux the backslash is part of the file name, so this is a separate file directly in the
  // documents folder.
  EXPECT_TRUE(verify(documents, backslashed, content_.size()));
  auto const lower = place(documents, "fonts/sourcehansanscn-bold.otf", content_);
  EXPECT_FALSE(verify(documents, lower, content_.size()));

  EXPECT_FALSE(verify(documents, bold, content_.size() - 1));  // listed size differs
  auto changed = content_;
  // The length stays the same, so only the digest can tell this file from the listed one.
  changed[99] = 'z';
  auto const altered = place(presentations, "fonts/SourceHanSansCN-Bold.otf", changed);
  EXPECT_FALSE(verify(presentations, altered, content_.size()));

  // The file grew after it was listed: refused once the count passes the listed size.
  std::ofstream(medium, std::ios::app) << "more";
  EXPECT_FALSE(verify(presentations, medium, content_.size()));
}

TEST_F(BundledSkillAssetTest, TheWalkAdmitsKnownAssetsOnlyWithItsAllowance) {
  auto const folder = temp_.path() / std::string(kBuiltinPresentationsFolder);
  place(std::string(kBuiltinPresentationsFolder), "fonts/SourceHanSansCN-Medium.otf", content_);
  // The folder and table are the same in both calls; only the flag differs, and without it the
  // file falls under the ordinary limit.
  EXPECT_TRUE(read_skill_manifest_text(folder, true, table_));
  EXPECT_EQ(read_skill_manifest_text(folder, false, table_).error(),
            "Skill 文件 fonts/SourceHanSansCN-Medium.otf 超过 512KB 安全上限");
  // The program's own table admits nothing: its built-in skills ship no such files.
  EXPECT_FALSE(read_skill_manifest_text(folder, true));
}

}  // namespace
}  // namespace orv
