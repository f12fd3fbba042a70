// Stream parsing throughput of the two chat readers on a large canned stream, fed in 8 KiB pieces as the
// HTTP client hands them over.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "chat/chat_anthropic_response.h"
#include "chat/chat_stream_response.h"
#include "support/json.h"

namespace orv {
namespace {

// Builds two canned event streams in memory, one for each reader's format, and measures how fast
// the reader turns its stream into chat events. Each iteration gives a new reader a new counting
// sink, feeds it the whole stream in order and then calls finish. The streams are built once,
// before the timed loop, and only read after that.
constexpr std::size_t kChunkBytes = 8 * 1024;
constexpr std::size_t kStreamBytes = 16 * 1024 * 1024;

// Keeps just two totals, so the sink itself adds little to the measured time. An event without a
// delta still counts as an event, with zero bytes.
class CountingSink final : public ChatEventSink {
 public:
  void emit_chat_event(ChatEvent const& event) override {
    ++events;
    bytes += event.delta ? event.delta->size() : 0;
  }
  std::size_t events = 0;
  std::size_t bytes = 0;
};

// Pieces of answer text as models write them: a few words, Chinese and ASCII mixed, now and then an emoji.
std::string piece_of_answer(std::size_t i) {
  static constexpr std::string_view kPieces[] = {"你好，", "这是", " a streamed", " answer", "，包含中文", "😀", " and code `x`", "。\n"};
  return std::string(kPieces[i % std::size(kPieces)]);
}

std::string responses_stream() {
  std::string stream = "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0}\n\n";
  // The size is checked before each event, so the stream ends slightly past 16 MiB and the closing
  // event still follows. Numbering starts at 1 because the created event has taken 0.
  for (std::size_t i = 1; stream.size() < kStreamBytes; ++i) {
    Json event = {{"type", "response.output_text.delta"}, {"sequence_number", i}, {"item_id", "msg_0123456789abcdef"},
                  {"output_index", 0}, {"content_index", 0}, {"delta", piece_of_answer(i)}};
    stream += "event: response.output_text.delta\ndata: " + to_compact_json(event) + "\n\n";
  }
  stream += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"total_tokens\":1}}}\n\n";
  return stream;
}

std::string messages_stream() {
  std::string stream = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n";
  for (std::size_t i = 1; stream.size() < kStreamBytes; ++i) {
    Json event = {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece_of_answer(i)}}}};
    stream += "event: content_block_delta\ndata: " + to_compact_json(event) + "\n\n";
  }
  stream += "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\n\n";
  stream += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return stream;
}

template <typename Reader>
void read_in_chunks(benchmark::State& state, std::string const& stream) {
  for (auto _ : state) {
    // Declared before the reader that is constructed with it, so the sink is destroyed after the
    // reader.
    CountingSink sink;
    Reader reader(sink, ChatReplyContext{"bench", std::make_shared<std::atomic<bool>>(false), 1, false});
    std::string_view rest = stream;
    while (!rest.empty()) {
      std::size_t n = std::min(kChunkBytes, rest.size());
      // The cut ignores line and character borders, so an event or a multi-byte character can be
      // split between two feeds.
      reader.feed(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    reader.finish();
    benchmark::DoNotOptimize(sink.events);
    if (sink.events < 2) {
      state.SkipWithError("the canned stream did not complete");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_ResponsesStreamReader(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count.
  static std::string const stream = responses_stream();
  read_in_chunks<ResponsesStreamReader>(state, stream);
}

void BM_MessagesStreamReader(benchmark::State& state) {
  static std::string const stream = messages_stream();
  read_in_chunks<MessagesStreamReader>(state, stream);
}

BENCHMARK(BM_ResponsesStreamReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesStreamReader)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
