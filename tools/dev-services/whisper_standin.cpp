// A stand-in for the Whisper command-line program in development builds and tests: takes the program's exact
// invocation, checks the model file and the WAV input (RIFF PCM, mono, 16 kHz, 16-bit), and writes
// "<base>.txt" with a deterministic transcript of what it heard: the seconds of speech and of silence.
//
// ORVENDALE_WHISPER_STANDIN holds test behaviours, separated by ",":
//   fail          exit 1 after a line on stderr
//   flood[:N]     write N bytes (default 204800) to stderr first
//   sleep:MS      sleep MS milliseconds first
//   empty         write a transcript of blanks and line breaks
//   nofile        exit 0 without writing a transcript
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The model file only has to begin with this text; what follows is ignored.
constexpr std::string_view kModelMagic = "orvendale whisper stand-in model";

int usage() {
  std::fputs("usage: whisper-cli --model M --file W --language auto --output-txt --output-file B --no-prints "
             "--no-timestamps\n",
             stderr);
  // Exit code 2 marks a wrong command line; later failures exit with 1.
  return 2;
}

// Going through unsigned char keeps bytes from 0x80 up from being sign-extended. The bytes 80 3E
// 00 00 give 16000. The caller must make sure that four bytes are there.
std::uint32_t le32(std::string const& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t le16(std::string const& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// False only when the file can't be opened; an empty file gives true and is caught by the callers'
// content checks.
bool read_whole(char const* path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is left out, so args[i] is argv[i + 1]: the model is argv[2], the WAV argv[4]
  // and the output base argv[9].
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() != 11 || args[0] != "--model" || args[2] != "--file" || args[4] != "--language" ||
      args[5] != "auto" || args[6] != "--output-txt" || args[7] != "--output-file" || args[9] != "--no-prints" ||
      args[10] != "--no-timestamps") {
    return usage();
  }
  // These flags take effect only after the model and the WAV have been checked, while sleep and
  // flood act at once in the order listed.
  bool fail = false, empty = false, no_file = false;
  if (char const* behaviours = std::getenv("ORVENDALE_WHISPER_STANDIN")) {
    std::string_view rest = behaviours;
    while (!rest.empty()) {
      std::string_view item = rest.substr(0, rest.find(','));
      // The extra 1 skips the comma. The last item has none, so the minimum keeps the removal
      // within the string.
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      std::string_view name = item.substr(0, item.find(':'));
      long value = item.find(':') == std::string_view::npos ? -1 : std::atol(std::string(item.substr(item.find(':') + 1)).c_str());
      if (name == "fail") fail = true;
      if (name == "empty") empty = true;
      if (name == "nofile") no_file = true;
      if (name == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(value));
      if (name == "flood") {
        std::string line(63, 'x');
        line.push_back('\n');
        // A size that isn't a multiple of 64 ends in a cut line: flood:100 writes 64 bytes and
        // then 36.
        for (long written = 0, total = value < 0 ? 204'800 : value; written < total; written += 64) {
          std::fwrite(line.data(), 1, std::min<long>(64, total - written), stderr);
        }
        std::fflush(stderr);
      }
    }
  }

  std::string model;
  if (!read_whole(argv[2], model) || !std::string_view(model).starts_with(kModelMagic)) {
    std::fprintf(stderr, "error: failed to load model '%s'\n", argv[2]);
    return 1;
  }
  std::string wav;
  // The size test comes first because the comparisons read up to byte 12.
  if (!read_whole(argv[4], wav) || wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
    std::fprintf(stderr, "error: failed to read WAV file '%s'\n", argv[4]);
    return 1;
  }
  bool format_ok = false;
  std::string samples;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    std::uint32_t const size = le32(wav, at + 4);
    std::size_t const body = at + 8;
    // Offsets 0, 2, 4 and 14 of the chunk hold the format tag, channels, sample rate and bits per
    // sample, hence the 16 bytes needed.
    if (wav.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= wav.size()) {
      format_ok = le16(wav, body) == 1 && le16(wav, body + 2) == 1 && le32(wav, body + 4) == 16'000 && le16(wav, body + 14) == 16;
    } else if (wav.compare(at, 4, "data") == 0) {
      // A declared size larger than the file is cut to what is there. The walk stops here, so a
      // format chunk placed after the data isn't seen and the check below fails.
      samples = wav.substr(body, std::min<std::size_t>(size, wav.size() - body));
      break;
    }
    // Chunks are padded to even length: one of size 5 with its body at 20 is followed by the next
    // at 26.
    at = body + size + (size & 1);
  }
  if (!format_ok) {
    std::fputs("error: WAV file must be 16 kHz mono 16-bit PCM\n", stderr);
    return 1;
  }
  if (samples.size() < 2) {
    std::fputs("error: failed to find an audio stream\n", stderr);
    return 1;
  }
  if (fail) {
    std::fputs("error: the stand-in was asked to fail\n", stderr);
    return 1;
  }
  if (no_file) return 0;

  // Frames of 100 ms: loud enough is speech.
  std::size_t const count = samples.size() / 2;
  std::size_t speech = 0, silence = 0;
  // At 16 kHz, 1600 samples last 100 ms. A shorter last frame counts as a whole one, so 24001
  // samples make 16 frames, or 1.6 s.
  for (std::size_t start = 0; start < count; start += 1600) {
    std::size_t const end = std::min(count, start + 1600);
    double energy = 0;
    for (std::size_t i = start; i < end; ++i) {
      // The signed cast restores negative samples: 65036 becomes -500. A frame is speech when its
      // root mean square exceeds 500.
      double const sample = static_cast<std::int16_t>(le16(samples, i * 2));
      energy += sample * sample;
    }
    (std::sqrt(energy / static_cast<double>(end - start)) > 500 ? speech : silence) += 1;
  }
  std::string const path = std::string(argv[9]) + ".txt";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 1;
  if (empty) {
    std::fputs("  \n\t\n", out);
  } else {
    // Frames are tenths of a second, so 12 speech frames print as 1.2.
    std::fprintf(out, "\n heard %.1f s of speech and %.1f s of silence \n", static_cast<double>(speech) / 10,
                 static_cast<double>(silence) / 10);
  }
  // Buffered text may reach the disk only on closing, so a failure there must fail the run.
  return std::fclose(out) == 0 ? 0 : 1;
}
