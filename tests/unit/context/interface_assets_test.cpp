/*
 * Compares the generated, Brotli-compressed asset table with the files it was built from, and
 * checks the script hashes meant for the page policy. Look-ups here go straight to the table,
 * without the address fallbacks that requests pass through. Small tables made at run time add
 * damaged streams, and direct calls of brotli_decode() cover data larger than its buffers.
 */
#include "context/interface_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/base64.h"
#include "support/crypto.h"
#include "support/text.h"
#include "tests/unit/context/asset_table_fixture.h"

namespace orv {
namespace {

std::string as_string(std::vector<std::uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(InterfaceAssets, EveryFixtureFileRoundTripsThroughTheGeneratedTable) {
  auto files = test::fixture_files();
  auto listed = fixture_interface_assets().list();
  // With equal sizes, a listed key missing from the files or a file left out of the table shows up
  // here or in the look-up below.
  ASSERT_EQ(listed.size(), files.size());
  for (auto const& stored : listed) {
    SCOPED_TRACE(std::string(stored.key));
    ASSERT_TRUE(files.contains(std::string(stored.key)));
    // Each stream is self-contained and declares a 22-bit window (WBITS code 0b1011 in the first bits).
    ASSERT_FALSE(stored.stored.empty());
    EXPECT_EQ(stored.stored[0] & 0x0F, 0x0B);
    auto decoded = fixture_interface_assets().get(stored.key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(as_string(*decoded), files.at(std::string(stored.key)));
  }
}

TEST(InterfaceAssets, LookUpIsExactAndCaseSensitive) {
  InterfaceAssets const& assets = fixture_interface_assets();
  EXPECT_TRUE(assets.get("/index.html").has_value());
  // Near misses in case, length and slashes. get() takes the key as it stands, so a caller has to
  // normalise an address first.
  for (std::string_view key : {"index.html", "/Index.html", "/index.htm", "/index.html/", "", "/assets/zeta-Zz9_8Yy7.js"}) {
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(InterfaceAssets, ScriptHashListHoldsTheSha256OfEveryScriptByNameWithoutCase) {
  // The lower-cased key comes first in the pair because sorting compares that member first. The
  // hash decides only between equal keys.
  std::vector<std::pair<std::string, std::string>> scripts;  // lower-cased key, expected entry
  for (auto const& [key, bytes] : test::fixture_files()) {
    if (key.ends_with(".js")) {
      Sha256Digest digest = sha256(bytes);
      scripts.emplace_back(ascii_lowercase(key), "'sha256-" + base64_encode(digest) + "'");
    }
  }
  std::ranges::sort(scripts);
  std::vector<std::string> expected;
  for (auto const& script : scripts) {
    expected.push_back(script.second);
  }

  std::vector<std::string> actual;
  for (CspHashEntry const& entry : fixture_interface_assets().csp_hashes("/index.html")) {
    EXPECT_EQ(entry.kind, CspHashKind::Script);
    // A SHA-256 digest of 32 bytes takes 44 base64 characters. With 8 for 'sha256- and 1 for the
    // closing quote that makes 53.
    EXPECT_EQ(entry.source.size(), 53u);
    actual.emplace_back(entry.source);
  }
  // alpha, index, Zeta: the case-insensitive order differs from the byte order (Zeta first).
  EXPECT_EQ(actual, expected);
  ASSERT_EQ(actual.size(), 3u);
  // Equal entries are kept, so the list can be matched to the files by position.
  EXPECT_EQ(actual[0], actual[2]) << "identical scripts give identical entries, one per file";
  EXPECT_NE(actual[0], actual[1]);
}

TEST(InterfaceAssets, BrokenStreamsCountAsNotFound) {
  std::string page = "<!doctype html><title>x</title>";
  std::string good = testing::brotli_compress(page);
  // Each bad entry fails differently: the stream ends too early, a byte follows its end, the data
  // is no stream, or there is no data. The good entry shows that a damaged neighbour does not
  // spoil the table.
  testing::OwnedAssetTable table({
      {"/good.html", good},
      {"/truncated.html", good.substr(0, good.size() - 2)},
      {"/trailing.html", good + "x"},
      {"/garbage.html", "not a brotli stream at all"},
      {"/empty.html", ""},
  });
  InterfaceAssets const& assets = table.assets();
  ASSERT_TRUE(assets.get("/good.html").has_value());
  EXPECT_EQ(as_string(*assets.get("/good.html")), page);
  for (std::string_view key : {"/truncated.html", "/trailing.html", "/garbage.html", "/empty.html"}) {
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(InterfaceAssets, DecodesFilesLargerThanItsBuffers) {
  // The fixed seed makes the same data on each run, as the standard defines the output of mt19937.
  std::mt19937 generator(7);
  std::string text;
  for (int i = 0; i < 50'000; ++i) {
    // Six equally likely letters hold about 2.6 bits each, so 50,000 of them cannot shrink much
    // below 16 KB. The compressed side is thus larger than 4 KiB as well.
    text += static_cast<char>('a' + generator() % 6);  // compressible, far past 4 KiB in and out
  }
  std::string noise(20'000, '\0');
  for (char& c : noise) {
    c = static_cast<char>(generator());  // incompressible: stored nearly as is
  }
  for (std::string const& original : {text, noise}) {
    std::string stored = testing::brotli_compress(original);
    auto decoded = brotli_decode(std::span(reinterpret_cast<std::uint8_t const*>(stored.data()), stored.size()));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(as_string(*decoded), original);
  }
}

TEST(InterfaceAssets, BuiltInTableAlwaysHoldsThePage) {
  auto page = builtin_interface_assets().get("/index.html");
  ASSERT_TRUE(page.has_value());
  // Looks for the opening tag only, so the content of the page can change freely.
  EXPECT_NE(as_string(*page).find("<html"), std::string::npos);
}

}  // namespace
}  // namespace orv
