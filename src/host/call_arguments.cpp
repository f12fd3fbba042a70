/*
 * Turns the text of a page's call into a command body. A call that is a single byte array is
 * decoded from base64 directly; otherwise the JSON is parsed first, and then its marker objects
 * are replaced by the decoded buffers. The default handle_unread runs this on the calling thread,
 * then passes the call to handle or answers it with the error.
 */
#include "host/call_arguments.h"

#include <fmt/format.h>

#include "support/base64.h"

namespace orv {
namespace {

// Replaces every marker object under `value` by its buffer; depth is already bounded by the reader.
Status place_buffers(Json& value, std::vector<CallText> const& buffers, std::vector<bool>& used) {
  if (value.is_array()) {
    for (Json& element : value) {
      ORV_TRY(place_buffers(element, buffers, used));
    }
    return ok();
  }
  if (!value.is_object()) {
    return ok();
  }
  // Only an object whose single key is the marker key counts; with a second member it is walked
  // like other objects.
  if (value.size() == 1 && value.begin().key() == kBufferMarkerKey) {
    Json const& index = value.begin().value();
    // With two buffers the valid indices are 0 and 1, each usable once: a second marker for 0
    // fails.
    if (!index.is_number_unsigned() || index.get<std::uint64_t>() >= buffers.size() ||
        used[index.get<std::size_t>()]) {
      return fail("invalid byte array reference");
    }
    std::size_t const n = index.get<std::size_t>();
    used[n] = true;
    auto bytes = base64_decode_strict(buffers[n].view());
    if (!bytes) {
      return fail("invalid byte array: " + bytes.error());
    }
    // The assignment destroys the marker object, so `index` must not be read after it.
    value = Json::binary(std::move(*bytes));
    return ok();
  }
  for (auto& member : value) {
    ORV_TRY(place_buffers(member, buffers, used));
  }
  return ok();
}

}  // namespace

Result<CommandBody> read_call_arguments(UnreadArguments arguments, std::span<std::string_view const> byte_members) {
  if (arguments.raw_bytes) {
    if (arguments.buffers.size() != 1) {
      return fail("invalid byte array reference");
    }
    auto bytes = base64_decode_strict(arguments.buffers.front().view());
    if (!bytes) {
      return fail("invalid byte array: " + bytes.error());
    }
    return CommandBody(std::move(*bytes));
  }
  auto value = ORV_TRY(parse_json(arguments.json.view(), JsonReadOptions{.max_depth = kMaxCallArgumentsDepth,
                                                          .allow_duplicate_keys = false,
                                                          .byte_array_members = byte_members}));
  // Without buffers the walk is skipped, and a marker-shaped object stays as the page sent it.
  if (!arguments.buffers.empty()) {
    std::vector<bool> used(arguments.buffers.size(), false);
    ORV_TRY(place_buffers(value, arguments.buffers, used));
  }
  return CommandBody(std::move(value));
}

void CommandHandler::handle_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply) {
  auto body = read_call_arguments(std::move(arguments));
  if (!body) {
    // Returning here keeps to one reply per call.
    reply(fail(unreadable_arguments_text(request.name, body.error())));
    return;
  }
  request.body = std::move(*body);
  handle(std::move(request), std::move(reply));
}

std::string unreadable_arguments_text(std::string_view command, std::string_view reason) {
  return fmt::format("invalid args for command `{}`: {}", command, reason);
}

}  // namespace orv
