#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/result.h"
#include "workspace/extracted_reference.h"

namespace orv {

class AppHandle;
class LaunchEnvironment;
struct BundledRuntimePaths;

// How long the parser may run, and how much it may print on its two outputs together.
inline constexpr std::chrono::seconds kReferenceParserTimeLimit{60};
inline constexpr std::size_t kReferenceParserOutputMaxBytes = 64 * 1024 * 1024;
// The parser script, relative to the resource folder.
inline constexpr std::string_view kReferenceParserScript = "builtin-skills/reference-parser/parse_reference.py";

// Extensions (ASCII lower case, without the dot) whose text the parser script extracts.
inline constexpr std::array<std::string_view, 17> kParserHandledExtensions = {
    "csv",  "tsv",  "pdf",  "pptx", "pptm", "ppsx", "ppsm", "potx", "potm",
    "xlsx", "xlsm", "xltx", "xltm", "docx", "docm", "dotx", "dotm"};

inline constexpr std::string_view kReferenceParserTimeoutText = "参考文件处理时间过长，请确认文件未损坏后重试";

bool is_parser_handled_extension(std::string_view lower_extension);

// The last line (split at LF, a CR before it removed) that, leading white space skipped, begins with "{".
std::optional<std::string_view> last_json_line(std::string_view text);

// The parser child's variables on top of the inherited environment. PYTHONHOME is removed, not set: the
// runtime's python3 is the system's own, which does not start with a home of the launcher's folder.
void apply_reference_parser_env(BundledRuntimePaths const& runtimes, LaunchEnvironment& environment);

// The record read back from the parser's exit and outputs (its standard output: one JSON document).
Result<ExtractedReference> read_reference_parser_output(std::string const& path, std::string const& kind,
                                                        ExitStatus const& status, std::string_view stdout_text,
                                                        std::string_view stderr_text);

using LocalReferenceExtractor = std::function<Result<ExtractedReference>(std::string const&, std::string const&)>;

struct ReferenceExtractionOptions {
  // Everything that is not parser-handled.
  LocalReferenceExtractor extract_local = extract_local_reference_text;
  std::chrono::milliseconds parser_time_limit = kReferenceParserTimeLimit;
  // Where each run makes its private folder for the parser's output; empty: the system's temporary folder.
  std::filesystem::path temporary_root{};
};

// The checks that keep the read inside the project, then the parser script or the local extractor.
Result<ExtractedReference> parse_reference_file(AppHandle& app, std::string const& workspace, std::string const& path,
                                                std::optional<std::string> const& query,
                                                ReferenceExtractionOptions const& options = {});

}  // namespace orv
