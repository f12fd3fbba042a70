// A recorded voice clip of 25 MiB as the page sends it, a JSON array of numbers: read by
// parse_json_byte_array against a bare std::from_chars loop over the same text (the floor). Aim: within 1.3x.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/json.h"

namespace {

// 25 × 1,048,576 bytes once decoded; the JSON text is several times longer, at up to three digits
// and a comma per byte.
constexpr std::size_t kClipBytes = 26'214'400;

// Built once, on the first call, which both benchmarks make before their timed loop. The fixed
// seed gives them the same text, beginning with 220; bits 16 to 23 are used because the low bits
// of such a generator repeat quickly.
std::string const& clip_text() {
  static std::string const text = [] {
    std::string out = "[";
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < kClipBytes; ++i) {
      state = state * 1'103'515'245u + 12'345u;
      if (i != 0) out.push_back(',');
      out += std::to_string((state >> 16) & 0xFF);
    }
    out.push_back(']');
    return out;
  }();
  return text;
}

void BM_ParseJsonByteArray(benchmark::State& state) {
  std::string const& text = clip_text();
  for (auto _ : state) {
    auto bytes = orv::parse_json_byte_array(text);
    if (!bytes || bytes->size() != kClipBytes) std::abort();
    benchmark::DoNotOptimize(bytes->data());
  }
  // Counts the JSON text read, not the bytes produced, in both benchmarks, so their throughputs
  // compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FromCharsLoop(benchmark::State& state) {
  std::string const& text = clip_text();
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kClipBytes);
    char const* at = text.data() + 1;
    char const* const end = text.data() + text.size() - 1;
    while (at < end) {
      unsigned value = 0;
      auto [next, error] = std::from_chars(at, end, value);
      if (error != std::errc() || value > 255) std::abort();
      bytes.push_back(static_cast<std::uint8_t>(value));
      // Steps over the comma. For "[7,42]" `at` goes from 1 to 3 and then to 6, past `end` at 5,
      // which stops the loop.
      at = next + 1;
    }
    if (bytes.size() != kClipBytes) std::abort();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseJsonByteArray)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FromCharsLoop)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
