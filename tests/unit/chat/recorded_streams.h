#pragma once
// Event streams in the form gateways send them: every event with its "event:" line, keep-alive comments
// and pings, usage at the end. Written with LF line ends; `with_line_ends` gives the same stream with CR LF
// or lone CR line ends, as other servers end their lines.

#include <string>
#include <string_view>

namespace orv::testing {

inline constexpr std::string_view kRecordedResponsesStream =
    ": keep-alive\n"
    "\n"
    "event: response.created\n"
    R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1","status":"in_progress"}})" "\n"
    "\n"
    "event: response.output_item.added\n"
    R"(data: {"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"message","role":"assistant","content":[]}})" "\n"
    "\n"
    "event: response.output_text.delta\n"
    R"(data: {"type":"response.output_text.delta","sequence_number":2,"output_index":0,"content_index":0,"delta":"你好"})" "\n"
    "\n"
    "event: response.output_text.delta\n"
    R"(data: {"type":"response.output_text.delta","sequence_number":3,"output_index":0,"content_index":0,"delta":"，世界😀"})" "\n"
    "\n"
    "event: response.output_text.done\n"
    R"(data: {"type":"response.output_text.done","sequence_number":4,"text":"你好，世界😀"})" "\n"
    "\n"
    "event: response.completed\n"
    R"(data: {"type":"response.completed","sequence_number":5,"response":{"id":"resp_1","status":"completed","output_text":"你好，世界😀","usage":{"input_tokens":11,"output_tokens":6,"total_tokens":17}}})" "\n"
    "\n"
    "data: [DONE]\n"
    "\n";

inline constexpr std::string_view kRecordedMessagesStream =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":25,"output_tokens":1}}})" "\n"
    "\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n"
    "\n"
    "event: ping\n"
    R"(data: {"type": "ping"})" "\n"
    "\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"你好"}})" "\n"
    "\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"，世界😀"}})" "\n"
    "\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})" "\n"
    "\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":6}})" "\n"
    "\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})" "\n"
    "\n";

// `stream` with each LF replaced by `line_end`.
inline std::string with_line_ends(std::string_view stream, std::string_view line_end) {
  std::string out;
  for (char c : stream) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orv::testing
