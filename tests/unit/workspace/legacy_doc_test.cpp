/*
 * Builds small Word 97 style documents in memory and checks that extract_legacy_doc_text returns
 * the exact text or the exact error message. A Fib becomes the head of the WordDocument stream,
 * clx_of encodes the piece table for the table stream, and write_compound_file wraps the streams
 * in a container, which the fixture saves to a temporary directory for the extractor. The
 * container tests patch a finished file before saving it, and the last test reads streams from
 * memory through CompoundFile. Offsets in the FIB, the CLX and the text must agree, so changing
 * one helper can shift what another points at.
 */
#include "workspace/legacy_doc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/unit/workspace/compound_file_writer.h"
#include "workspace/compound_file.h"

namespace orv {
namespace {

using testing::CfbFile;
using testing::CfbStream;
using testing::write_compound_file;

// Low byte first: 0xA5EC becomes EC A5. The braces pick the character-list constructor, so the
// result is two bytes long even when one of them is zero.
std::string u16le(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string u32le(std::uint32_t v) { return u16le(static_cast<std::uint16_t>(v)) + u16le(static_cast<std::uint16_t>(v >> 16)); }

std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += u16le(c);
  return out;
}

// Bits of the flags word at offset 0x0A. kTable1 selects the table stream: "1Table" when set,
// "0Table" when clear.
constexpr std::uint16_t kComplex = 0x0004, kEncrypted = 0x0100, kTable1 = 0x0200;
constexpr std::size_t kFibSize = 1024;  // the text of the synthetic documents starts here

// A FIB with Word 97's counts (csw 14, cslw 22) and only the fields the reader uses, padded to kFibSize.
struct Fib {
  std::uint16_t ident = 0xA5EC;
  std::uint16_t flags = kTable1;
  std::uint32_t fc_min = 0;
  std::uint32_t fc_mac = 0;
  std::uint16_t csw = 14;
  std::uint16_t cslw = 22;
  // The CLX pair starts 264 bytes into the pair array, and 264 / 8 = 33, so a FIB needs at least
  // 34 pairs to have one. A count of 0x21 (33) is therefore the largest that lacks it.
  std::uint16_t fc_lcb_pairs = 0x5D;
  std::uint32_t fc_clx = 0;
  std::uint32_t lcb_clx = 0;

  std::string bytes() const {
    std::string fib(kFibSize, '\0');
    // Overwrites exactly as many bytes as it inserts, so the FIB stays kFibSize long and the text
    // after it keeps its offset.
    auto put = [&](std::size_t at, std::string const& v) { fib.replace(at, v.size(), v); };
    put(0x00, u16le(ident));
    put(0x0A, u16le(flags));
    put(0x18, u32le(fc_min));
    put(0x1C, u32le(fc_mac));
    put(0x20, u16le(csw));
    // The two counts move whatever follows them. With csw 14, cslw sits at 0x22 + 28 = 62; with
    // cslw 22, the pair count sits at 62 + 2 + 88 = 152, and fc_clx at 152 + 2 + 264 = 418.
    std::size_t const cslw_at = 0x22 + 2 * std::size_t{csw};
    // Cases with absurd counts place later fields outside the buffer, where replace would throw.
    // Skipping those fields still leaves the bad count in the bytes for the reader to meet. With
    // csw 600, cslw would belong at 1234, past the 1024 bytes.
    if (cslw_at + 2 <= fib.size()) put(cslw_at, u16le(cslw));
    std::size_t const p = cslw_at + 2 + 4 * std::size_t{cslw};
    if (p + 2 + 272 <= fib.size()) {
      put(p, u16le(fc_lcb_pairs));
      put(p + 2 + 264, u32le(fc_clx));
      put(p + 2 + 268, u32le(lcb_clx));
    }
    return fib;
  }
};

struct PieceSpec {
  std::uint32_t cp_start;
  // Positions count characters, not bytes. Only the last piece's end is written to the table, so
  // each earlier cp_end has to equal the next cp_start.
  std::uint32_t cp_end;
  std::uint32_t fc;  // byte offset in the WordDocument stream
  bool compressed;
};

// A CLX of one piece table (after any `prefix` entries).
std::string clx_of(std::vector<PieceSpec> const& pieces, std::string const& prefix = {}) {
  std::string plc;
  // For n pieces the table holds n + 1 positions of 4 bytes and n descriptors of 8, which makes
  // 12n + 4 bytes: 16 for one piece, 28 for two.
  for (auto const& p : pieces) plc += u32le(p.cp_start);
  plc += u32le(pieces.empty() ? 0 : pieces.back().cp_end);
  // A compressed piece has one byte per character and stores its offset doubled with bit 30 set,
  // so offset 1024 is written as 0x40000800. A UTF-16 piece stores the offset unchanged.
  for (auto const& p : pieces) plc += u16le(0) + u32le(p.compressed ? (p.fc * 2) | 0x40000000u : p.fc) + u16le(0);
  return prefix + "\x02" + u32le(static_cast<std::uint32_t>(plc.size())) + plc;
}

class LegacyDocFiles : public ::testing::Test {
 protected:
  std::filesystem::path save(CfbFile const& file, std::string const& name = "doc.doc") {
    return temp_.write(name, file.bytes);
  }
  Result<LegacyDocText> extract(std::vector<CfbStream> const& streams) {
    return extract_legacy_doc_text(save(write_compound_file(streams)));
  }
  testing::TempDir temp_;
};

// A complex document: the FIB, then `text` at kFibSize, indexed by a CLX in "1Table" at offset 16.
std::vector<CfbStream> complex_doc(std::string const& text, std::string const& clx, std::uint16_t flags = kComplex | kTable1) {
  // The 16 filler bytes in front of the CLX are not a valid entry type, so a reader that ignored
  // fc_clx would fail. The flags change only the FIB: the table stream is named "1Table" even when
  // kTable1 is clear.
  Fib fib;
  fib.flags = flags;
  fib.fc_clx = 16;
  fib.lcb_clx = static_cast<std::uint32_t>(clx.size());
  return {{"WordDocument", fib.bytes() + text}, {"1Table", std::string(16, '\x55') + clx}};
}

TEST_F(LegacyDocFiles, FibAndIndexRulesInTheirOrder) {
  std::string const hello = utf16le(u"Hello");
  std::string const good_clx = clx_of({{0, 5, kFibSize, false}});
  // The change is applied last, on top of a FIB that is already consistent. That lets a case spoil
  // one field relative to its correct value, as lcb_clx += 1 does to reach one byte past the table
  // stream.
  auto with_fib = [&](std::function<void(Fib&)> const& change, std::string const& clx) {
    Fib fib;
    fib.flags = kComplex | kTable1;
    fib.fc_clx = 16;
    fib.lcb_clx = static_cast<std::uint32_t>(clx.size());
    change(fib);
    return std::vector<CfbStream>{{"WordDocument", fib.bytes() + hello}, {"1Table", std::string(16, '\0') + clx}};
  };
  struct Case {
    char const* name;
    std::vector<CfbStream> streams;
    std::string expected_error;
  };
  // Several cases miss by the smallest step. 33 bytes end in the middle of csw at 0x20; "Hello"
  // has 10 bytes where six UTF-16 characters need 12; a 21-byte CLX at 0xFFFFFFF0 would wrap to 5
  // in 32-bit arithmetic. The repeating pieces take 1000 bytes each, and each fits the 1034-byte
  // stream, but their sum of 2000 does not, so the total is bounded as well as each piece.
  Case const cases[] = {
      {"word document of 33 bytes", {{"WordDocument", Fib{}.bytes().substr(0, 33)}}, "旧版 DOC 不是有效的 Word 文档"},
      {"wrong wIdent", with_fib([](Fib& f) { f.ident = 0xA5DC; }, good_clx), "旧版 DOC 不是有效的 Word 文档"},
      {"encrypted with a broken FIB",
       {{"WordDocument", [] {
          // The stream is cut to 40 bytes and its csw is impossible, yet the encryption message is
          // expected. The encrypted flag must therefore be tested before the counts are followed.
          Fib f;
          f.flags = kEncrypted | kComplex;
          f.csw = 0xFFFF;
          return f.bytes().substr(0, 40);
        }()}},
       "旧版 DOC 已加密，无法在本地提取正文；请先解密后重新导入"},
      {"csw past the end", with_fib([](Fib& f) { f.csw = 600; }, good_clx), "旧版 DOC 的 FIB 不完整"},
      {"cslw past the end", with_fib([](Fib& f) { f.cslw = 300; }, good_clx), "旧版 DOC 的 FIB 不完整"},
      {"cbRgFcLcb 0x21", with_fib([](Fib& f) { f.fc_lcb_pairs = 0x21; }, good_clx), "旧版 DOC 缺少文本索引"},
      {"fcClx + lcbClx past 32 bits", with_fib([](Fib& f) { f.fc_clx = 0xFFFFFFF0; }, good_clx), "旧版 DOC 的索引范围无效"},
      {"table stream shorter than the CLX", with_fib([](Fib& f) { f.lcb_clx += 1; }, good_clx), "旧版 DOC 的文本索引损坏"},
      {"CLX entry of type 3", complex_doc(hello, "\x03" + u32le(0)), "旧版 DOC 的文本索引类型未知"},
      {"property entry cut short", complex_doc(hello, "\x01\x05"), "旧版 DOC 的文本索引损坏"},
      {"property entry past the CLX", complex_doc(hello, "\x01" + u16le(9) + "ab"), "旧版 DOC 的文本索引越界"},
      {"piece table past the CLX", complex_doc(hello, "\x02" + u32le(100) + "abcd"), "旧版 DOC 的文本索引越界"},
      {"CLX without a piece table", complex_doc(hello, "\x01" + u16le(1) + "x"), "旧版 DOC 缺少文本片段索引"},
      {"piece table of 17 bytes", complex_doc(hello, "\x02" + u32le(17) + std::string(17, '\0')), "旧版 DOC 的文本片段索引损坏"},
      {"piece running past the stream", complex_doc(hello, clx_of({{0, 6, kFibSize, false}})), "旧版 DOC 的文本片段越界"},
      {"compressed piece past the stream", complex_doc("abc", clx_of({{0, 4, kFibSize, true}})), "旧版 DOC 的文本片段越界"},
      {"pieces repeating the stream", complex_doc(hello, clx_of({{0, 500, 0, false}, {500, 1000, 0, false}})),
       "旧版 DOC 的文本片段越界"},
      {"fWhichTblStm set without 1Table",
       {complex_doc(hello, good_clx)[0], {"0Table", std::string(16, '\0') + good_clx}},
       "旧版 DOC 缺少 WordDocument 文本流"},
      {"no WordDocument stream", {{"1Table", "x"}}, "旧版 DOC 缺少 WordDocument 文本流"},
      {"no CLX and a text range past the stream",
       {{"WordDocument", [&] {
          // With lcb_clx left at zero the reader falls back to the range fc_min to fc_mac. "Hello"
          // takes 10 bytes, so a range of 11 ends one byte past the stream.
          Fib f;
          f.flags = 0;
          f.fc_min = kFibSize;
          f.fc_mac = kFibSize + 11;
          return f.bytes() + hello;
        }()}},
       "旧版 DOC 的正文范围无效"},
  };
  for (auto const& c : cases) {
    auto result = extract(c.streams);
    // The streamed text is evaluated only when the assertion fails, which is when the result does
    // hold a value.
    ASSERT_FALSE(result.has_value()) << c.name << " gave " << result->text;
    EXPECT_EQ(result.error(), c.expected_error) << c.name;
  }
}

TEST_F(LegacyDocFiles, TextFromThePieceTable) {
  std::string const chinese = utf16le(u"中文段落\r第二行\r");  // Chinese UTF-16 has few zero bytes
  // The literal is split because a hex escape takes in every hex digit after it: "\x07cell" would
  // start with the escape 7CE. In the expected text 07 becomes a tab, 0B and 0C become line feeds,
  // and 13, 14, 15, 01, 7F and 85 vanish, while the words inside the field marks stay.
  std::string const latin = utf16le(u"Word\x07" u"cell\x07\x07" u"\x13 PAGE \x14" u"2\x15 end\x0B" u"x\x0C" u"\x01\x7F\x85!");
  struct Case {
    char const* name;
    std::vector<CfbStream> streams;
    std::string expected;
  };
  // In the mixed case the text bytes are "AB" in UTF-16 followed by "cd", but the first piece
  // points 4 bytes in, so table order gives "cdAB". The "0Table" case borrows only the
  // WordDocument stream from complex_doc; both CLX strings are built alike, so the length stored
  // in its FIB still fits.
  Case const cases[] = {
      // The piece table is used whatever fComplex says.
      {"Chinese, fComplex clear", complex_doc(chinese, clx_of({{0, 9, kFibSize, false}}), kTable1), "中文段落\n第二行\n"},
      {"property entries before the piece table",
       complex_doc(utf16le(u"Hi"), clx_of({{0, 2, kFibSize, false}}, "\x01" + u16le(2) + "ab" + "\x01" + u16le(0))), "Hi"},
      {"a single piece (16 bytes)", complex_doc(utf16le(u"One"), clx_of({{0, 3, kFibSize, false}})), "One"},
      {"control characters mapped",
       complex_doc(latin, clx_of({{0, static_cast<std::uint32_t>(latin.size() / 2), kFibSize, false}})),
       "Word\tcell\t\t PAGE 2 end\nx\n!"},
      {"compressed piece in Windows-1252",
       complex_doc("\x93q\x94 caf\xE9", clx_of({{0, 8, kFibSize, true}})), "\u201cq\u201d caf\u00e9"},
      // Pieces are read in table order, each decoded by itself; an empty piece gives nothing.
      {"mixed pieces with an empty one",
       complex_doc(utf16le(u"AB") + "cd", clx_of({{0, 2, kFibSize + 4, true}, {2, 2, 0, false}, {2, 4, kFibSize, false}})),
       "cdAB"},
      {"0Table when fWhichTblStm is clear",
       {{"WordDocument", complex_doc(utf16le(u"zero"), clx_of({{0, 4, kFibSize, false}}), kComplex)[0].data},
        {"0Table", std::string(16, '\0') + clx_of({{0, 4, kFibSize, false}})}},
       "zero"},
      // The pieces' text may lie in a stream of any size; a large one is in regular sectors.
      {"large document",
       complex_doc(std::string(8000, 'a'), clx_of({{0, 8000, kFibSize, true}})), std::string(8000, 'a')},
  };
  for (auto const& c : cases) {
    auto result = extract(c.streams);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->text, c.expected) << c.name;
    EXPECT_TRUE(result->warnings.empty());
  }
}

TEST_F(LegacyDocFiles, DocumentWithoutPieceTableReadsItsTextRange) {
  // The bytes of "trailer" lie in the stream but after fc_mac, so they would show up in the result
  // if the reader ran to the end of the stream.
  auto doc = [](std::string const& text, std::uint16_t flags = 0) {
    Fib f;
    f.flags = flags;
    f.fc_min = kFibSize;
    f.fc_mac = static_cast<std::uint32_t>(kFibSize + text.size());
    return std::vector<CfbStream>{{"WordDocument", f.bytes() + text + "trailer"}};
  };
  struct Case {
    char const* name;
    std::vector<CfbStream> streams;
    std::string expected;
  };
  // Nothing in these FIBs states the encoding, so the reader has to infer it from the bytes:
  // alternating zeros point to UTF-16, and the other samples are read as 8-bit text.
  Case const cases[] = {
      {"UTF-16 Latin (half zeros)", doc(utf16le(u"Plain\rtext")), "Plain\ntext"},
      {"8-bit Chinese (GBK)", doc("\xC4\xE3\xBA\xC3\r"), "你好\n"},
      {"8-bit Latin", doc("abc"), "abc"},
      // Without a CLX the table stream is not needed, even when the FIB names one.
      {"fWhichTblStm set, no table stream", doc("abc", kTable1), "abc"},
  };
  for (auto const& c : cases) {
    auto result = extract(c.streams);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->text, c.expected) << c.name;
  }
}

// Damage to the container itself: each is the container text, never a read outside the file.
TEST_F(LegacyDocFiles, DamagedContainers) {
  // With the FIB the main stream has 7024 bytes, enough for regular sectors, while the 37-byte
  // table stream goes to the mini stream. One document can thus exercise both kinds of chain.
  std::string const big(6000, 'a');
  auto const streams = complex_doc(big, clx_of({{0, 6000, kFibSize, true}}));
  struct Case {
    char const* name;
    std::function<void(CfbFile&)> damage;
  };
  // Directory entry 1 is WordDocument and entry 2 is 1Table. Within an entry, 72 is the right
  // sibling, 116 the start sector and 120 the size. The size case adds 600 bytes because a smaller
  // excess could still fit the unused tail of the last 512-byte sector.
  Case const cases[] = {
      {"FAT chain that loops",
       [](CfbFile& f) {
         std::uint32_t const first = f.stream_start.at("WordDocument");
         // The fourth sector points back to the second, so a reader without a bound on its steps
         // would never finish.
         f.put_u32(f.fat_entry_offset(first + 3), first + 1);
       }},
      {"FAT chain that ends early",
       [](CfbFile& f) { f.put_u32(f.fat_entry_offset(f.stream_start.at("WordDocument") + 3), 0xFFFFFFFE); }},
      {"stream start past the end", [](CfbFile& f) { f.put_u32(f.entry_offset(1) + 116, 900000); }},
      {"stream size past its chain", [](CfbFile& f) { f.put_u32(f.entry_offset(1) + 120, 6000 + kFibSize + 600); }},
      {"mini stream sector past the mini stream", [](CfbFile& f) { f.put_u32(f.entry_offset(2) + 116, 5000); }},
      {"directory chain that loops",
       [](CfbFile& f) { f.put_u32(f.fat_entry_offset(f.directory_sector), f.directory_sector); }},
      // "1Table" comes first in name order; its right sibling turned back on itself hides "WordDocument".
      {"sibling tree that loops", [](CfbFile& f) { f.put_u32(f.entry_offset(2) + 72, 2); }},
      {"FAT sector count past the file", [](CfbFile& f) { f.put_u32(0x2C, 5000); }},
      {"bad signature", [](CfbFile& f) { f.bytes[0] = 'X'; }},
      {"sector size neither 512 nor 4096", [](CfbFile& f) { f.bytes[0x1E] = 10; }},
      {"cut after the header", [](CfbFile& f) { f.bytes.resize(512); }},
  };
  for (auto const& c : cases) {
    // A fresh container for each case, since the damage is done in place and must not carry over.
    CfbFile file = write_compound_file(streams);
    c.damage(file);
    auto result = extract_legacy_doc_text(save(file));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), "旧版 DOC 文件容器损坏或格式不受支持") << c.name;
  }
  auto plain = extract_legacy_doc_text(temp_.write("plain.doc", "just text"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "旧版 DOC 文件容器损坏或格式不受支持");
  // Not a regular file: refused at once, without waiting for a writer.
  ASSERT_EQ(::mkfifo((temp_.path() / "fifo.doc").c_str(), 0600), 0);
  EXPECT_EQ(extract_legacy_doc_text(temp_.path() / "fifo.doc").error(), "旧版 DOC 文件容器损坏或格式不受支持");
}

// More than 109 + 127 FAT sectors: the FAT sectors past the header's are listed in a chain of two DIFAT
// sectors, and the document's own sectors lie where only the last of them describes them.
TEST_F(LegacyDocFiles, FatListedInChainedDifatSectors) {
  auto const streams = complex_doc(std::string(6000, 'b'), clx_of({{0, 6000, kFibSize, true}}));
  // A FAT sector describes 128 sectors, so the 109 + 127 that the header and one DIFAT sector can
  // list cover 30208. Padding of 30300 goes beyond that and forces a second DIFAT sector.
  CfbFile file = write_compound_file(streams, {.padding_sectors = 30300});
  ASSERT_EQ(file.difat_sectors.size(), 2u);
  auto result = extract_legacy_doc_text(save(file));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->text, std::string(6000, 'b'));

  // The last 4 bytes of a 512-byte DIFAT sector hold the number of the next one, after 127 FAT
  // sector numbers.
  std::size_t const next_difat = file.sector_offset(file.difat_sectors[0]) + 508;
  for (std::uint32_t bad : {file.difat_sectors[0], 0x7FFFFFFFu, 0xFFFFFFFEu}) {
    CfbFile damaged = file;
    damaged.put_u32(next_difat, bad);  // a loop, a sector past the end, a chain that ends too soon
    auto broken = extract_legacy_doc_text(save(damaged, "broken.doc"));
    ASSERT_FALSE(broken.has_value()) << bad;
    EXPECT_EQ(broken.error(), "旧版 DOC 文件容器损坏或格式不受支持") << bad;
  }
}

TEST(CompoundFileReader, StreamsByPathWithoutLetterCase) {
  for (std::uint32_t shift : {9u, 12u}) {  // 512- and 4096-byte sectors
    // The sizes are chosen to cover regular sectors (9000 bytes), the mini stream (300 bytes) and
    // a stream with no sectors.
    auto const file = write_compound_file(
        {{"WordDocument", std::string(9000, 'w')}, {"1Table", std::string(300, 's')}, {"Empty", ""}}, {.sector_shift = shift});
    auto reader = CompoundFile::open_bytes(file.bytes);
    ASSERT_TRUE(reader.has_value()) << shift;
    EXPECT_EQ(reader->read_stream("/WordDocument"), std::string(9000, 'w')) << shift;
    EXPECT_EQ(reader->read_stream("/1table"), std::string(300, 's')) << shift;
    EXPECT_EQ(reader->read_stream("/Empty"), "");
    EXPECT_EQ(reader->read_stream("/0Table"), std::unexpected(CompoundFileError::kMissingStream));
    // A stream has no children, and the root is a storage rather than a stream, so both paths
    // count as missing instead of as damage.
    EXPECT_EQ(reader->read_stream("/WordDocument/Inner"), std::unexpected(CompoundFileError::kMissingStream));
    EXPECT_EQ(reader->read_stream("/"), std::unexpected(CompoundFileError::kMissingStream));
  }
  // The sector size must match the version.
  auto file = write_compound_file({{"WordDocument", "x"}}, {.sector_shift = 12});
  // Offset 0x1A is the major version. Version 3 goes with 512-byte sectors, so it contradicts the
  // 4096-byte ones used here.
  file.bytes[0x1A] = 3;
  EXPECT_EQ(CompoundFile::open_bytes(file.bytes).error(), CompoundFileError::kContainer);
}

}  // namespace
}  // namespace orv
