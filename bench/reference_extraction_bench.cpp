// Reading the text of a 300-page PDF made by LibreOffice through the reference parser script against poppler's
// `pdftotext` of the same file, in one run. The parser is pure Python (pypdf), so it is allowed to be much
// slower than poppler: aim within 30x, and always well inside the parser's 60-second limit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "host/headless_app.h"
#include "support/files.h"
#include "support/process.h"
#include "workspace/reference_extraction.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr int kPages = 300;
constexpr int kLinesPerPage = 50;  // a little more than one page of LibreOffice's default text layout holds

// The resource folder of the source tree: found upwards from the executable (build/<preset>/bench/...).
fs::path source_resources() {
  auto folder = fs::read_symlink("/proc/self/exe").parent_path();
  for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    if (fs::exists(folder / "resources" / kReferenceParserScript)) return folder / "resources";
  }
  std::fprintf(stderr, "the resources folder with the parser script was not found\n");
  std::abort();
}

// The project with book.pdf (at least 300 pages), made once in a temporary folder and removed at exit.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "reference-extraction-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(project());
    std::string text;
    for (int page = 1; page <= kPages; ++page) {
      for (int line = 1; line <= kLinesPerPage; ++line) {
        text += fmt::format("第 {} 页第 {} 行：参考资料的正文，用于检查解析速度。Reference text line {}.\n", page, line, line);
      }
    }
    if (!write_file(root_ / "book.txt", text)) std::abort();
    SpawnOptions convert{.executable = "soffice",
                         .arguments = {"-env:UserInstallation=file://" + (root_ / "profile").string(), "--headless",
                                       "--convert-to", "pdf", "--outdir", project().string(), (root_ / "book.txt").string()}};
    auto converted = run_and_capture(convert, {}, std::chrono::minutes(5));
    if (!converted || !converted->status.success() || !fs::exists(pdf())) {
      std::fprintf(stderr, "LibreOffice could not make the PDF\n");
      std::abort();
    }
    auto info = run_and_capture(SpawnOptions{.executable = "pdfinfo", .arguments = {pdf().string()}});
    if (info) std::fprintf(stderr, "%s", info->stdout_text.c_str());
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path project() const { return root_ / "project"; }
  fs::path pdf() const { return project() / "book.pdf"; }

 private:
  fs::path root_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ExtractReferenceText(benchmark::State& state) {
  auto const& files = fixture();
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = fs::temp_directory_path(), .app_log_dir = fs::temp_directory_path(),
                                     .resource_dir = source_resources()});
  for (auto _ : state) {
    auto reference = parse_reference_file(app, files.project().string(), "book.pdf", std::nullopt);
    if (!reference || reference->text.size() < 1000) {
      state.SkipWithError(reference ? "too little text" : reference.error().c_str());
      return;
    }
    state.counters["characters"] = static_cast<double>(reference->text.size());
  }
}

void BM_Pdftotext(benchmark::State& state) {
  auto const& files = fixture();
  for (auto _ : state) {
    auto text = run_and_capture(SpawnOptions{.executable = "pdftotext", .arguments = {"-enc", "UTF-8", files.pdf().string(), "-"}});
    if (!text || !text->status.success()) {
      state.SkipWithError("pdftotext failed");
      return;
    }
    state.counters["bytes"] = static_cast<double>(text->stdout_text.size());
  }
}

BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExtractReferenceText)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
