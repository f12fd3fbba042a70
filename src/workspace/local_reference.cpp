/*
 * Turns one project file into an ExtractedReference within this process. The path is resolved and
 * checked first; then the lower-cased extension of the resolved file picks the reader for plain
 * text, images or old Word documents. Other old Office formats succeed with a warning and no text,
 * and the remaining extensions fail. Every successful branch then meets the same closing steps, an
 * empty-text warning and a length cap, so a branch only has to fill the reference.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"
#include "workspace/extracted_reference.h"
#include "workspace/legacy_doc.h"
#include "workspace/reference_image.h"
#include "workspace/reference_limits.h"
#include "workspace/reference_text.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kTextExtensions = {"md",  "markdown", "txt", "log", "json", "yaml",
                                                              "yml", "toml",     "ini", "xml", "html", "htm"};
constexpr std::array<std::string_view, 4> kImageExtensions = {"png", "jpg", "jpeg", "webp"};
// "doc" is not listed because it has its own branch, which does extract text.
constexpr std::array<std::string_view, 3> kLegacyOfficeExtensions = {"ppt", "xls", "rtf"};
// Known here only so that they fail with a more telling message than an unknown extension gets.
constexpr std::array<std::string_view, 7> kStructuredExtensions = {"pdf", "csv", "tsv", "docx", "pptx", "xlsx", "xlsm"};

template <std::size_t N>
bool one_of(std::array<std::string_view, N> const& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The extension without its dot, lower-cased with full Unicode case mapping; empty when there is none or it
// is not valid UTF-8.
std::string dispatch_extension(fs::path const& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return {};
  // extension() keeps the dot, so "A.TXT" arrives as ".TXT" and leaves as "txt"; a name such as
  // ".env" has no extension and returned above.
  extension.erase(0, 1);
  if (!is_valid_utf8(extension)) return {};
  return unicode_lowercase(extension);
}

// The canonical path of the reference, after the checks that keep it a plain file inside the project.
Result<fs::path> checked_reference_path(std::string const& workspace, std::string const& path) {
  auto project = canonical_path(workspace);
  if (!project) return fail("项目目录不可用：" + project.error());
  struct stat info {};
  if (::stat(project->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("项目目录不可用");

  // An absolute `path` replaces the project folder in this join, so only the path_inside check
  // below holds it to the project.
  fs::path const joined = *project / path;
  // The link test needs the path as joined: once resolved, it would no longer show that its last
  // part was a link. Links among the parent folders pass here and are judged by where they lead.
  if (::lstat(joined.c_str(), &info) != 0) return fail("参考文件不可用：" + last_os_error_text());
  if (S_ISLNK(info.st_mode)) return fail("参考文件不能是符号链接");
  auto file = canonical_path(joined);
  if (!file) return fail("参考文件不可用：" + file.error());
  if (!path_inside(*file, *project)) return fail("只能解析当前项目中的参考文件");
  if (::stat(file->c_str(), &info) != 0) return fail("参考文件不可用：" + last_os_error_text());
  // Anything but a regular file is refused: a folder or link as the rule says, and a FIFO or device, whose
  // reading could wait for ever or never end.
  if (!S_ISREG(info.st_mode)) return fail("只能引用文件，不支持目录或符号链接");
  auto const limit = reference_size_limit(*file);
  // A file of exactly limit.bytes still passes.
  if (static_cast<std::uint64_t>(info.st_size) > limit.bytes) return fail(fmt::format("参考文件超过 {}", limit.label));
  return *file;
}

}  // namespace

Result<ExtractedReference> extract_local_reference_text(std::string const& workspace, std::string const& path) {
  fs::path const file = ORV_TRY(checked_reference_path(workspace, path));
  std::string const extension = dispatch_extension(file);

  ExtractedReference reference;
  reference.path = path;
  if (one_of(kTextExtensions, extension)) {
    auto text = ORV_TRY(read_reference_text(file));
    reference.kind = "text";
    reference.text = std::move(text.text);
    if (text.warning) reference.warnings.push_back(std::move(*text.warning));
  } else if (one_of(kImageExtensions, extension)) {
    auto image = ORV_TRY(prepare_image_reference(file));
    reference.kind = "image";
    reference.image_data_url = std::move(image.data_url);
    if (image.warning) reference.warnings.push_back(std::move(*image.warning));
  } else if (extension == "doc") {
    auto doc = ORV_TRY(extract_legacy_doc_text(file));
    reference.kind = "doc";
    reference.text = std::move(doc.text);
    reference.warnings = std::move(doc.warnings);
  } else if (one_of(kLegacyOfficeExtensions, extension)) {
    reference.kind = "legacy-office";
    reference.warnings.push_back(fmt::format("旧版 {} 文件已导入；请另存为 DOCX、PPTX 或 XLSX 后再提取内容", extension));
  } else if (one_of(kStructuredExtensions, extension)) {
    return fail("Office、PDF 与表格必须使用内置结构探测器按需读取");
  } else {
    return fail(fmt::format("暂不支持解析 {} 文件", extension));
  }

  // Whitespace alone counts as empty, but the call still succeeds. Images and "legacy-office"
  // results have no text by design, so they are left out.
  if (!reference.image_data_url && reference.kind != "legacy-office" && trim_unicode_whitespace(reference.text).empty()) {
    reference.warnings.emplace_back("未提取到可读文本，可能是扫描件、图片型文档或空文件");
  }
  // The cap counts Unicode scalar values, not bytes: a Chinese character of three UTF-8 bytes
  // counts once. The marker is added after the cut, so the final text exceeds the cap by the
  // marker's length.
  if (count_scalar_values(reference.text) > kReferenceTextMaxChars) {
    reference.warnings.push_back(fmt::format("提取文本超过 {} 字符，已截断", kReferenceTextMaxChars));
    reference.text = std::string(truncate_scalars(reference.text, kReferenceTextMaxChars));
    reference.text += kReferenceTruncationMarker;
    reference.truncated = true;
  }
  return reference;
}

}  // namespace orv
