// The two event-stream readers of model replies (Responses and Messages) fed the same body in one piece and in
// arbitrary chunks: the chunking never changes the events, and the fast event parser agrees with the strict
// reader on every data line.
#include <array>
#include <memory>
#include <vector>

#include "chat/chat_anthropic_response.h"
#include "chat/chat_stream_response.h"
#include "chat/stream_lines.h"
#include "fuzz_support.h"

namespace {

struct RecordingSink final : orv::ChatEventSink {
  std::vector<orv::ChatEvent> events;
  void emit_chat_event(orv::ChatEvent const& event) override { events.push_back(event); }
};

template <typename Reader>
std::vector<orv::ChatEvent> read_body(std::vector<std::string_view> const& chunks) {
  RecordingSink sink;
  Reader reader(sink, orv::ChatReplyContext{.request_id = "request-1"});
  for (auto chunk : chunks) {
    if (!reader.feed(chunk)) break;
  }
  reader.finish();
  ORV_FUZZ_CHECK(reader.ended());
  return std::move(sink.events);
}

template <typename Reader>
void check_reader(std::string_view body, std::uint8_t seed) {
  auto const whole = read_body<Reader>({body});
  ORV_FUZZ_CHECK(!whole.empty());
  ORV_FUZZ_CHECK(read_body<Reader>(orv::fuzz::chunks_of(body, seed)) == whole);
}

// The strict reader's answer restricted to the members the fast parser hands over.
std::optional<orv::Json> expected_event(std::string_view text, std::span<std::string_view const> members) {
  auto parsed = orv::parse_json(text, orv::kReplyJsonOptions);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return std::move(*parsed);
  orv::Json event = orv::Json::object();
  for (auto member : members) {
    if (auto found = parsed->find(std::string(member)); found != parsed->end()) event[std::string(member)] = *found;
  }
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  if (size == 0) return 0;
  std::uint8_t const seed = data[0];
  std::string_view const body = fuzz::as_text(data + 1, size - 1);
  check_reader<ResponsesStreamReader>(body, seed);
  check_reader<MessagesStreamReader>(body, seed);

  static constexpr std::array<std::string_view, 3> kMembers{"type", "delta", "error"};
  StreamEventParser parser(kMembers);
  StreamLineSplitter lines;
  auto check_line = [&](std::string_view line) {
    if (auto text = sse_data_text(line)) ORV_FUZZ_CHECK(parser.parse(*text) == expected_event(*text, kMembers));
    return true;
  };
  lines.feed(body, check_line);
  if (auto rest = lines.take_unterminated()) check_line(*rest);
  return 0;
}
