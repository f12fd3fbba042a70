/*
 * Reads the front matter of a SKILL.md, checks a skill folder against limits on links, size, count
 * and depth, and builds the rows of the skill list. A lenient and a strict parser share the line
 * splitter, the key reader and the description limit; the strict one also restricts the characters
 * of the name and words each failure separately. Loading a row walks the folder first, then checks
 * the manifest's text, then parses it leniently, and a failure at any step carries the manifest's
 * path.
 */
#include "skills/skill_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/saturating.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "SKILL.md 不是有效的 UTF-8 文本";
constexpr std::string_view kNoFrontMatter = "SKILL.md 缺少 YAML 元数据区";
constexpr std::string_view kLenientIncomplete = "SKILL.md 缺少 name、description 或结束标记";
constexpr std::string_view kManifestTooLarge = "SKILL.md 必须是小于 256KB 的文本文件";
constexpr std::string_view kNoManifest = "所选文件夹中没有 SKILL.md";

// Lines split at LF, one CR before the LF dropped; a final LF starts no extra line.
std::vector<std::string_view> manifest_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; empty text
  // gives no lines, which is why callers test for that before reading the first one.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto const end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

bool is_block_scalar_header(std::string_view value) {
  // "|", ">-" and "|2+" are headers; "> note" is not, because of the space and letters, and counts
  // as an ordinary value.
  if (value.empty() || (value[0] != '|' && value[0] != '>')) return false;
  return std::ranges::all_of(value.substr(1), [](char c) { return c == '+' || c == '-' || (c >= '0' && c <= '9'); });
}

// Reads a manifest of at most the manifest cap; larger files are refused rather than read whole.
Result<std::string> read_manifest_file(fs::path const& path) {
  auto text = read_file_capped(path, kMaxSkillManifestBytes);
  // The reader's "too large" text is told apart from its other errors, which share the message for
  // unreadable text.
  if (!text) return fail(std::string(text.error() == kFileTooLargeText ? kManifestTooLarge : kNotUtf8));
  if (!is_valid_utf8(*text)) return fail(std::string(kNotUtf8));
  return text;
}

}  // namespace

std::optional<std::string> read_front_matter_value(std::string_view trimmed_line, std::string_view key) {
  // The colon must follow the key directly: for "name", the line "name: x" matches, but "names: x"
  // and "name : x" do not. The size test comes first and keeps the index in range.
  if (trimmed_line.size() <= key.size() || !trimmed_line.starts_with(key) || trimmed_line[key.size()] != ':') {
    return std::nullopt;
  }
  // Quotes come off both ends without being paired, and the second trim removes spaces that stood
  // inside them: `" x "` gives "x". A bare "name:" gives an empty string rather than nothing, so
  // callers that need a value must test for both.
  auto value = trim_unicode_whitespace(trimmed_line.substr(key.size() + 1));
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  return std::string(trim_unicode_whitespace(value));
}

Status check_skill_description_length(std::string_view text) {
  auto const lines = manifest_lines(text);
  // Text without an opening "---" passes here; the parsers report the missing block themselves.
  if (lines.empty() || trim_unicode_whitespace(lines[0]) != "---") return ok();
  std::uint64_t total = 0;
  std::size_t index = 1;
  while (index < lines.size()) {
    auto const trimmed = trim_unicode_whitespace(lines[index]);
    if (trimmed == "---") break;
    // Advanced before the value is looked at, so that the block-scalar loop below starts on the
    // line after its header.
    ++index;
    auto const value = read_front_matter_value(trimmed, "description");
    if (!value) continue;
    if (!is_block_scalar_header(*value)) {
      total = saturating_add(total, count_scalar_values(*value));
    } else {
      // The block ends at an unindented line with text or at "---". That line is not consumed, so
      // the outer loop still reads it as a key or as the end marker.
      while (index < lines.size()) {
        auto const raw = lines[index];
        auto const continuation = trim_unicode_whitespace(raw);
        bool const indented = raw.starts_with(' ') || raw.starts_with('\t');
        if ((!indented && !continuation.empty()) || continuation == "---") break;
        // Each line costs its trimmed characters plus one for the line break, blank lines
        // included: "  ab", "" and "  c" add 3 + 1 + 2 = 6. Saturating sums keep a huge count from
        // wrapping below the limit.
        total = saturating_add(total, saturating_add(count_scalar_values(continuation), 1));
        ++index;
      }
    }
    // The total runs on over repeated description keys. Exactly 2048 passes and 2049 fails.
    if (total > kMaxSkillDescriptionChars) {
      return fail(fmt::format("Skill description 不能超过 {} 个字符", kMaxSkillDescriptionChars));
    }
  }
  return ok();
}

Result<SkillFrontMatter> parse_skill_front_matter_text(std::string_view text) {
  // Runs before the parse, so an overlong description is reported as such even when the block is
  // also incomplete.
  ORV_TRY(check_skill_description_length(text));
  auto const lines = manifest_lines(text);
  if (lines.empty() || trim_unicode_whitespace(lines[0]) != "---") return fail(std::string(kNoFrontMatter));
  std::optional<std::string> name;
  std::optional<std::string> description;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    auto const trimmed = trim_unicode_whitespace(lines[index]);
    // The first "---" after the opening one settles the result; text behind it is never looked at.
    if (trimmed == "---") {
      if (name && !name->empty() && description && !description->empty()) {
        return SkillFrontMatter{std::move(*name), std::move(*description)};
      }
      return fail(std::string(kLenientIncomplete));
    }
    // When a key repeats, the last line wins, even if its value is empty and the earlier one was
    // not.
    if (auto value = read_front_matter_value(trimmed, "name")) name = std::move(value);
    if (auto value = read_front_matter_value(trimmed, "description")) description = std::move(value);
  }
  return fail(std::string(kLenientIncomplete));
}

Result<SkillFrontMatter> parse_skill_front_matter(fs::path const& manifest) {
  auto text = ORV_TRY(read_manifest_file(manifest));
  return parse_skill_front_matter_text(text);
}

bool is_valid_skill_name(std::string_view name) {
  // Size is in bytes, which equals characters for any name that passes, since the set below is
  // ASCII. "a--b" is valid; "-a", "a-" and "A" are not.
  if (name.empty() || name.size() > kMaxSkillNameChars || name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<std::string> validate_skill_manifest_text(std::string_view text) {
  ORV_TRY(check_skill_description_length(text));
  auto const lines = manifest_lines(text);
  if (lines.empty() || trim_unicode_whitespace(lines[0]) != "---") return fail(std::string(kNoFrontMatter));
  std::optional<std::string> name;
  bool has_description = false;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    auto const trimmed = trim_unicode_whitespace(lines[index]);
    if (trimmed == "---") {
      // The order decides which message is shown: a missing name comes before a malformed one, and
      // both before a missing description.
      if (!name || name->empty()) return fail("SKILL.md 缺少 name");
      if (!is_valid_skill_name(*name)) {
        return fail("Skill 名称只能包含小写字母、数字和连字符，且不超过 64 个字符");
      }
      if (!has_description) return fail("SKILL.md 缺少 description");
      return std::move(*name);
    }
    if (auto value = read_front_matter_value(trimmed, "name")) name = std::move(value);
    // Follows the last description line, so a later empty one clears the flag again.
    if (auto value = read_front_matter_value(trimmed, "description")) has_description = !value->empty();
  }
  return fail("SKILL.md 的 YAML 元数据区没有结束标记");
}

Result<std::string> validate_skill_folder(fs::path const& folder) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return fail("无法读取 Skill 文件夹");
  bool found = false;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // Compares the listed name exactly. On a file system that ignores case, opening "SKILL.md"
    // would also succeed for a file called "skill.md", which this refuses.
    if (it->path().filename() == "SKILL.md") {
      found = true;
      break;
    }
  }
  if (!found) return fail(std::string(kNoManifest));
  auto const manifest = folder / "SKILL.md";
  struct stat info{};
  // stat follows links, so a linked manifest is judged by its target, and a dangling link counts
  // as no manifest.
  if (::stat(manifest.c_str(), &info) != 0) return fail(std::string(kNoManifest));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxSkillManifestBytes) {
    return fail(std::string(kManifestTooLarge));
  }
  auto text = ORV_TRY(read_manifest_file(manifest));
  return validate_skill_manifest_text(text);
}

std::string skill_display_path(fs::path const& root, fs::path const& path) {
  auto root_it = root.begin();
  auto path_it = path.begin();
  bool below = true;
  for (; root_it != root.end(); ++root_it, ++path_it) {
    if (root_it->empty()) continue;
    // Compares whole components, not text: below root "/s/a", the path "/s/a/docs/x.md" gives
    // "docs/x.md", while "/s/ab/x.md" is not below it and is shown in full.
    if (path_it == path.end() || *root_it != *path_it) {
      below = false;
      break;
    }
  }
  fs::path rest;
  if (below) {
    for (; path_it != path.end(); ++path_it) rest /= *path_it;
  }
  auto text = utf8_lossy((below && !rest.empty() ? rest : path).string());
  std::ranges::replace(text, '\\', '/');
  return text;
}

Status walk_skill_tree(fs::path const& root, fs::path const& folder, std::size_t& entries, bool allow_bundled_assets,
                       int depth, std::span<BundledSkillAsset const> assets) {
  // The skill folder itself is depth 0, so folders may nest 20 levels below it and the 21st is
  // refused.
  if (depth > kMaxSkillDepth) return fail(fmt::format("Skill 目录层级不能超过 {} 层", kMaxSkillDepth));
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return fail(fmt::format("无法读取 Skill 文件夹：{}", os_error_text(error.value())));
  auto const too_many = [] { return fail(fmt::format("Skill 文件不能超过 {} 个", kMaxSkillEntries)); };
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(os_error_text(error.value()));
    auto const& path = it->path();
    struct stat info{};
    // lstat looks at the entry itself; stat would follow a link and hide it from the test below.
    if (::lstat(path.c_str(), &info) != 0) return fail(last_os_error_text());
    if (S_ISLNK(info.st_mode)) return fail(fmt::format("Skill 文件 {} 不能是符号链接", skill_display_path(root, path)));
    bool const marker = depth == 0 && S_ISREG(info.st_mode) && is_skill_marker_file(path.filename().native());
    // `entries` is shared by the whole recursion, so the cap holds for the tree and not per
    // folder. Folders count too: 1000 entries pass and the next one fails. A marker file skips the
    // count but still meets the size test below.
    if (!marker && ++entries > kMaxSkillEntries) return too_many();
    if (S_ISDIR(info.st_mode)) {
      ORV_TRY(walk_skill_tree(root, path, entries, allow_bundled_assets, depth + 1, assets));
      continue;
    }
    bool const manifest = path.filename() == "SKILL.md";
    auto const limit = manifest ? kMaxSkillManifestBytes : kMaxSkillFileBytes;
    auto const size = static_cast<std::uint64_t>(info.st_size);
    // The asset check runs just for files over their limit and when the caller allows it. A
    // SKILL.md at any depth gets the smaller limit, 262144 bytes or 256KB; other files get 512KB.
    if (size > limit && !(allow_bundled_assets && verify_bundled_skill_asset(root, path, size, assets))) {
      return fail(fmt::format("Skill 文件 {} 超过 {}KB 安全上限", skill_display_path(root, path), limit / 1024));
    }
  }
  // A failed increment can leave the iterator at the end, which finishes the loop with `error`
  // set. Without this test a half-read folder would pass.
  if (error) return fail(os_error_text(error.value()));
  return ok();
}

Status read_skill_manifest_text(fs::path const& folder, bool allow_bundled_assets,
                                std::span<BundledSkillAsset const> assets) {
  struct stat info{};
  // The walk tests the entries inside the folder, not the folder itself, so a linked skill folder
  // has to be refused here.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Skill 文件夹不存在");
  std::size_t entries = 0;
  ORV_TRY(walk_skill_tree(folder, folder, entries, allow_bundled_assets, 0, assets));
  auto text = read_file_capped(folder / "SKILL.md", kMaxSkillManifestBytes);
  if (!text || !is_valid_utf8(*text)) return fail(std::string(kNotUtf8));
  return check_skill_description_length(*text);
}

std::expected<InstalledSkill, SkillLoadError> load_skill_summary(fs::path const& folder,
                                                                 std::set<std::string> const& disabled,
                                                                 SkillScope scope) {
  auto const manifest = folder / "SKILL.md";
  auto path = utf8_lossy(manifest.string());
  // Must come before the parse, which opens the manifest without looking at links or at the rest
  // of the folder.
  if (auto checked = read_skill_manifest_text(folder, scope == SkillScope::System); !checked) {
    return std::unexpected(SkillLoadError{std::move(path), checked.error()});
  }
  auto parsed = parse_skill_front_matter(manifest);
  if (!parsed) return std::unexpected(SkillLoadError{std::move(path), parsed.error()});
  // Matched by the name the manifest declares, not by the folder's name, so two skills with the
  // same name are switched together.
  bool const enabled = !disabled.contains(parsed->name);
  return InstalledSkill{std::move(parsed->name), std::move(parsed->description), std::move(path), scope, enabled};
}

bool skill_folder_has_name(fs::path const& folder, std::string_view name) {
  auto const parsed = parse_skill_front_matter(folder / "SKILL.md");
  // A manifest that cannot be read or parsed gives false, so false does not prove that the folder
  // holds a differently named skill.
  return parsed && parsed->name == name;
}

}  // namespace orv
