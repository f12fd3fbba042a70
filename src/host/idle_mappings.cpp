/*
 * Picks out of smaps text the address ranges of private, non-writable file mappings that have
 * resident pages but no anonymous ones. The text is walked once, line by line: a header line opens
 * a mapping, the field lines after it fill in its figures, and the next header or the end of the
 * text settles whether its range is reported. The caller's predicate chooses files by path; the
 * file name test for rasteriser libraries has the shape of such a predicate. Parsing works on
 * views into the caller's text, and a figure that is missing or unreadable keeps its mapping out
 * of the result.
 */
#include "host/idle_mappings.h"

#include <charconv>
#include <optional>

namespace orv {
namespace {

std::string_view file_name(std::string_view path) {
  auto const slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Consumes the field from `line`, so repeated calls walk along it; the space after the field stays
// for the next call to skip. Gives an empty view once only spaces are left.
std::string_view next_field(std::string_view& line) {
  auto const start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  auto const end = line.find(' ');
  std::string_view const field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The whole text must be hex digits: "7f00" gives 0x7f00, while "7f00x", an empty text or a value
// too large for an address gives nullopt.
std::optional<std::uintptr_t> hex_number(std::string_view text) {
  std::uintptr_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// "Rss:    1234 kB" -> 1234.
std::optional<std::uint64_t> kilobytes(std::string_view rest) {
  std::string_view const number = next_field(rest);
  std::uint64_t value = 0;
  auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || number.empty() || next_field(rest) != "kB") {
    return std::nullopt;
  }
  return value;
}

struct Mapping {
  AddressRange range;
  bool candidate = false;
  std::optional<std::uint64_t> resident;
  std::optional<std::uint64_t> anonymous;
};

void finish(Mapping const& mapping, std::vector<AddressRange>& out) {
  // An absent Rss counts as 0, and an absent Anonymous never equals 0, so either one rejects the
  // mapping.
  if (mapping.candidate && mapping.resident.value_or(0) > 0 && mapping.anonymous == std::uint64_t{0}) {
    out.push_back(mapping.range);
  }
}

// "7f00-7f80 r-xp 00000000 fe:01 1234   /usr/lib/libLLVM-15.so.1"
std::optional<Mapping> mapping_header(std::string_view line, bool (*wanted)(std::string_view)) {
  std::string_view const addresses = next_field(line);
  std::string_view const permissions = next_field(line);
  std::string_view const offset = next_field(line);
  std::string_view const device = next_field(line);
  std::string_view const inode = next_field(line);
  auto const dash = addresses.find('-');
  if (dash == std::string_view::npos || permissions.size() != 4 || offset.empty() || device.empty() ||
      inode.empty()) {
    return std::nullopt;
  }
  auto const start = hex_number(addresses.substr(0, dash));
  auto const end = hex_number(addresses.substr(dash + 1));
  if (!start || !end || *end <= *start) {
    return std::nullopt;
  }
  // The path is the rest of the line, not one more field, since it may contain spaces, as the "
  // (deleted)" ending does.
  auto const path_start = line.find_first_not_of(' ');
  std::string_view const path = path_start == std::string_view::npos ? std::string_view() : line.substr(path_start);
  Mapping mapping;
  mapping.range = {*start, *end};
  // Not writable now: a writable mapping could be written between this read and the advice.
  mapping.candidate = permissions[1] == '-' && permissions[3] == 'p' && inode != "0" && path.starts_with('/') &&
                      !path.ends_with(" (deleted)") && wanted(path);
  return mapping;
}

}  // namespace

bool is_idle_rasteriser_file(std::string_view path) {
  std::string_view const name = file_name(path);
  return name.starts_with("libLLVM") || name.starts_with("libgallium") ||
         (name.ends_with("_dri.so") && path.find("/dri/") != std::string_view::npos);
}

std::vector<AddressRange> clean_file_mappings(std::string_view smaps, bool (*wanted)(std::string_view path)) {
  std::vector<AddressRange> out;
  std::optional<Mapping> current;
  while (!smaps.empty()) {
    auto const newline = smaps.find('\n');
    std::string_view line = smaps.substr(0, newline);
    smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);
    auto const colon = line.find(':');
    auto const space = line.find(' ');
    // Field lines ("Rss:", "VmFlags:") have their colon before any space; a header has none in its first field.
    if (colon != std::string_view::npos && (space == std::string_view::npos || colon < space)) {
      if (!current) {
        continue;
      }
      std::string_view const key = line.substr(0, colon);
      if (key == "Rss") {
        current->resident = kilobytes(line.substr(colon + 1));
      } else if (key == "Anonymous") {
        current->anonymous = kilobytes(line.substr(colon + 1));
      }
      continue;
    }
    if (current) {
      finish(*current, out);
    }
    // A header that doesn't parse leaves `current` empty, so its field lines are skipped instead
    // of overwriting the previous mapping's figures.
    current = mapping_header(line, wanted);
  }
  // No header follows the last mapping, so it is settled here.
  if (current) {
    finish(*current, out);
  }
  return out;
}

}  // namespace orv
