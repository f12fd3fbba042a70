/*
 * Turns a string into a Url by walking its bytes through a state machine, and builds the
 * normalised text, path and origin from the parts. The input is first checked as UTF-8 and
 * stripped of stray whitespace, then a one-use parser reads it byte by byte and, when a base is
 * given, borrows from it the parts a relative reference leaves out. Host text goes through
 * separate helpers that yield a domain, an IPv4 or IPv6 address, or an opaque host. Failures
 * travel back as Result values. The href is written once, after the last state has run, so it
 * reflects the finished fields.
 */
#include "support/url.h"

#include <fmt/core.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "support/form_urlencoded.h"
#include "support/text.h"

namespace orv {
namespace {

// End of input is a value outside the byte range, so the states can treat it as one more
// character.
constexpr int kEof = -1;

struct SpecialScheme {
  std::string_view name;
  // Empty for a scheme that is special but has no port to fall back on, as with file.
  std::optional<std::uint16_t> default_port;
};

// Special schemes require a host (file may leave it empty), accept a backslash as a slash, and
// have their hosts read as domains or IP addresses rather than kept opaque.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

bool is_special_scheme(std::string_view scheme) {
  return std::ranges::any_of(kSpecialSchemes, [&](auto const& s) { return s.name == scheme; });
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host check: it runs after percent-decoding, so a '%' still present here is a
// literal one and is refused along with the control bytes.
bool is_forbidden_domain_code_point(char c) {
  auto const byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Drive letters may be written "C:" or "C|"; the path stores the colon form, and only that form is
// protected when a path is shortened.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter must be a whole segment: "C:/x" and "C:" match, while "C:x" does not, because its
// third byte is no delimiter.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char const third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Only the first argument is lowercased, so the second must already be in lower case.
bool equals_lowercase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_lowercase(s, "%2e"); }

// Dots may be percent-encoded in either case, so "%2E." climbs one level just as ".." does.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_lowercase(s, ".%2e") || equals_lowercase(s, "%2e.") ||
         equals_lowercase(s, "%2e%2e");
}

// ---- Hosts ------------------------------------------------------------------------------------

struct ParsedHost {
  // None means the URL has no authority at all, while Empty means "//" was there with nothing
  // after it; serialisation writes "//" only for the second.
  HostKind kind = HostKind::None;
  std::string text;
};

// Values above 2^32 saturate: every caller refuses them anyway.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 33;

// Reads decimal, octal after a leading 0, or hex after 0x: "10" is 10, "010" is 8 and "0x10" is
// 16. A bare "0x" has no digits left and counts as 0, but an empty part is no number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = ascii_lower(c) - 'a' + 10;
    }
    // Catches digits that are too big for the radix as well as other characters: "08" is read as
    // octal, so its 8 is refused.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Clamping at every step keeps the multiplication from overflowing however many digits there
    // are, and the cap still exceeds the largest limit parse_ipv4 compares against.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                     kIpv4NumberCap);
  }
  return value;
}

// The result has at least one element, so callers may use back() freely: "" gives one empty part,
// and "a." gives "a" and an empty part. The views point into the caller's string and must not
// outlive it.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t const dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    // One trailing dot is ignored, but an input that is empty altogether is not a number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view const last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes that the earlier ones leave.
// "1.2.3" has 3 parts, so the last may go up to 65535, and the result is 1.2.0.3.
Result<ParsedHost> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto const number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // With n parts the last one has 5 - n bytes of room: four parts give a limit of 256, a single
  // part gives 2^32. Since n is between 1 and 4, the shift stays within 8 to 32.
  std::uint64_t const limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Part i goes to byte 3 - i counted from the low end. For "1.2.3" that is 3 + (1 << 24) + (2 <<
  // 16).
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return ParsedHost{HostKind::Ipv4, fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                                                (address >> 8) & 0xFF, address & 0xFF)};
}

// Takes the text between the brackets and returns the eight pieces, or nothing if it is malformed.
// Pieces are stored from the left as they are read; if "::" occurred, those after it are moved to
// the right end once the length is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto const at = [&](std::size_t i) -> int { return i < input.size() ? input[i] : kEof; };

  // A leading colon is only valid as part of "::". Index 0 is skipped and stays zero, so the
  // compression takes up at least one piece.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave the lengths of the two gaps undecided.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make a piece; a fifth is left under the pointer and is refused below
    // as an unexpected character.
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      char const c = ascii_lower(static_cast<char>(at(pointer)));
      value = value * 16 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      // The IPv4 tail fills two pieces, so it must begin at piece 6 or earlier; this check also
      // keeps the writes below inside the array.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          // A dot is required between numbers, and after the fourth number nothing may follow.
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          auto const number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal numbers share one piece: 1 and then 2 give 1 * 0x100 + 2 = 0x0102, and the
        // index moves on after the second and the fourth.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end promises a piece that never comes, so "1:" fails. "1::" passes,
      // because the next colon is still there.
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after "::" to the right end, last one first, and the zeros swap into the gap.
  // For "::1", compress is 1 and piece_index is 2, so one swap exchanges piece 1 with piece 7 and
  // leaves the 1 in last place.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(std::array<std::uint16_t, 8> const& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is never compressed, and the strict comparison below
  // keeps the first of two equal runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its colon, so one more completes "::"; only at index
      // 0 must both be written. Thus 1,0,0,0,0,0,0,0 becomes "[1::]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII with the options the URL Standard fixes: non-transitional, CheckBidi and
// CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
Result<std::string> uts46_to_ascii(std::string_view domain) {
  // ICU's UTS #46 object is immutable once opened and may be shared by threads.
  static UIDNA const* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    // The outcome is kept for the life of the process, so if opening fails once, later calls fail
    // as well.
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  if (idna == nullptr) return fail("IDNA is not available");
  // ICU takes lengths as int32_t. Staying well below that limit keeps the cast valid and leaves
  // room for output that is longer than the input.
  if (domain.size() > std::numeric_limits<int32_t>::max() / 8) return fail("invalid domain");
  UErrorCode status = U_ZERO_ERROR;
  // Preflight for the length: mappings can make the output several times longer than the input.
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t const domain_length = static_cast<int32_t>(domain.size());
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), domain_length, nullptr, 0, &info, &status);
  std::string out;
  // Overflow is the expected answer to the sizing call. Status and info must both be reset, since
  // ICU does nothing when it is handed a failure status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.resize(static_cast<std::size_t>(length));
    length = uidna_nameToASCII_UTF8(idna, domain.data(), domain_length, out.data(), length, &info, &status);
  }
  if (U_FAILURE(status)) return fail("invalid domain");
  constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Label problems are reported in info.errors and not in status, so both have to be checked.
  if ((info.errors & ~kIgnoredErrors) != 0) return fail("invalid domain");
  out.resize(static_cast<std::size_t>(length));
  // Mapping can delete every character, for example when the host is only a soft hyphen.
  if (out.empty()) return fail("invalid domain");
  return out;
}

// Plain ASCII names only need lowercasing and skip ICU. A label starting with "xn--" still goes
// through it, because its Punycode has to be validated.
Result<std::string> domain_to_ascii(std::string_view domain) {
  bool const ascii =
      std::ranges::none_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  bool const has_punycode_label = std::ranges::any_of(split_on_dots(domain), [](std::string_view label) {
    return label.size() >= 4 && equals_lowercase(label.substr(0, 4), "xn--");
  });
  if (ascii && !has_punycode_label) {
    std::string lower(domain);
    for (char& c : lower) c = ascii_lower(c);
    return lower;
  }
  return uts46_to_ascii(domain);
}

// Hosts of non-special schemes are neither decoded nor lowercased, and a number stays as written:
// only the forbidden characters are refused and the rest is percent-encoded.
Result<ParsedHost> parse_opaque_host(std::string_view input) {
  if (std::ranges::any_of(input, is_forbidden_host_code_point)) return fail("forbidden host code point");
  return ParsedHost{HostKind::Opaque, percent_encode(input, PercentEncodeSet::C0Control)};
}

// The order matters: brackets first, then decoding, IDNA, the forbidden-character check, and only
// then the IPv4 test, so that an encoded or mapped spelling of an address is still recognised as
// one.
Result<ParsedHost> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("invalid IPv6 address");
    // Having both brackets means the input is at least two bytes long, so the subtraction cannot
    // wrap.
    auto const address = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return ParsedHost{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (!special) return parse_opaque_host(input);
  std::string const domain = percent_decode(input);
  // Bytes that are not UTF-8 would decode to U+FFFD, which IDNA refuses.
  if (!is_valid_utf8(domain)) return fail("invalid domain");
  auto ascii_domain = ORV_TRY(domain_to_ascii(domain));
  // This must follow the IDNA step, since mapping can produce delimiters: a full-width slash turns
  // into '/'.
  if (std::ranges::any_of(ascii_domain, is_forbidden_domain_code_point)) {
    return fail("forbidden domain code point");
  }
  if (ends_in_a_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ParsedHost{HostKind::Domain, std::move(ascii_domain)};
}

}  // namespace

// ---- The basic URL parser -------------------------------------------------------------------------

class UrlParser {
 public:
  // The base is held by pointer and may be null; when set, it must outlive the parser.
  UrlParser(std::string input, Url const* base) : input_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  // Each state handles one byte. To hand that byte on to the next state it moves the pointer back
  // by one, because run() advances after every step.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // The cast keeps bytes of 0x80 and above positive, so none of them can be mistaken for kEof.
  int at(std::size_t i) const { return i < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof; }
  // Lookahead that leaves out the current byte; rest_from_pointer() includes it.
  std::string_view remaining() const {
    return pointer_ + 1 < input_.size() ? std::string_view(input_).substr(pointer_ + 1) : std::string_view{};
  }
  std::string_view rest_from_pointer() const {
    return pointer_ < input_.size() ? std::string_view(input_).substr(pointer_) : std::string_view{};
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void set_host(ParsedHost host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
  }
  // Copies credentials, host and port but not the scheme, path or query, which the callers take
  // over separately as each case needs.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void shorten_path() {
    auto& path = url_.path_segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  // Fails when the input is not a URL.
  Status step(int c);

  std::string input_;
  Url const* base_;
  Url url_;
  State state_ = State::SchemeStart;
  static constexpr std::size_t kBeforeStart = static_cast<std::size_t>(-1);
  std::size_t pointer_ = 0;  // unsigned: "pointer - 1" before the first byte wraps to kBeforeStart
  // Collects the bytes of the part being read. A state that finishes a part clears it, except when
  // FileHost passes a drive letter on to Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Keeps the colons of "[::1]:80" from being taken for the start of the port until the closing
  // bracket is seen.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// The end of input is passed to step() as well, since that is where most states store what they
// have buffered. Fields are moved out at the end, so a parser can be run only once.
Result<Url> UrlParser::run() {
  while (true) {
    ORV_TRY(step(at(pointer_)));
    // A state may step back before the first byte (the pointer wraps) or away from the end to re-read it.
    if (pointer_ != kBeforeStart && pointer_ >= input_.size()) break;
    ++pointer_;
  }
  url_.serialize();
  return std::move(url_);
}

Status UrlParser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_ascii_alpha(c)) {
        buffer_ += ascii_lower(static_cast<char>(c));
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --pointer_;
      }
      return ok();

    case State::Scheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += ascii_lower(static_cast<char>(c));
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        // file is tested first because it is also in the special table but has its own rules for
        // hosts and drive letters.
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::PathOrAuthority;
          ++pointer_;
        } else {
          url_.opaque_path_ = std::string{};
          state_ = State::OpaquePath;
        }
      } else {
        buffer_.clear();
        state_ = State::NoScheme;
        // The input had no scheme after all, as in "a/b", so it is read again from the first byte
        // as a relative reference.
        pointer_ = kBeforeStart;
      }
      return ok();

    case State::NoScheme:
      // A base such as "mailto:x" has no segments to resolve against, so only a fragment can be
      // applied to it.
      if (base_ == nullptr || (base_->has_opaque_path() && c != '#'))
        return fail("relative URL without a base");
      if (base_->has_opaque_path() && c == '#') {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = base_->opaque_path_;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string{};
        state_ = State::Fragment;
      } else if (base_->scheme_ != "file") {
        state_ = State::Relative;
        --pointer_;
      } else {
        state_ = State::File;
        --pointer_;
      }
      return ok();

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && remaining().starts_with('/')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::Relative;
        --pointer_;
      }
      return ok();

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return ok();

    case State::Relative:
      // Set before the test below, because special() looks at this scheme.
      url_.scheme_ = base_->scheme_;
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
      } else {
        copy_authority_from_base();
        url_.path_segments_ = base_->path_segments_;
        url_.query_ = base_->query_;
        // With an empty input none of these branches runs, and the result is the base without its
        // fragment.
        if (c == '?') {
          url_.query_ = std::string{};
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          shorten_path();
          state_ = State::Path;
          --pointer_;
        }
      }
      return ok();

    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        // "/x" keeps the authority of the base, while "//h" replaces it, and neither keeps the
        // base path.
        copy_authority_from_base();
        state_ = State::Path;
        --pointer_;
      }
      return ok();

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining().starts_with('/')) {
        ++pointer_;
      } else {
        --pointer_;
      }
      return ok();

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      return ok();

    case State::Authority:
      if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          // Only the first colon separates the user name from the password; later ones are encoded
          // as part of the password.
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          std::string const encoded = percent_encode(std::string_view(&b, 1), PercentEncodeSet::Userinfo);
          (password_token_seen_ ? url_.password_ : url_.username_) += encoded;
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return fail("missing host");
        pointer_ -= buffer_.size() + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return ok();

    case State::Host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return fail("missing host");
        auto host = ORV_TRY(parse_host(buffer_, special()));
        set_host(std::move(host));
        buffer_.clear();
        state_ = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        // Steps back so that PathStart sees the delimiter, or the end of input, itself.
        --pointer_;
        if (special() && buffer_.empty()) return fail("missing host");
        if (buffer_.empty()) {
          set_host({HostKind::Empty, {}});
        } else {
          auto host = ORV_TRY(parse_host(buffer_, special()));
          set_host(std::move(host));
        }
        buffer_.clear();
        state_ = State::PathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      return ok();

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (!buffer_.empty()) {
          // Leading zeros do not count towards the five digits, so "00080" is 80. For "000"
          // nothing is left, from_chars leaves port untouched and it stays 0.
          std::size_t const first_nonzero = std::min(buffer_.find_first_not_of('0'), buffer_.size());
          std::string_view const digits = std::string_view(buffer_).substr(first_nonzero);
          unsigned port = 0;
          if (digits.size() > 5) return fail("port out of range");
          std::from_chars(digits.data(), digits.data() + digits.size(), port);
          if (port > 65535) return fail("port out of range");
          auto const default_port = default_port_for_scheme(url_.scheme_);
          if (default_port == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --pointer_;
      } else {
        return fail("invalid port");
      }
      return ok();

    case State::File:
      url_.scheme_ = "file";
      set_host({HostKind::Empty, {}});
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.path_segments_ = base_->path_segments_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_ = std::string{};
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          // A reference that starts with a drive letter replaces the whole base path, as one drive
          // cannot be relative to another.
          if (!starts_with_windows_drive_letter(rest_from_pointer())) {
            shorten_path();
          } else {
            url_.path_segments_.clear();
          }
          state_ = State::Path;
          --pointer_;
        }
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return ok();

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path_segments_.empty() &&
              is_normalized_windows_drive_letter(base_->path_segments_[0])) {
            url_.path_segments_.push_back(base_->path_segments_[0]);
          }
        }
        state_ = State::Path;
        --pointer_;
      }
      return ok();

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
          // The drive letter stays in the buffer and becomes the first path segment.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          set_host({HostKind::Empty, {}});
          state_ = State::PathStart;
        } else {
          auto host = ORV_TRY(parse_host(buffer_, true));
          if (host.kind == HostKind::Domain && host.text == "localhost") host = {HostKind::Empty, {}};
          set_host(std::move(host));
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return ok();

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        url_.query_ = std::string{};
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string{};
        state_ = State::Fragment;
      } else if (c != kEof) {
        // A non-special URL that ends after its host never gets here, so its path stays empty.
        state_ = State::Path;
        if (c != '/') --pointer_;
      }
      return ok();

    case State::Path: {
      bool const slash = c == '/' || (special() && c == '\\');
      if (c == kEof || slash || c == '?' || c == '#') {
        auto& path = url_.path_segments_;
        if (is_double_dot_segment(buffer_)) {
          shorten_path();
          // Without a slash after it, a dot segment leaves an empty last segment so the path still
          // ends in a slash: "/a/b/.." becomes "/a/".
          if (!slash) path.emplace_back();
        } else if (is_single_dot_segment(buffer_)) {
          if (!slash) path.emplace_back();
        } else {
          // Only the first segment of a file path can be a drive, and here "C|" is rewritten to
          // "C:".
          if (url_.scheme_ == "file" && path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          path.push_back(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
          url_.query_ = std::string{};
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        }
      } else {
        char const b = static_cast<char>(c);
        buffer_ += percent_encode(std::string_view(&b, 1), PercentEncodeSet::Path);
      }
      return ok();
    }

    case State::OpaquePath:
      if (c == '?') {
        url_.query_ = std::string{};
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment_ = std::string{};
        state_ = State::Fragment;
      } else if (c != kEof) {
        char const b = static_cast<char>(c);
        *url_.opaque_path_ += percent_encode(std::string_view(&b, 1), PercentEncodeSet::C0Control);
      }
      return ok();

    case State::Query:
      // The query is encoded in one go when it ends. Every transition into this state has set
      // query_ to an empty string, so it can be dereferenced, and a bare "?" stays distinct from
      // having no query.
      if (c == kEof || c == '#') {
        *url_.query_ +=
            percent_encode(buffer_, special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_ = std::string{};
          state_ = State::Fragment;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return ok();

    case State::Fragment:
      // Nothing but the end of input closes a fragment, so further '#' and '?' bytes are part of
      // it.
      if (c != kEof) {
        char const b = static_cast<char>(c);
        *url_.fragment_ += percent_encode(std::string_view(&b, 1), PercentEncodeSet::Fragment);
      }
      return ok();
  }
  return ok();
}

// ---- Url --------------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  // An unknown scheme and file both yield no port, so an empty result does not tell whether the
  // scheme is special.
  for (auto const& s : kSpecialSchemes) {
    if (s.name == scheme) return s.default_port;
  }
  return std::nullopt;
}

namespace {

Result<std::string> preprocess_input(std::string_view input) {
  if (!is_valid_utf8(input)) return fail("invalid UTF-8");
  // Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere.
  auto const is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    // These bytes vanish even inside the scheme or host, so a URL broken over two lines still
    // parses as one.
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  return cleaned;
}

}  // namespace

Result<Url> Url::parse(std::string_view input) {
  auto cleaned = ORV_TRY(preprocess_input(input));
  return UrlParser(std::move(cleaned), nullptr).run();
}

Result<Url> Url::parse(std::string_view input, Url const& base) {
  auto cleaned = ORV_TRY(preprocess_input(input));
  return UrlParser(std::move(cleaned), &base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  // The stored port is empty when the URL gave none or gave the default, and both cases yield the
  // default here.
  return port_ ? port_ : default_port_for_scheme(scheme_);
}

std::string Url::path() const {
  // An opaque path is returned as it stands; segments each get a slash in front, so an empty last
  // segment shows as a trailing slash.
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (auto const& segment : path_segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::optional<std::string> Url::origin() const {
  // Other schemes, file among them, have no origin made up of scheme, host and port.
  if (scheme_ != "http" && scheme_ != "https" && scheme_ != "ws" && scheme_ != "wss" && scheme_ != "ftp") {
    return std::nullopt;
  }
  std::string out = scheme_ + "://" + host_;
  // Default ports were dropped while parsing, so URLs that differ only in an explicit default port
  // have equal origins.
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += host_;
    if (port_) href_ += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    href_ += "/.";
  }
  href_ += path();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

}  // namespace orv
