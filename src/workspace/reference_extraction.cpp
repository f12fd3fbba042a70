/*
 * Extracts the text of a project file, running a Python parser as a child process for the
 * extensions it handles and calling options.extract_local for the others. The command moves its
 * arguments into a blocking job, which resolves and checks the path before choosing between the
 * two. A parser run gets a private folder, a prepared environment and a time limit. Its result is
 * taken from the JSON on its stdout, not from the file named by --output, and the exit status
 * decides how that JSON is read.
 */
#include "workspace/reference_extraction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "agent_runtime/runtime_paths.h"
#include "command/command_call.h"
#include "host/app_handle.h"
#include "support/files.h"
#include "support/json.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "workspace/commands.gen.h"
#include "workspace/reference_limits.h"

namespace orv {

namespace {

// The private folder of one parser run (mode 0700, made by mkdtemp): no other local user can plant a link
// under the output name. Removed with everything in it when the run ends.
class PrivateFolder {
 public:
  static Result<PrivateFolder> create(fs::path const& parent) {
    std::string pattern = (parent / "orvendale-reference-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer;
    // afterwards it holds the name of the new folder.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(last_os_error_text());
    return PrivateFolder(fs::path(pattern));
  }
  // The source is left with an empty path, the sign for the destructor to do nothing. Otherwise
  // the moved-from object would delete a folder still in use.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // This overload reports a failed removal through the code instead of throwing, which a
    // destructor must not do.
    fs::remove_all(path_, ignored);
  }
  fs::path const& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Result<std::string> output_file_name() {
  auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system time is before the Unix epoch");
  auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("orvendale-reference-{}-{}.md", ::getpid(), nanos);
}

Result<ExtractedReference> run_reference_parser(AppHandle& app, fs::path const& file, std::string const& path,
                                                std::string const& kind, std::optional<std::string> const& query,
                                                ReferenceExtractionOptions const& options) {
  auto const runtimes = ORV_TRY(locate_bundled_runtimes(app));
  auto const script = app.resource_dir() / kReferenceParserScript;
  struct stat script_info {};
  // Checked before a folder is made or a process started, so a missing script gets its own message
  // instead of a Python error.
  if (::stat(script.c_str(), &script_info) != 0 || !S_ISREG(script_info.st_mode)) {
    return fail("内置参考文件解析器缺失，请重新安装 Orvendale");
  }
  std::error_code error;
  auto const parent = options.temporary_root.empty() ? fs::temp_directory_path(error) : options.temporary_root;
  // Only temp_directory_path can set the code; with a given temporary_root it stays clear.
  if (error) return fail(fmt::format("参考文件解析器启动失败：{}", os_error_text(error.value())));
  // The folder lives until this function returns, so every exit below, failures included, removes
  // it, and never while the child is still being waited for.
  auto folder = PrivateFolder::create(parent);
  if (!folder) return fail(fmt::format("参考文件解析器启动失败：{}", folder.error()));
  auto const output = folder->path() / ORV_TRY(output_file_name());

  LaunchEnvironment environment;
  apply_reference_parser_env(runtimes, environment);
  // The query argument is always passed, as an empty string when there is none, so the argument
  // list keeps one shape.
  SpawnOptions spawn{
      .executable = runtimes.artifact_python,
      .arguments = {script.string(), file.string(), "--output", output.string(), "--query", query.value_or("")},
      .environment = environment.applied_to(current_environment()),
  };
  // Both outputs are read together on this thread; at the limit the child's whole group is killed and our
  // read ends are closed, so a grandchild holding the pipes cannot hold the job.
  auto captured = run_and_capture(spawn, {}, options.parser_time_limit, kReferenceParserOutputMaxBytes);
  if (!captured) {
    // A failure text that starts with the executable's path is shown as a failed start, without
    // that prefix; any other counts as a failed wait. The split rests on the wording of
    // run_and_capture's errors.
    auto const prefix = runtimes.artifact_python.string() + ": ";
    if (captured.error().starts_with(prefix)) {
      return fail(fmt::format("参考文件解析器启动失败：{}", captured.error().substr(prefix.size())));
    }
    return fail(fmt::format("等待参考文件解析器失败：{}", captured.error()));
  }
  // Tested before the output is read, or a child stopped at the limit would be reported as a parse
  // failure.
  if (captured->timed_out) return fail(std::string(kReferenceParserTimeoutText));
  return read_reference_parser_output(path, kind, captured->status, captured->stdout_text, captured->stderr_text);
}

std::string lower_extension(fs::path const& file) {
  auto const extension = file.extension().native();
  // The extension includes its dot, so a size below 2 covers both "report" and "report.".
  if (extension.size() < 2 || !is_valid_utf8(extension)) return {};
  return ascii_lowercase(std::string_view(extension).substr(1));
}

}  // namespace

bool is_parser_handled_extension(std::string_view lower_extension) {
  return std::ranges::find(kParserHandledExtensions, lower_extension) != kParserHandledExtensions.end();
}

// Searches backwards for the last line that starts with '{' after any whitespace. With
// "log\n{\"a\":1}\n" the first pass sees the empty line after the final break, sets end to 11, and
// the second returns characters 4 to 10. The result is a view into `text`, so that must outlive
// it.
std::optional<std::string_view> last_json_line(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    // When `text` is empty or begins with a line break, end can reach 0; end - 1 would then wrap
    // round and the search would start again from the back.
    auto const start_of_line = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t const begin = start_of_line == std::string_view::npos ? 0 : start_of_line + 1;
    auto line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto const content = trim_start_unicode_whitespace(line);
    if (content.starts_with('{')) return line;
    if (begin == 0) return std::nullopt;
    end = begin - 1;
  }
}

// Dropping PYTHONHOME and PYTHONPATH and disabling the user site folder keeps the user's own
// Python setup from changing which modules the parser loads. The UTF-8 settings make its output
// independent of the locale, and PYTHONDONTWRITEBYTECODE stops it from writing .pyc files beside
// the modules it imports.
void apply_reference_parser_env(BundledRuntimePaths const& runtimes, LaunchEnvironment& environment) {
  environment.set("ORVENDALE_ARTIFACT_RUNTIME", path_text(runtimes.artifact_runtime));
  environment.set("ORVENDALE_ARTIFACT_PYTHON", path_text(runtimes.artifact_python));
  environment.set("ORVENDALE_SKILL_RUNTIME", path_text(runtimes.skill_runtime));
  environment.remove("PYTHONHOME");
  environment.remove("PYTHONPATH");
  environment.set("PYTHONNOUSERSITE", "1");
  environment.set("PYTHONUTF8", "1");
  environment.set("PYTHONIOENCODING", "utf-8");
  environment.set("PYTHONDONTWRITEBYTECODE", "1");
  environment.set("PATH", runtimes.path_value);
}

Result<ExtractedReference> read_reference_parser_output(std::string const& path, std::string const& kind,
                                                        ExitStatus const& status, std::string_view stdout_text,
                                                        std::string_view stderr_text) {
  JsonReadOptions read_options;
  read_options.allow_duplicate_keys = true;
  auto const document = parse_json(stdout_text, read_options);
  // Gives null for unreadable output, a non-object and an absent key alike, so the lookups below
  // need no checks of their own.
  auto member = [&](std::string_view key) -> Json const* {
    if (!document || !document->is_object()) return nullptr;
    auto const found = document->find(key);
    return found == document->end() ? nullptr : &*found;
  };
  auto const* error = member("error");

  // The exit status comes before the validity of the JSON, since a crashed parser may have printed
  // none. The message is the "error" text if there is one, else the last line of stdout that looks
  // like JSON, else the whole of stderr.
  if (!status.success()) {
    if (error && error->is_string()) return fail(error->get<std::string>());
    auto const out = utf8_lossy(stdout_text);
    auto const err = utf8_lossy(stderr_text);
    auto const line = last_json_line(out);
    auto const detail = trim_unicode_whitespace(line ? *line : trim_unicode_whitespace(err));
    return fail(fmt::format("Python 参考文件解析失败：{}", detail));
  }
  if (!document) return fail(fmt::format("参考文件解析结果无效：{}", document.error()));
  // An error text fails the call even when the parser exited with success.
  if (error && error->is_string()) return fail(error->get<std::string>());

  ExtractedReference reference;
  reference.path = path;
  reference.kind = kind;
  auto const* text = member("text");
  // A missing or non-string "text" reads as empty and is not a failure.
  std::string_view const full = text && text->is_string() ? std::string_view(text->get_ref<std::string const&>()) : "";
  auto const* truncated = member("truncated");
  bool const parser_truncated = truncated && truncated->is_boolean() && truncated->get<bool>();
  bool const over_cap = count_scalar_values(full) > kReferenceTextMaxChars;
  // If the parser has already shortened a text that fits the cap, nothing more is cut and only the
  // marker is added. The length warning further down is kept for texts that this function cuts
  // itself.
  if (parser_truncated || over_cap) {
    reference.text = std::string(truncate_scalars(full, kReferenceTextMaxChars));
    reference.text += kReferenceTruncationMarker;
    reference.truncated = true;
  } else {
    reference.text = std::string(full);
  }
  if (auto const* warnings = member("warnings"); warnings && warnings->is_array()) {
    for (auto const& warning : *warnings) {
      if (warning.is_string()) reference.warnings.push_back(warning.get<std::string>());
    }
  }
  if (over_cap) reference.warnings.push_back(fmt::format("提取文本超过 {} 字符，已截断", kReferenceTextMaxChars));
  return reference;
}

Result<ExtractedReference> parse_reference_file(AppHandle& app, std::string const& workspace, std::string const& path,
                                                std::optional<std::string> const& query,
                                                ReferenceExtractionOptions const& options) {
  auto project = canonical_path(fs::path(workspace));
  if (!project) return fail(fmt::format("项目目录不可用：{}", project.error()));
  auto const joined = *project / fs::path(path);
  struct stat info {};
  // Looks at the path as joined, because resolving it would hide that its last part is a link.
  if (::lstat(joined.c_str(), &info) != 0) return fail(fmt::format("参考文件不可用：{}", last_os_error_text()));
  if (S_ISLNK(info.st_mode)) return fail("参考文件不能是符号链接");
  auto file = canonical_path(joined);
  if (!file) return fail(fmt::format("参考文件不可用：{}", file.error()));
  if (!path_inside(*file, *project)) return fail("只能解析当前项目中的参考文件");
  if (::lstat(file->c_str(), &info) != 0) return fail(fmt::format("参考文件不可用：{}", last_os_error_text()));
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return fail("只能引用文件，不支持目录或符号链接");
  auto const limit = reference_size_limit(*file);
  if (static_cast<std::uint64_t>(info.st_size) > limit.bytes) return fail(fmt::format("参考文件超过 {}", limit.label));

  auto const kind = lower_extension(*file);
  // Chosen only after the checks, so both ways pass through them. extract_local gets the caller's
  // workspace and path, not the resolved file.
  if (!is_parser_handled_extension(kind)) return options.extract_local(workspace, path);
  return run_reference_parser(app, *file, path, kind, query, options);
}

Result<OrderedJson> extract_reference_text_command(CommandCall& call, ExtractReferenceTextArgs& args) {
  std::shared_ptr<ReferenceExtractionOptions const> options = call.app().state().try_get<ReferenceExtractionOptions>();
  // Without options registered in the app state, the defaults apply. The job captures the shared
  // pointer, which keeps them alive while it runs.
  if (!options) options = std::make_shared<ReferenceExtractionOptions const>();
  AppHandle* app = &call.app();
  // The outer Result tells whether the job itself ran, the inner one whether the extraction
  // succeeded. Keeping them apart lets an ordinary extraction failure reach the caller in its own
  // words, without the task-failure prefix below.
  auto outcome = run_blocking<Result<ExtractedReference>>(
      [app, options, workspace = std::move(args.workspace), path = std::move(args.path),
       query = std::move(args.query)]() -> Result<Result<ExtractedReference>> {
        return parse_reference_file(*app, workspace, path, query, *options);
      });
  if (!outcome) return fail(fmt::format("参考文件解析任务异常：{}", outcome.error()));
  return extracted_reference_json(ORV_TRY(std::move(*outcome)));
}

}  // namespace orv
