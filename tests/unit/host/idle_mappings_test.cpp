#include "host/idle_mappings.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

bool any_file(std::string_view) { return true; }

// One mapping of smaps: its header and the two fields that decide.
std::string mapping(std::string_view header, std::string_view rss, std::string_view anonymous) {
  std::string text(header);
  text += "\nSize:              30000 kB\nRss:             ";
  text += rss;
  text += "\nPss:               100 kB\nAnonymous:       ";
  text += anonymous;
  text += "\nVmFlags: rd ex mr mw me sd\n";
  return text;
}

TEST(IdleMappings, OnlyCleanPrivateReadOnlyFileMappingsWithResidentPagesAreGivenBack) {
  struct Case {
    std::string header;
    std::string rss;
    std::string anonymous;
    bool given_back;
  };
  Case const cases[] = {
      {"7f0000000000-7f0000100000 r-xp 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "35000 kB", "0 kB", true},
      {"7f0000000000-7f0000100000 r--p 0677c000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "4000 kB", "0 kB", true},
      // Relocated data: its pages were written once, dropping them would lose the relocations.
      {"7f0000000000-7f0000100000 r--p 0677c000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "8292 kB", "8292 kB", false},
      {"7f0000000000-7f0000100000 r--p 0677c000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "8292 kB", "4 kB", false},
      {"7f0000000000-7f0000100000 rw-p 06f9a000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "64 kB", "0 kB", false},
      {"7f0000000000-7f0000100000 r-xs 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "64 kB", "0 kB", false},
      {"7f0000000000-7f0000100000 r-xp 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "0 kB", "0 kB", false},
      {"7f0000000000-7f0000100000 r--p 00000000 00:00 0 ", "64 kB", "0 kB", false},
      {"7f0000000000-7f0000100000 r--p 00000000 00:00 0                      [vvar]", "8 kB", "0 kB", false},
      {"7f0000000000-7f0000100000 r-xp 00000000 fe:00 332525   /tmp/libLLVM-15.so.1 (deleted)", "64 kB", "0 kB", false},
      // Fields missing or unreadable: not acted on.
      {"7f0000000000-7f0000100000 r-xp 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "35000 kB", "", false},
      {"7f0000000000-7f0000100000 r-xp 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "35000 kB", "zero kB", false},
      {"7f0000000000-7f0000100000 r-xp 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "35000 kB", "0 MB", false},
      {"7f0000100000-7f0000000000 r-xp 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "35000 kB", "0 kB", false},
      {"7f00000000zz-7f0000100000 r-xp 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "35000 kB", "0 kB", false},
      {"7f0000000000-7f0000100000 r-x 00000000 fe:00 332525   /usr/lib/libLLVM-15.so.1", "35000 kB", "0 kB", false},
  };
  for (Case const& c : cases) {
    std::string smaps = mapping(c.header, c.rss, c.anonymous);
    std::vector<AddressRange> const found = clean_file_mappings(smaps, &any_file);
    std::vector<AddressRange> const expected =
        c.given_back ? std::vector<AddressRange>{{0x7f0000000000, 0x7f0000100000}} : std::vector<AddressRange>{};
    EXPECT_EQ(found, expected) << c.header << " / " << c.rss << " / " << c.anonymous;
  }
}

TEST(IdleMappings, EachMappingIsJudgedOnItsOwnFieldsAndOnlyTheChosenFiles) {
  std::string const smaps =
      mapping("7f0000000000-7f0000001000 r-xp 00000000 fe:00 1 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", "4 kB",
              "0 kB") +
      // A mapping without its fields must not take the next one's.
      "7f0000001000-7f0000002000 r--p 00000000 fe:00 1 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1\n" +
      mapping("7f0000002000-7f0000003000 rw-p 00000000 00:00 0", "4 kB", "4 kB") +
      mapping("7f0000003000-7f0000004000 r-xp 00000000 fe:00 2 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "4 kB",
              "0 kB") +
      mapping("7f0000004000-7f0000005000 r-xp 00000000 fe:00 3 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0",
              "4 kB", "0 kB") +
      mapping("7f0000005000-7f0000006000 r-xp 00000000 fe:00 4 /usr/lib/x86_64-linux-gnu/libgallium-24.2.so", "4 kB",
              "0 kB") +
      "garbage line\nRss: 4 kB\n" +
      mapping("7f0000006000-7f0000007000 r-xp 00000000 fe:00 5 /usr/lib/x86_64-linux-gnu/libLLVM.so.19.1", "4 kB",
              "0 kB");
  std::vector<AddressRange> const expected = {{0x7f0000000000, 0x7f0000001000},
                                              {0x7f0000003000, 0x7f0000004000},
                                              {0x7f0000005000, 0x7f0000006000},
                                              {0x7f0000006000, 0x7f0000007000}};
  EXPECT_EQ(clean_file_mappings(smaps, &is_idle_rasteriser_file), expected);
}

TEST(IdleMappings, TheRasteriserFilesAreMesasDriversLlvmAndGallium) {
  std::pair<std::string_view, bool> const cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", true},
      {"/usr/lib64/libLLVM.so.19.1", true},
      {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", true},
      {"/usr/lib/x86_64-linux-gnu/dri/radeonsi_dri.so", true},
      {"/usr/lib/x86_64-linux-gnu/libgallium-24.2.8-1.so", true},
      {"/opt/app/plugins/my_dri.so", false},
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0", false},
      {"/usr/lib/x86_64-linux-gnu/libEGL_mesa.so.0", false},
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", false},
  };
  for (auto const& [path, rasteriser] : cases) {
    EXPECT_EQ(is_idle_rasteriser_file(path), rasteriser) << path;
  }
}

}  // namespace
}  // namespace orv
