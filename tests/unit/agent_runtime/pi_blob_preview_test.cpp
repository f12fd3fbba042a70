/*
 * Checks how a blob reference becomes a data URL: the reference is parsed, a file is looked up in
 * the blob folder by digest, and its kind, size, digest and leading bytes decide whether it is
 * answered or refused. The fixture writes real files below a temporary folder, named by the digest
 * of their content, and single tests then break one of those conditions. Since a file often breaks
 * a later condition as well, the expected error also shows which check comes first. The last test
 * repeats the read through the command, which has to find the folder from the application's data
 * folder.
 */
#include "agent_runtime/pi_blob_preview.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/base64.h"
#include "support/crypto.h"
#include "support/hex.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/agent_runtime/command_harness.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::TempDir;

std::string const kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
std::string const kJpeg = "\xff\xd8\xff\xe0jpeg body";
// The s suffix keeps the zero bytes; as a plain literal the text would end at the first of them.
std::string const kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;

std::string digest_of(std::string_view content) { return hex_lower(sha256(content)); }
std::string reference_of(std::string_view content) { return "blob:sha256:" + digest_of(content); }
std::string data_url(std::string_view type, std::string_view content) {
  return "data:" + std::string(type) + ";base64," + base64_encode(content);
}

// The blob folder is not created up front. It appears with the first `store`, or a test makes it
// itself, so the case of a missing folder can be tested too.
struct PiBlobPreviewTest : ::testing::Test {
  fs::path blobs() const { return temp.path() / "omp-home" / "blobs"; }
  // Stores `content` under its digest plus `suffix`, as the runtime names its blob files.
  fs::path store(std::string_view content, std::string_view suffix = "") const {
    return temp.write(fs::path("omp-home") / "blobs" / (digest_of(content) + std::string(suffix)), content);
  }
  Result<std::string> read(std::string_view reference) const { return read_pi_blob_image(blobs(), reference); }

  TempDir temp;
};

TEST(SniffBlobImageTypeTest, LeadingBytesDecideInTableOrder) {
  struct Case {
    std::string content;
    std::optional<std::string_view> type;
  };
  // Signatures are tried whole and one byte short. For RIFF the word WEBP has to stand at bytes 8
  // to 11, and the four bytes before it do not matter: zeros pass here, and `kWebp` has another
  // value there.
  Case const cases[] = {
      {kPng, "image/png"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xff\xd8\xff", "image/jpeg"},
      {"\xff\xd8", std::nullopt},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"RIFF\0\0\0\0WEB"s, std::nullopt},
      {"RIFF\0\0\0\0WAVE"s, std::nullopt},
      {"GIF89a", std::nullopt},
      {"", std::nullopt},
  };
  for (auto const& c : cases) {
    // The content is not printable, so a failure shows it in hex.
    EXPECT_EQ(sniff_blob_image_type(c.content), c.type) << hex_lower(c.content);
  }
}

TEST_F(PiBlobPreviewTest, AnswersTheDataUrlOfEachFormatWhateverTheExtension) {
  store(kPng);
  store(kJpeg, ".png");  // the extension only helps to find the file
  store(kWebp, ".webp");
  EXPECT_EQ(read(reference_of(kPng)).value(), data_url("image/png", kPng));
  EXPECT_EQ(read(reference_of(kJpeg)).value(), data_url("image/jpeg", kJpeg));
  EXPECT_EQ(read(reference_of(kWebp)).value(), data_url("image/webp", kWebp));

  // Spelled out without `data_url`, so that a mistake in that helper cannot hide one in the
  // reader.
  std::string const exact = "data:image/jpeg;base64," + base64_encode(kJpeg);
  EXPECT_EQ(read(reference_of(kJpeg)).value(), exact);

  // Surrounding white space and upper-case digits find the file named in lower case.
  std::string const upper = "blob:sha256:" + ascii_uppercase(digest_of(kPng));
  // U+3000 is the ideographic space: trimming covers Unicode white space, not just ASCII.
  EXPECT_EQ(read(" \n" + upper + "\t\u3000").value(), data_url("image/png", kPng));
}

TEST_F(PiBlobPreviewTest, RefusesReferencesOfAnyOtherForm) {
  // The blob itself exists, so a refusal below comes from the form of the reference and not from a
  // missing file.
  store(kPng);
  std::string const digest = digest_of(kPng);
  // Two cases keep the full 64 characters, so a check of length alone would pass them: the one
  // ending in "g", and "../" followed by the 61 digits left after dropping three.
  std::string const cases[] = {
      "",
      "blob:sha256:",
      "BLOB:SHA256:" + digest,
      "blob:sha256:" + digest.substr(1),
      "blob:sha256:" + digest + "0",
      "blob:sha256:" + digest.substr(1) + "g",
      "blob:sha512:" + digest,
      "blob:sha256:" + digest + ".png",
      "blob:sha256:../" + digest.substr(3),
      digest,
  };
  for (auto const& reference : cases) {
    auto const answer = read(reference);
    ASSERT_FALSE(answer) << reference;
    EXPECT_EQ(answer.error(), kBlobReferenceInvalidText) << reference;
  }
}

TEST_F(PiBlobPreviewTest, FirstExistingCandidateDecidesWhateverItIs) {
  // A bare name holding other content wins over a matching .png: its content fails the check.
  fs::path const bare = temp.write(fs::path("omp-home") / "blobs" / digest_of(kPng), kJpeg);
  store(kPng, ".png");
  EXPECT_EQ(read(reference_of(kPng)).error(), kBlobDigestMismatchText);

  // With the bare name gone the .png file is next in line, and its content matches.
  fs::remove(bare);
  EXPECT_EQ(read(reference_of(kPng)).value(), data_url("image/png", kPng));

  // .png comes before .jpg, .jpeg and .webp.
  store(kJpeg, ".webp");
  // The stale .jpg is met before the good .webp. The mismatch is answered at once, with no search
  // for a later candidate that would fit.
  temp.write(fs::path("omp-home") / "blobs" / (digest_of(kJpeg) + ".jpg"), "stale");
  EXPECT_EQ(read(reference_of(kJpeg)).error(), kBlobDigestMismatchText);

  // A folder under the bare name is refused even though the .png file exists.
  fs::create_directory(bare);
  EXPECT_EQ(read(reference_of(kPng)).error(), kBlobEntryUnusableText);
}

TEST_F(PiBlobPreviewTest, RefusesLinksAndEntriesThatAreNoRegularFile) {
  fs::create_directories(blobs());
  // The target holds the right content, so only its being reached through a link can be the reason
  // for the refusal.
  fs::path const outside = temp.write("outside.png", kPng);
  fs::create_symlink(outside, blobs() / digest_of(kPng));
  EXPECT_EQ(read(reference_of(kPng)).error(), kBlobEntryUnusableText);

  // A link to a good blob inside the folder is refused as well.
  fs::path const inside = store(kJpeg, ".jpg");
  // The bare name is tried before .jpg, so the link is met first and the good file behind it does
  // not help.
  fs::create_symlink(inside, blobs() / digest_of(kJpeg));
  EXPECT_EQ(read(reference_of(kJpeg)).error(), kBlobEntryUnusableText);

  // A FIFO would block a reader until someone writes: refused without waiting.
  ASSERT_EQ(::mkfifo((blobs() / digest_of(kWebp)).c_str(), 0600), 0);
  // If the reader opened the FIFO and waited for a writer, this test would hang here.
  EXPECT_EQ(read(reference_of(kWebp)).error(), kBlobEntryUnusableText);
}

TEST_F(PiBlobPreviewTest, BlobFolderReachedThroughALinkIsUsedCanonically) {
  fs::create_directories(temp.path() / "omp-home");
  fs::path const real = temp.path() / "real-blobs";
  fs::create_directories(real);
  temp.write(fs::path("real-blobs") / digest_of(kPng), kPng);
  // Links are refused for entries in the folder, not for the folder itself, which may live
  // elsewhere.
  fs::create_directory_symlink(real, blobs());
  EXPECT_EQ(read(reference_of(kPng)).value(), data_url("image/png", kPng));
}

TEST_F(PiBlobPreviewTest, MissingFolderAndMissingFileAreTold) {
  EXPECT_EQ(read(reference_of(kPng)).error(), kBlobFolderUnavailableText);
  fs::create_directories(blobs());
  EXPECT_EQ(read(reference_of(kPng)).error(), kBlobMissingText);
}

TEST_F(PiBlobPreviewTest, SizeDigestAndFormatChecks) {
  std::string largest = kPng;
  // Padding with zeros keeps the PNG signature in front, and a file of exactly the limit is still
  // answered.
  largest.resize(kMaxBlobImageBytes, '\0');
  store(largest);
  EXPECT_EQ(read(reference_of(largest)).value(), data_url("image/png", largest));

  // One byte over the limit. Digest and signature are both right, so the size alone is refused.
  std::string oversized = largest + "x";
  store(oversized);
  EXPECT_EQ(read(reference_of(oversized)).error(), kBlobSizeInvalidText);

  // An empty file has a valid digest name too, but zero bytes count as an invalid size.
  store("");
  EXPECT_EQ(read(reference_of("")).error(), kBlobSizeInvalidText);

  fs::path const changed = store(kJpeg);
  // Overwrites the file under its old name. It still starts like a JPEG, but its digest no longer
  // fits the name.
  temp.write(changed.lexically_relative(temp.path()), kJpeg + "tampered");
  EXPECT_EQ(read(reference_of(kJpeg)).error(), kBlobDigestMismatchText);

  // Size and digest pass here, and two bytes are too few for any known signature, so the format
  // check is the one that answers.
  store("\xff\xd8");
  EXPECT_EQ(read(reference_of("\xff\xd8")).error(), kBlobFormatUnsupportedText);
}

TEST_F(PiBlobPreviewTest, HugeFileIsRefusedWithoutBeingRead) {
  // A sparse file of 4 GiB: reading it whole would take that much memory.
  fs::create_directories(blobs());
  fs::path const huge = blobs() / digest_of(kPng);
  temp.write(huge.lexically_relative(temp.path()), kPng);
  // Growing the file adds a hole without writing data. The content no longer matches its name
  // either, so the size error shows that size is checked before the digest.
  fs::resize_file(huge, std::uint64_t{4} << 30);
  EXPECT_EQ(read(reference_of(kPng)).error(), kBlobSizeInvalidText);
}

TEST_F(PiBlobPreviewTest, CommandReadsTheAgentHomeBlobFolder) {
  // The fixture's temporary folder serves as the data folder, and the command has to add
  // "omp-home/blobs" to it by itself.
  testing::CommandHarness harness(temp.path());
  store(kWebp, ".webp");
  EXPECT_EQ(harness.call("load_pi_blob_image", Json{{"reference", " " + reference_of(kWebp) + "\n"}}.dump()).value(),
            Json(data_url("image/webp", kWebp)));
  EXPECT_EQ(harness.call("load_pi_blob_image", Json{{"reference", reference_of(kPng)}}.dump()).error(), kBlobMissingText);
  EXPECT_EQ(harness.call("load_pi_blob_image", R"({"reference":7})").error().find("invalid args `reference`"), 0u);
}

}  // namespace
}  // namespace orv
