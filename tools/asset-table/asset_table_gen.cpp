// Build-time generator of the built-in interface asset table.
//
// Reads every file of the interface's build output, stores each as one self-contained Brotli stream with a
// 22-bit window, and writes three files into the output folder:
//   <name>_interface_assets.bin  the streams back to back (the read-only data of the table)
//   <name>_interface_assets.S    an assembler file that places the .bin into .rodata with .incbin
//   <name>_interface_assets.cpp  the index (keys sorted bytewise, offsets, sizes), the script hash list and
//                                the page hash map, and the function `<name>_interface_assets()`
// Compressed streams are cached by content in the cache folder, so a rebuild compresses only changed files.
// Outputs are rewritten only when their content changes, so an unchanged interface relinks nothing.
//
// Usage: orv_asset_table_gen --input DIR --output DIR --name NAME --cache DIR [--quality 0..11]

#include <brotli/encode.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWindowBits = 22;
// Bumped whenever the stored form changes, so that old cache entries are not reused.
constexpr std::string_view kCacheFormat = "v1";

struct Options {
  fs::path input;
  fs::path output;
  fs::path cache;
  std::string name;
  int quality = 11;
};

struct AssetFile {
  std::string key;  // "/" + path relative to the input folder
  fs::path path;
  std::string content;
  std::array<unsigned char, 32> digest{};
  std::string stored;
};

[[noreturn]] void die(std::string const& message) {
  std::cerr << "asset-table: " << message << "\n";
  std::exit(1);
}

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die("cannot read " + path.string());
  }
  in.seekg(0, std::ios::end);
  std::string content(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (!in) {
    die("cannot read " + path.string());
  }
  return content;
}

// Writes through a temporary file of a unique name (several threads, and several generators of one build,
// may write files of equal content at once), fsync and a rename, and leaves the file alone when its content is
// unchanged.
void write_file_if_changed(fs::path const& path, std::string_view content) {
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) == content.size() && read_file(path) == content) {
    return;
  }
  std::string pattern = path.string() + ".tmpXXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    die("cannot create a temporary file beside " + path.string() + ": " + std::strerror(errno));
  }
  fs::path const temporary = pattern;
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      ::close(fd);
      fs::remove(temporary, ec);
      die("cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // mkstemp makes the file 0600; the outputs are ordinary build files.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    fs::remove(temporary, ec);
    die("cannot finish " + temporary.string() + ": " + std::strerror(errno));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    die("cannot rename " + temporary.string() + ": " + ec.message());
  }
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    die("SHA-256 failed");
  }
  return digest;
}

std::string hex(std::span<unsigned char const> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string base64(std::span<unsigned char const> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string extension_of(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  std::string ext(key.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool is_script(std::string_view key) {
  std::string ext = extension_of(key);
  return ext == "js" || ext == "mjs";
}

BrotliEncoderMode mode_for(std::string_view key) {
  std::string ext = extension_of(key);
  if (ext == "html" || ext == "js" || ext == "mjs" || ext == "css" || ext == "svg" || ext == "json" || ext == "txt") {
    return BROTLI_MODE_TEXT;
  }
  if (ext == "woff" || ext == "woff2" || ext == "ttf" || ext == "otf") {
    return BROTLI_MODE_FONT;
  }
  return BROTLI_MODE_GENERIC;
}

// One stream per file. The encoder itself falls back to uncompressed meta-blocks where compression does not
// pay, so incompressible files grow by a few bytes only.
std::string compress(std::string const& content, BrotliEncoderMode mode, int quality) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    die("out of memory");
  }
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_MODE, mode);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(std::min<std::size_t>(content.size(), 1u << 30)));
  std::string out;
  std::size_t available_in = content.size();
  auto const* next_in = reinterpret_cast<std::uint8_t const*>(content.data());
  std::array<std::uint8_t, 65536> buffer{};
  while (true) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out,
                                     nullptr)) {
      BrotliEncoderDestroyInstance(state);
      die("Brotli compression failed");
    }
    out.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - available_out);
    if (BrotliEncoderIsFinished(state)) {
      break;
    }
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

void store(AssetFile& file, Options const& options) {
  file.content = read_file(file.path);
  file.digest = sha256(file.content);
  BrotliEncoderMode mode = mode_for(file.key);
  fs::path cached = options.cache / (hex(file.digest) + "-" + std::string(kCacheFormat) + "-q" +
                                     std::to_string(options.quality) + "-w" + std::to_string(kWindowBits) + "-m" +
                                     std::to_string(static_cast<int>(mode)) + ".br");
  std::error_code ec;
  if (fs::exists(cached, ec)) {
    file.stored = read_file(cached);
    return;
  }
  file.stored = compress(file.content, mode, options.quality);
  write_file_if_changed(cached, file.stored);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A C++ string literal for any bytes (keys are UTF-8 paths).
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\"";
}

std::string assembler_file(Options const& options, fs::path const& blob_path) {
  std::string symbol = "orv_" + options.name + "_interface_assets_blob";
  std::ostringstream out;
  out << "/* Generated by the asset-table generator. Do not edit. */\n"
      << "    .section .rodata." << symbol << ",\"a\"\n"
      << "    .balign 16\n"
      << "    .globl " << symbol << "\n"
      << "    .type " << symbol << ", @object\n"
      << symbol << ":\n"
      // Spelt in two pieces: the compiler cache refuses to cache a file whose text holds the directive.
      << "    .inc" "bin " << literal(blob_path.string()) << "\n"
      << "    .byte 0\n"  // keeps the symbol valid for an empty table
      << "    .size " << symbol << ", . - " << symbol << "\n"
      << "    .section .note.GNU-stack,\"\",@progbits\n";
  return out.str();
}

std::string index_file(Options const& options, std::vector<AssetFile> const& files,
                       std::vector<std::size_t> const& offsets) {
  std::string const symbol = "orv_" + options.name + "_interface_assets_blob";
  std::size_t total = offsets.empty() ? 0 : offsets.back() + files.back().stored.size();

  // Script hash list: one entry per script file, ordered by name without regard to case.
  std::vector<AssetFile const*> scripts;
  for (AssetFile const& file : files) {
    if (is_script(file.key)) {
      scripts.push_back(&file);
    }
  }
  std::ranges::sort(scripts, [](AssetFile const* a, AssetFile const* b) {
    std::string la = lower(a->key);
    std::string lb = lower(b->key);
    return la != lb ? la < lb : a->key < b->key;
  });

  std::ostringstream out;
  out << "// Generated by the asset-table generator. Do not edit.\n"
      << "#include \"context/interface_assets.h\"\n\n"
      << "extern \"C\" unsigned char const " << symbol << "[];\n\n"
      << "namespace orv {\nnamespace {\n\n"
      << "constexpr std::size_t kBlobBytes = " << total << ";\n\n"
      << "constexpr AssetTableEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].key) << ", " << offsets[i] << "u, " << files[i].stored.size() << "u},\n";
  }
  if (files.empty()) {
    out << "    {\"\", 0u, 0u},\n";
  }
  out << "};\n\n"
      << "constexpr CspHashEntry kScriptHashes[] = {\n";
  for (AssetFile const* script : scripts) {
    out << "    {CspHashKind::Script, \"'sha256-" << base64(script->digest) << "'\"},\n";
  }
  if (scripts.empty()) {
    out << "    {CspHashKind::Script, \"\"},\n";
  }
  // The pages carry no inline script, so each page's own list is empty.
  out << "};\n\n"
      << "constexpr PageHashes kPageHashes[] = {\n";
  std::size_t pages = 0;
  for (AssetFile const& file : files) {
    if (extension_of(file.key) == "html") {
      out << "    {" << literal(file.key) << ", {}},\n";
      ++pages;
    }
  }
  if (pages == 0) {
    out << "    {\"\", {}},\n";
  }
  out << "};\n\n"
      << "constinit InterfaceAssets const kAssets(InterfaceAssetTable{\n"
      << "    .entries = std::span(kEntries, " << files.size() << "),\n"
      << "    .blob = std::span(" << symbol << ", kBlobBytes),\n"
      << "    .script_hashes = std::span(kScriptHashes, " << scripts.size() << "),\n"
      << "    .page_hashes = std::span(kPageHashes, " << pages << "),\n"
      << "});\n\n"
      << "}  // namespace\n\n"
      << "InterfaceAssets const& " << options.name << "_interface_assets() { return kAssets; }\n\n"
      << "}  // namespace orv\n";
  return out.str();
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string_view value = argv[i + 1];
    if (flag == "--input") {
      options.input = value;
    } else if (flag == "--output") {
      options.output = value;
    } else if (flag == "--cache") {
      options.cache = value;
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--quality") {
      options.quality = std::stoi(std::string(value));
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  if (options.input.empty() || options.output.empty() || options.cache.empty() || options.name.empty()) {
    die("usage: orv_asset_table_gen --input DIR --output DIR --name NAME --cache DIR [--quality 0..11]");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  fs::create_directories(options.output);
  fs::create_directories(options.cache);

  std::vector<AssetFile> files;
  for (auto const& entry : fs::recursive_directory_iterator(options.input)) {
    if (entry.is_regular_file()) {
      AssetFile file;
      file.path = entry.path();
      file.key = "/" + fs::relative(entry.path(), options.input).generic_string();
      files.push_back(std::move(file));
    }
  }
  std::ranges::sort(files, [](AssetFile const& a, AssetFile const& b) { return a.key < b.key; });

  // Largest files first, so the fonts do not start last on a cold cache.
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return fs::file_size(files[a].path) > fs::file_size(files[b].path);
  });
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  unsigned worker_count = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  for (unsigned w = 0; w < worker_count; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < order.size(); i = next++) {
        store(files[order[i]], options);
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }

  std::string blob;
  std::vector<std::size_t> offsets;
  for (AssetFile const& file : files) {
    offsets.push_back(blob.size());
    blob += file.stored;
  }
  fs::path const blob_path = fs::absolute(options.output / (options.name + "_interface_assets.bin"));
  write_file_if_changed(blob_path, blob);
  write_file_if_changed(options.output / (options.name + "_interface_assets.S"), assembler_file(options, blob_path));
  write_file_if_changed(options.output / (options.name + "_interface_assets.cpp"), index_file(options, files, offsets));
  return 0;
}
