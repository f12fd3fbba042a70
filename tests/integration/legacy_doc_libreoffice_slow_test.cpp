// Word 97 documents made by LibreOffice from the text fixtures, read back by the legacy document reader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/files.h"
#include "support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "workspace/extracted_reference.h"
#include "workspace/legacy_doc.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

class LegacyDocLibreOffice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new testing::TempDir();
    fs::path const fixtures = testing::fixtures_dir() / "legacy-doc";
    SpawnOptions options;
    options.executable = "soffice";
    // A private profile, so that tests running at the same time never share one.
    options.arguments = {"--headless", "-env:UserInstallation=file://" + (temp_->path() / "profile").string(),
                         "--convert-to", "doc:MS Word 97", "--outdir", temp_->path().string(),
                         (fixtures / "chinese.txt").string(), (fixtures / "english.txt").string(),
                         (fixtures / "table.fodt").string()};
    options.stdin_mode = StdioMode::Null;
    auto run = run_and_capture(options, {}, std::chrono::seconds(240));
    conversion_ = run ? (run->timed_out ? "soffice timed out" : run->stdout_text + run->stderr_text) : run.error();
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }

  static fs::path converted(char const* name) { return temp_->path() / name; }
  static std::string fixture(char const* name) {
    auto text = read_file_text(testing::fixtures_dir() / "legacy-doc" / name);
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
  }

  static inline testing::TempDir* temp_ = nullptr;
  static inline std::string conversion_;
};

TEST_F(LegacyDocLibreOffice, DocumentsComeBackAsTheirFixtureTexts) {
  struct Case {
    char const* doc;
    char const* expected;
  };
  // Paragraphs become line feeds, table cells (and row ends) tabs; the page-number field keeps its instruction
  // text and its result, without the field marks.
  for (Case const c : {Case{"chinese.doc", "chinese.txt"}, Case{"english.doc", "english.txt"},
                       Case{"table.doc", "table.expected.txt"}}) {
    ASSERT_TRUE(fs::exists(converted(c.doc))) << conversion_;
    auto text = extract_legacy_doc_text(converted(c.doc));
    ASSERT_TRUE(text.has_value()) << c.doc << ": " << text.error();
    EXPECT_EQ(text->text, fixture(c.expected)) << c.doc;
    EXPECT_TRUE(text->warnings.empty());
  }
}

// The local reference extractor hands a .doc inside the project to the same reader.
TEST_F(LegacyDocLibreOffice, LocalReferenceOfKindDoc) {
  ASSERT_TRUE(fs::exists(converted("chinese.doc"))) << conversion_;
  fs::create_directories(temp_->path() / "project" / "refs");
  fs::copy_file(converted("chinese.doc"), temp_->path() / "project" / "refs" / "旧版.DOC");
  auto reference = extract_local_reference_text((temp_->path() / "project").string(), "refs/旧版.DOC");
  ASSERT_TRUE(reference.has_value()) << reference.error();
  EXPECT_EQ(reference->kind, "doc");
  EXPECT_EQ(reference->text, fixture("chinese.txt"));
  EXPECT_TRUE(reference->warnings.empty());
  EXPECT_FALSE(reference->image_data_url.has_value());
}

}  // namespace
}  // namespace orv
