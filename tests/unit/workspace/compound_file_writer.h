/*
 * Builds a whole compound file in memory. Sector counts come first, because the FAT must also
 * describe its own sectors; then sector numbers are handed out in the order FAT, DIFAT, directory,
 * mini FAT, mini stream, padding, regular streams; the bytes are filled in last. The result keeps
 * the sector numbers beside the bytes, so a test can turn a sector, a directory entry or a FAT
 * entry into a byte offset and overwrite it there with put_u32.
 */
#pragma once
// A small writer of compound files (version 3 with 512-byte sectors, or version 4 with 4096) for tests: streams of 4096 bytes and more in
// regular sectors, smaller ones in the mini stream, every stream a child of the root. The layout it reports
// lets a test damage exactly one structure.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orv::testing {

// Names need to be distinct, since start sectors are looked up by name, and at most 31 characters
// long: the 64-byte name field of an entry takes two bytes for each and two for the terminator.
struct CfbStream {
  std::string name;
  std::string data;
};

struct CfbOptions {
  // Unused sectors put before the regular streams, so that their sectors have high numbers (and the FAT
  // sectors that describe them are listed in the DIFAT chain, past the header's 109).
  std::uint32_t padding_sectors = 0;
  std::uint32_t sector_shift = 9;  // 12 for version 4
};

struct CfbFile {
  std::size_t sector_size = 512;
  std::string bytes;
  std::vector<std::uint32_t> fat_sectors;
  std::vector<std::uint32_t> difat_sectors;
  std::uint32_t directory_sector = 0;
  std::map<std::string, std::uint32_t> stream_start;  // regular streams: first sector; mini streams: first mini sector

  // The header takes the place of one whole sector, so sector 0 starts at byte 512 in version 3
  // and at 4096 in version 4.
  std::size_t sector_offset(std::uint32_t sector) const { return (std::size_t{sector} + 1) * sector_size; }
  // The byte offset of directory entry `index` (the root is 0, the streams follow in the given order).
  std::size_t entry_offset(std::uint32_t index) const { return sector_offset(directory_sector) + index * 128; }
  // With 512-byte sectors a FAT sector holds 128 entries, so the entry of sector 130 is number 2
  // in the second FAT sector, 8 bytes into it.
  std::size_t fat_entry_offset(std::uint32_t sector) const {
    std::size_t const per_sector = sector_size / 4;
    return sector_offset(fat_sectors[sector / per_sector]) + (sector % per_sector) * 4;
  }
  // Little-endian and in place: the string does not grow, so offset + 3 must already lie inside
  // it.
  void put_u32(std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
  }
};

inline CfbFile write_compound_file(std::vector<CfbStream> const& streams, CfbOptions const& options = {}) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
  std::uint32_t const S = 1u << options.sector_shift, per_fat = S / 4, per_difat = S / 4 - 1;
  auto sectors_for = [](std::size_t bytes, std::size_t unit) { return static_cast<std::uint32_t>((bytes + unit - 1) / unit); };

  // The mini stream: small streams one after the other, each rounded up to 64 bytes.
  std::string mini_stream;
  std::vector<std::uint32_t> mini_fat;
  std::map<std::string, std::uint32_t> mini_start;
  for (auto const& s : streams) {
    // An empty stream takes no sector in either area and gets no stream_start; its directory entry
    // carries kEnd.
    if (s.data.size() >= 4096 || s.data.empty()) continue;
    auto const first = static_cast<std::uint32_t>(mini_stream.size() / 64);
    std::uint32_t const count = sectors_for(s.data.size(), 64);
    // Links count in mini sectors. A first stream of 100 bytes takes mini sectors 0 and 1, with
    // the entries 1 and kEnd.
    for (std::uint32_t i = 0; i < count; ++i) mini_fat.push_back(i + 1 < count ? first + i + 1 : kEnd);
    mini_start[s.name] = first;
    mini_stream += s.data;
    mini_stream.resize(std::size_t{first + count} * 64, '\0');
  }

  std::uint32_t const directory_count = sectors_for((streams.size() + 1) * 128, S);
  std::uint32_t const mini_fat_count = sectors_for(mini_fat.size() * 4, S);
  std::uint32_t const mini_stream_count = sectors_for(mini_stream.size(), S);
  std::uint32_t regular_count = 0;
  for (auto const& s : streams) {
    if (s.data.size() >= 4096) regular_count += sectors_for(s.data.size(), S);
  }
  std::uint32_t const others = directory_count + mini_fat_count + mini_stream_count + options.padding_sectors + regular_count;
  std::uint32_t fat_count = 1, difat_count = 0;
  // Each added FAT or DIFAT sector needs a FAT entry too, so the count grows until it covers
  // itself. With 512-byte sectors, 127 other sectors fit one FAT sector (128 entries), and 128
  // others need two.
  for (;;) {
    difat_count = fat_count > 109 ? (fat_count - 109 + per_difat - 1) / per_difat : 0;
    if (std::uint64_t{fat_count} * per_fat >= others + fat_count + difat_count) break;
    ++fat_count;
  }
  std::uint32_t const total = fat_count + difat_count + others;

  CfbFile file;
  file.sector_size = S;
  std::vector<std::uint32_t> fat(std::size_t{fat_count} * per_fat, kFree);
  std::uint32_t next = 0;
  // Takes the next `count` sectors as one unbroken run, which lets the code below and entry_offset
  // reach later sectors by plain addition. An empty run answers kEnd, the format's mark for no
  // chain.
  auto take_chain = [&](std::uint32_t count) {
    std::uint32_t const first = next;
    for (std::uint32_t i = 0; i < count; ++i) fat[first + i] = i + 1 < count ? first + i + 1 : kEnd;
    next += count;
    return count ? first : kEnd;
  };
  for (std::uint32_t i = 0; i < fat_count; ++i) {
    file.fat_sectors.push_back(next);
    fat[next++] = kFatSect;
  }
  for (std::uint32_t i = 0; i < difat_count; ++i) {
    file.difat_sectors.push_back(next);
    fat[next++] = kDifSect;
  }
  file.directory_sector = take_chain(directory_count);
  std::uint32_t const mini_fat_start = take_chain(mini_fat_count);
  std::uint32_t const mini_stream_start = take_chain(mini_stream_count);
  // Padding is skipped, not chained: its sectors exist in the file, but their FAT entries stay
  // kFree.
  next += options.padding_sectors;
  std::map<std::string, std::uint32_t> regular_start;
  for (auto const& s : streams) {
    if (s.data.size() >= 4096) regular_start[s.name] = take_chain(sectors_for(s.data.size(), S));
  }

  file.bytes.assign((std::size_t{total} + 1) * S, '\0');
  auto put16 = [&](std::size_t offset, std::uint16_t v) {
    file.bytes[offset] = static_cast<char>(v);
    file.bytes[offset + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::size_t offset, std::uint32_t v) { file.put_u32(offset, v); };

  // Header.
  std::string const signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  std::copy(signature.begin(), signature.end(), file.bytes.begin());
  put16(0x18, 0x3E);
  put16(0x1A, options.sector_shift == 12 ? 4 : 3);
  put16(0x1C, 0xFFFE);
  put16(0x1E, static_cast<std::uint16_t>(options.sector_shift));
  // Only version 4 records the number of directory sectors; in version 3 this field stays zero.
  if (options.sector_shift == 12) put32(0x28, directory_count);
  put16(0x20, 6);
  put32(0x2C, fat_count);
  put32(0x30, file.directory_sector);
  // The size from which a stream lives in regular sectors; it must agree with the 4096 used to
  // split the streams above.
  put32(0x38, 4096);
  put32(0x3C, mini_fat_count ? mini_fat_start : kEnd);
  put32(0x40, mini_fat_count);
  put32(0x44, difat_count ? file.difat_sectors[0] : kEnd);
  put32(0x48, difat_count);
  // The 109 slots end exactly at byte 512 (0x4C + 436).
  for (std::uint32_t i = 0; i < 109; ++i) put32(0x4C + i * 4, i < fat_count ? file.fat_sectors[i] : kFree);
  // A DIFAT sector lists per_difat FAT sectors and keeps its last four bytes for the number of the
  // next one. At 512 bytes that is 127 each, so the second DIFAT sector begins with FAT sector
  // 236.
  for (std::uint32_t d = 0; d < difat_count; ++d) {
    std::size_t const base = file.sector_offset(file.difat_sectors[d]);
    for (std::uint32_t i = 0; i < per_difat; ++i) {
      std::uint32_t const index = 109 + d * per_difat + i;
      put32(base + i * 4, index < fat_count ? file.fat_sectors[index] : kFree);
    }
    put32(base + per_difat * 4, d + 1 < difat_count ? file.difat_sectors[d + 1] : kEnd);
  }
  for (std::uint32_t i = 0; i < fat.size(); ++i) put32(file.sector_offset(file.fat_sectors[i / per_fat]) + (i % per_fat) * 4, fat[i]);
  for (std::uint32_t i = 0; i < mini_fat_count * per_fat; ++i) {
    put32(file.sector_offset(mini_fat_start + i / per_fat) + (i % per_fat) * 4, i < mini_fat.size() ? mini_fat[i] : kFree);
  }
  // Without small streams the start is kEnd, which is no position in the file.
  if (mini_stream_count) std::copy(mini_stream.begin(), mini_stream.end(), file.bytes.begin() + file.sector_offset(mini_stream_start));
  for (auto const& s : streams) {
    if (s.data.size() >= 4096) {
      std::copy(s.data.begin(), s.data.end(), file.bytes.begin() + file.sector_offset(regular_start[s.name]));
      file.stream_start[s.name] = regular_start[s.name];
    } else if (!s.data.empty()) {
      file.stream_start[s.name] = mini_start[s.name];
    }
  }

  // Directory: the root, then the streams as a chain of right siblings in the format's name order.
  std::vector<std::uint32_t> order(streams.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return text;
  };
  // Shorter names come first whatever their letters, so "Z" stands before "AA"; equal lengths
  // compare without regard to ASCII case. Following only right siblings then meets the names in
  // rising order, as a search through the tree expects.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    auto const& x = streams[a].name;
    auto const& y = streams[b].name;
    return x.size() != y.size() ? x.size() < y.size() : upper(x) < upper(y);
  });
  auto put_entry = [&](std::uint32_t index, std::string const& name, std::uint8_t type, std::uint32_t right,
                       std::uint32_t child, std::uint32_t start, std::uint32_t size) {
    std::size_t const base = file.entry_offset(index);
    // The cast keeps a byte above 0x7F from being sign-extended; each byte becomes one 16-bit
    // unit.
    for (std::size_t i = 0; i < name.size(); ++i) put16(base + i * 2, static_cast<unsigned char>(name[i]));
    put16(base + 64, static_cast<std::uint16_t>((name.size() + 1) * 2));
    file.bytes[base + 66] = static_cast<char>(type);
    file.bytes[base + 67] = 1;  // black
    put32(base + 68, kFree);
    put32(base + 72, right);
    put32(base + 76, child);
    put32(base + 116, start);
    put32(base + 120, size);
  };
  // The root's start and size describe the mini stream. Stream i has directory entry i + 1, hence
  // the + 1 on the child and sibling links.
  put_entry(0, "Root Entry", 5, kFree, streams.empty() ? kFree : order[0] + 1, mini_stream_count ? mini_stream_start : kEnd,
            static_cast<std::uint32_t>(mini_stream.size()));
  for (std::uint32_t k = 0; k < order.size(); ++k) {
    auto const& s = streams[order[k]];
    std::uint32_t const right = k + 1 < order.size() ? order[k + 1] + 1 : kFree;
    std::uint32_t const start = s.data.empty() ? kEnd : file.stream_start[s.name];
    put_entry(order[k] + 1, s.name, 2, right, kFree, start, static_cast<std::uint32_t>(s.data.size()));
  }
  // The last directory sector may have room left: four streams and the root fill 5 of 8 entries at
  // 512 bytes. The links of the spare ones must say "none", since a zero would name the root.
  for (std::uint32_t i = streams.size() + 1; i < directory_count * (S / 128); ++i) {
    std::size_t const base = file.entry_offset(i);
    put32(base + 68, kFree);
    put32(base + 72, kFree);
    put32(base + 76, kFree);
  }
  return file;
}

}  // namespace orv::testing
