#include "workspace/legacy_doc.h"

#include <cstdint>
#include <optional>

#include "support/text.h"
#include "workspace/compound_file.h"
#include "workspace/reference_text.h"

namespace orv {
namespace {

constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint16_t kFlagComplex = 0x0004;
constexpr std::uint16_t kFlagEncrypted = 0x0100;
constexpr std::uint16_t kFlagWhichTableStream = 0x0200;
constexpr std::uint32_t kMinFcLcbPairs = 0x22;
constexpr std::uint32_t kFcLcbBytes = 2 + kMinFcLcbPairs * 8;  // the count, then the pairs up to lcbClx

std::string_view error_text(CompoundFileError error) {
  switch (error) {
    case CompoundFileError::kContainer: return kLegacyDocContainerText;
    case CompoundFileError::kMissingStream: return kLegacyDocMissingStreamText;
    case CompoundFileError::kReadFailed: return kLegacyDocReadFailedText;
  }
  return kLegacyDocContainerText;
}

std::uint16_t u16_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                    static_cast<std::uint8_t>(bytes[offset + 1]) << 8);
}

std::uint32_t u32_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(u16_at(bytes, offset)) | static_cast<std::uint32_t>(u16_at(bytes, offset + 2)) << 16;
}

// UTF-16LE when at least a quarter of the bytes are zero (Latin text stored as UTF-16 is half zeros), else
// 8-bit text. Only a document without a piece table is read this way.
std::string decode_unindexed_text(std::string_view bytes) {
  std::size_t zeros = 0;
  for (char byte : bytes) zeros += byte == '\0';
  if (bytes.size() != 1 && 4 * zeros >= bytes.size()) return decode_utf16_text(bytes, ByteOrder::kLittleEndian);
  return decode_gbk_text(bytes);
}

struct Piece {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t fc = 0;
  bool compressed = false;
};

// The piece table inside the CLX, or nothing when the CLX holds property entries only.
Result<std::optional<std::string_view>> find_piece_table(std::string_view clx) {
  std::size_t position = 0;
  while (position < clx.size()) {
    std::size_t const remaining = clx.size() - position;
    std::uint8_t const type = static_cast<std::uint8_t>(clx[position]);
    if (type == 1) {
      if (remaining < 3) return fail("旧版 DOC 的文本索引损坏");
      std::size_t const end = position + 3 + u16_at(clx, position + 1);
      if (end > clx.size()) return fail("旧版 DOC 的文本索引越界");
      position = end;
      continue;
    }
    if (remaining < 5) return fail("旧版 DOC 的文本索引损坏");
    std::uint64_t const size = u32_at(clx, position + 1);
    if (position + 5 + size > clx.size()) return fail("旧版 DOC 的文本索引越界");
    if (type != 2) return fail("旧版 DOC 的文本索引类型未知");
    return std::optional<std::string_view>(clx.substr(position + 5, static_cast<std::size_t>(size)));
  }
  return std::optional<std::string_view>();
}

Result<std::string> text_of_pieces(std::string_view plc, std::string_view word_document) {
  if (plc.size() < 4 || (plc.size() - 4) % 12 != 0) return fail("旧版 DOC 的文本片段索引损坏");
  std::size_t const count = (plc.size() - 4) / 12;
  std::size_t const descriptors = (count + 1) * 4;
  std::string text;
  // Pieces of a sound document never overlap, so together they take at most the whole stream; more means a
  // table built to repeat the stream over and over.
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Piece piece;
    piece.start = u32_at(plc, i * 4);
    piece.end = u32_at(plc, (i + 1) * 4);
    std::uint32_t const fc_field = u32_at(plc, descriptors + i * 8 + 2);
    piece.fc = fc_field & 0x3FFFFFFF;
    piece.compressed = (fc_field & 0x40000000) != 0;
    if (piece.start >= piece.end) continue;
    std::uint64_t const characters = piece.end - piece.start;
    std::uint64_t const offset = piece.compressed ? piece.fc / 2 : piece.fc;
    std::uint64_t const length = piece.compressed ? characters : characters * 2;
    if (offset + length > word_document.size()) return fail("旧版 DOC 的文本片段越界");
    taken += length;
    if (taken > word_document.size()) return fail("旧版 DOC 的文本片段越界");
    std::string_view const bytes = word_document.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    text += piece.compressed ? decode_windows_1252(bytes) : decode_utf16_text(bytes, ByteOrder::kLittleEndian);
  }
  return text;
}

}  // namespace

Result<std::string> read_doc_stream(std::filesystem::path const& path, std::string_view stream_path) {
  auto file = CompoundFile::open(path);
  if (!file) return fail(std::string(error_text(file.error())));
  auto stream = file->read_stream(stream_path);
  if (!stream) return fail(std::string(error_text(stream.error())));
  return std::move(*stream);
}

Result<LegacyDocText> extract_legacy_doc_text(std::filesystem::path const& path) {
  return extract_legacy_doc_text_from([&](std::string_view stream_path) { return read_doc_stream(path, stream_path); });
}

Result<LegacyDocText> extract_legacy_doc_text_from(DocStreamReader const& read_stream) {
  std::string const word_document = ORV_TRY(read_stream("/WordDocument"));
  std::uint64_t const length = word_document.size();
  if (length < 34 || u16_at(word_document, 0) != kWordIdent) return fail("旧版 DOC 不是有效的 Word 文档");
  std::uint16_t const flags = u16_at(word_document, 0x0A);
  // Before anything else that could fail: an encrypted file's other fields are not to be read as text.
  if (flags & kFlagEncrypted) return fail("旧版 DOC 已加密，无法在本地提取正文；请先解密后重新导入");
  std::uint32_t const fc_min = u32_at(word_document, 0x18);
  std::uint32_t const fc_mac = u32_at(word_document, 0x1C);

  std::uint64_t const csw = u16_at(word_document, 0x20);
  if (0x24 + 2 * csw > length) return fail("旧版 DOC 的 FIB 不完整");
  std::uint64_t const cslw = u16_at(word_document, static_cast<std::size_t>(0x22 + 2 * csw));
  if (0x24 + 2 * csw + 4 * cslw + 2 > length) return fail("旧版 DOC 的 FIB 不完整");
  std::uint64_t const pairs_at = 0x24 + 2 * csw + 4 * cslw;
  if (pairs_at + kFcLcbBytes > length || u16_at(word_document, static_cast<std::size_t>(pairs_at)) < kMinFcLcbPairs) {
    return fail("旧版 DOC 缺少文本索引");
  }
  std::uint32_t const fc_clx = u32_at(word_document, static_cast<std::size_t>(pairs_at + 2 + 264));
  std::uint32_t const lcb_clx = u32_at(word_document, static_cast<std::size_t>(pairs_at + 2 + 268));
  bool const complex = (flags & kFlagComplex) != 0;

  // The piece table is the text's index whenever the document has one, whatever fComplex says: Word and
  // LibreOffice write one for simple documents too, and the text range guess below cannot tell Chinese UTF-16
  // (few zero bytes) from 8-bit text.
  if (complex || lcb_clx > 0) {
    std::string const table = ORV_TRY(read_stream((flags & kFlagWhichTableStream) ? "/1Table" : "/0Table"));
    if (std::uint64_t{fc_clx} + lcb_clx > 0xFFFFFFFFu) return fail("旧版 DOC 的索引范围无效");
    if (table.size() < std::uint64_t{fc_clx} + lcb_clx) return fail("旧版 DOC 的文本索引损坏");
    auto const piece_table = ORV_TRY(find_piece_table(std::string_view(table).substr(fc_clx, lcb_clx)));
    if (piece_table) {
      std::string const text = ORV_TRY(text_of_pieces(*piece_table, word_document));
      return LegacyDocText{decode_legacy_doc_chars(text), {}};
    }
    if (complex) return fail("旧版 DOC 缺少文本片段索引");
  }

  if (!(fc_min <= fc_mac && fc_mac <= length)) return fail("旧版 DOC 的正文范围无效");
  std::string_view const range = std::string_view(word_document).substr(fc_min, fc_mac - fc_min);
  return LegacyDocText{decode_legacy_doc_chars(decode_unindexed_text(range)), {}};
}

std::string decode_legacy_doc_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t const c = decode_utf8_at(text, offset);
    if (c == 0x07) {
      out.push_back('\t');
    } else if (c == 0x0B || c == 0x0C || c == 0x0D) {
      out.push_back('\n');
    } else if (c == 0x09 || c == 0x0A) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      continue;
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace orv
