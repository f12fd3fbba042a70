// The JS bridge of app windows: script message -> command request on the IPC thread -> answer on the main thread.
#include "host/gtk_bridge.gtk.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "host/call_arguments.h"
#include "host/gobject_ptr.gtk.h"
#include "support/thread_affinity.h"

namespace orv {

namespace {

// The program's own compact writer: plain text is copied in blocks after one vectorised UTF-8 check, where
// nlohmann's dump decodes and tests every byte (most of an event burst's time went there). Each thread
// writes into a buffer it keeps, and the text leaves in one allocation of its size instead of the growing
// string's several.
template <typename J>
std::string json_text_through_buffer(J const& value) {
  constexpr std::size_t kKeptBufferBytes = 64 * 1024;  // a larger text's buffer is not kept
  thread_local std::string buffer;
  buffer.clear();
  append_compact_json(buffer, value);
  std::string text(buffer);
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
  return text;
}

}  // namespace

std::string bridge_json_text(Json const& value) { return json_text_through_buffer(value); }
std::string bridge_json_text(OrderedJson const& value) { return json_text_through_buffer(value); }

namespace {

using ScriptReplyPtr = GObjectPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// The page's value of an answer's JSON text. The usual small answers (null, a boolean, an empty list or
// object, a text without escapes) are made directly; JavaScriptCore's JSON reader costs tens of microseconds
// per call even for "[]", a good part of a whole round trip.
JSCValue* answer_value(JSCContext* context, std::string const& text) {
  if (text == "null") return jsc_value_new_null(context);
  if (text == "true" || text == "false") return jsc_value_new_boolean(context, text == "true");
  if (text == "[]") return jsc_value_new_array(context, G_TYPE_NONE);
  if (text == "{}") return jsc_value_new_object(context, nullptr, nullptr);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\') == std::string::npos) {
    // Without a backslash the text between the quotes is the string itself (quotes and control characters
    // are always escaped in JSON).
    return jsc_value_new_string(context, text.substr(1, text.size() - 2).c_str());
  }
  return jsc_value_new_from_json(context, text.c_str());
}

// The longest arguments text of a call read on the main thread (a cheap command's).
constexpr std::size_t kMaxAtOnceArgumentsBytes = 4096;

// Answers one script message exactly once, on the main thread. Dropped unanswered, it rejects the call.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<MainLoopQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
      : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(PendingReply const&) = delete;
  PendingReply& operator=(PendingReply const&) = delete;
  ~PendingReply() {
    if (!answered_.exchange(true)) {
      send(fail("the command ended without an answer"));
    }
  }

  void answer(Result<OrderedJson> result) {
    if (answered_.exchange(true)) {
      return;
    }
    send(std::move(result));
  }

 private:
  // Only the queue is touched off the main thread: the references go to the main thread with the answer and
  // are released there. Once the loop has ended the answer is dropped, and so are they, unreleased.
  void send(Result<OrderedJson> result) {
    std::string text = result ? bridge_json_text(*result) : std::string();
    std::string error = result ? std::string() : result.error();
    bool succeeded = result.has_value();
    auto task = [reply = reply_, context = context_, text = std::move(text), error = std::move(error), succeeded] {
      GObjectPtr<JSCContext> owned_context(context);
      ScriptReplyPtr owned_reply(reply);
      if (succeeded) {
        GObjectPtr<JSCValue> value(answer_value(context, text));
        webkit_script_message_reply_return_value(reply, value.get());
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
    };
    // A call answered on the main thread (a cheap command) goes back at once unless something queued for
    // the page is ahead of it.
    if (on_marked_main_thread()) {
      queue_->run_or_post_task(std::move(task));
    } else {
      queue_->post_task(std::move(task));
    }
  }

  std::shared_ptr<MainLoopQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_ = false;
};

// The UTF-8 form of a JS string, held in the buffer that JavaScriptCore made for it (`keep`): no further copy.
struct HeldBytes {
  std::shared_ptr<void const> keep;
  std::string_view text;
};

HeldBytes held_bytes(JSCValue* string) {
  GBytes* bytes = jsc_value_to_string_as_bytes(string);
  if (bytes == nullptr) {
    return {};
  }
  gsize size = 0;
  auto const* data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
  std::shared_ptr<void const> keep(bytes, [](void const* held) { g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(held))); });
  return {std::move(keep), std::string_view(data != nullptr ? data : "", size)};
}

CallText call_text_of(HeldBytes held) {
  return held.keep ? CallText(std::move(held.keep), held.text) : CallText();
}

CallText held_text(JSCValue* string) { return call_text_of(held_bytes(string)); }

// A call's text sent whole in one message; nothing when it is too long for that. Longer texts come in pieces:
// one this long in one message would hold the main loop.
std::optional<HeldBytes> held_bytes_of_one_message(JSCValue* string) {
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(string, "length"));
  if (jsc_value_to_double(length.get()) > static_cast<double>(kMaxCallTextInOneMessage)) {
    return std::nullopt;
  }
  return held_bytes(string);
}

void drop_upload(BridgeUploads& uploads, double id) {
  auto it = uploads.pieces.find(id);
  if (it == uploads.pieces.end()) {
    return;
  }
  for (CallText const& piece : it->second) {
    uploads.held_bytes -= std::min(uploads.held_bytes, piece.size());
  }
  uploads.pieces.erase(it);
}

// One piece of a long text that a coming call will name. Limits are checked before the piece is copied: a
// window holds no more than one call's worth of text in pieces, in a bounded number of uploads.
void receive_piece(BridgeUploads& uploads, double id, JSCValue* value, WebKitScriptMessageReply* reply) {
  constexpr std::size_t kMaxUploads = 16;
  constexpr std::size_t kMaxHeldBytes = kMaxCallArgumentsTextBytes + kMaxCallBinaryBytes / 3 * 4;
  GObjectPtr<JSCValue> data(jsc_value_object_get_property(value, "data"));
  if (!jsc_value_is_string(data.get())) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return;
  }
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(data.get(), "length"));
  // UTF-16 units: at most three bytes each in UTF-8.
  double const at_most = jsc_value_to_double(length.get()) * 3;
  bool const known = uploads.pieces.contains(id);
  if ((!known && uploads.pieces.size() >= kMaxUploads) ||
      static_cast<double>(uploads.held_bytes) + at_most > static_cast<double>(kMaxHeldBytes)) {
    drop_upload(uploads, id);
    webkit_script_message_reply_return_error_message(reply, "the call is too large");
    return;
  }
  CallText text = held_text(data.get());
  uploads.held_bytes += text.size();
  uploads.pieces[id].push_back(std::move(text));
  GObjectPtr<JSCValue> done(jsc_value_new_null(jsc_value_get_context(value)));
  webkit_script_message_reply_return_value(reply, done.get());
}

// Checks the sizes of a call whose texts are taken, then routes it: at once when it is cheap and nothing is
// ahead of it, else on the IPC thread.
void route_call(BridgeRoute const& route, CommandRequest request, UnreadArguments arguments, CommandReply respond) {
  std::size_t binary_text = 0;
  for (CallText const& text : arguments.buffers) {
    binary_text += text.size();
  }
  if (binary_text > kMaxCallBinaryBytes / 3 * 4 + 4 * arguments.buffers.size()) {
    return respond(fail(unreadable_arguments_text(request.name, "the call carries too many bytes")));
  }
  if (arguments.json.size() > kMaxCallArgumentsTextBytes) {
    return respond(fail(unreadable_arguments_text(request.name, "the arguments are too large")));
  }
  // A cheap command that no earlier call is ahead of is answered here and now: the hops to the IPC thread
  // and back would be most of what the core adds to a round trip. Its arguments are short to read.
  if (!arguments.raw_bytes && arguments.buffers.empty() && arguments.json.size() <= kMaxAtOnceArgumentsBytes &&
      route.ipc->idle() && route.router->answers_at_once(request)) {
    route.router->route_unread_at_once(std::move(request), std::move(arguments), std::move(respond));
    return;
  }
  route.ipc->post([router = route.router, request = std::move(request), arguments = std::move(arguments),
                   respond = std::move(respond)]() mutable {
    router->route_unread(std::move(request), std::move(arguments), std::move(respond));
  });
}

}  // namespace

void receive_bridge_message(BridgeRoute const& route, CommandRequest request, BridgeUploads& uploads, JSCValue* value,
                            WebKitScriptMessageReply* reply) {
  assert_on_main_thread();
  if (jsc_value_is_string(value)) {
    // "name\0json", the usual call: one length read and one copy instead of a read per member.
    HeldBytes held = held_bytes_of_one_message(value).value_or(HeldBytes{});
    std::size_t const split = held.text.find('\0');
    if (!held.keep || split == std::string_view::npos) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return;
    }
    request.name = std::string(held.text.substr(0, split));
    auto answer = std::make_shared<PendingReply>(route.queue, reply, jsc_value_get_context(value));
    UnreadArguments arguments;
    arguments.json = CallText(std::move(held.keep), held.text.substr(split + 1));
    return route_call(route, std::move(request), std::move(arguments),
                      [answer](Result<OrderedJson> result) { answer->answer(std::move(result)); });
  }
  if (!jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return;
  }
  // A call names its command; only a message without one can be a piece (one read fewer for each call).
  GObjectPtr<JSCValue> name(jsc_value_object_get_property(value, "cmd"));
  if (!jsc_value_is_string(name.get())) {
    GObjectPtr<JSCValue> piece(jsc_value_object_get_property(value, "piece"));
    if (jsc_value_is_number(piece.get())) {
      receive_piece(uploads, jsc_value_to_double(piece.get()), value, reply);
      return;
    }
  }
  GCharPtr name_text(jsc_value_is_string(name.get()) ? jsc_value_to_string(name.get()) : nullptr);
  request.name = name_text ? name_text.get() : "";

  auto answer = std::make_shared<PendingReply>(route.queue, reply, jsc_value_get_context(value));
  CommandReply respond = [answer](Result<OrderedJson> result) { answer->answer(std::move(result)); };

  // A text of the call: a string, or {upload: id} for one that came ahead in pieces.
  auto take_text = [&](JSCValue* text) -> std::optional<CallText> {
    if (jsc_value_is_string(text)) {
      std::optional<HeldBytes> held = held_bytes_of_one_message(text);
      return held ? std::optional<CallText>(call_text_of(std::move(*held))) : std::nullopt;
    }
    if (!jsc_value_is_object(text)) {
      return std::nullopt;
    }
    GObjectPtr<JSCValue> id(jsc_value_object_get_property(text, "upload"));
    auto it = jsc_value_is_number(id.get()) ? uploads.pieces.find(jsc_value_to_double(id.get())) : uploads.pieces.end();
    if (it == uploads.pieces.end()) {
      return std::nullopt;
    }
    CallText joined(std::move(it->second));
    uploads.pieces.erase(it);
    uploads.held_bytes -= std::min(uploads.held_bytes, joined.size());
    return joined;
  };

  UnreadArguments arguments;
  GObjectPtr<JSCValue> bytes(jsc_value_object_get_property(value, "bytes"));
  GObjectPtr<JSCValue> buffers(jsc_value_object_get_property(value, "buffers"));
  GObjectPtr<JSCValue> json(jsc_value_object_get_property(value, "json"));
  if (!jsc_value_is_undefined(bytes.get())) {
    arguments.raw_bytes = true;
    auto text = take_text(bytes.get());
    if (!text) {
      return respond(fail(unreadable_arguments_text(request.name, "invalid byte array")));
    }
    arguments.buffers.push_back(std::move(*text));
  } else {
    if (jsc_value_is_array(buffers.get())) {
      GObjectPtr<JSCValue> count_value(jsc_value_object_get_property(buffers.get(), "length"));
      double const count = jsc_value_to_double(count_value.get());
      if (!(count >= 0 && count <= static_cast<double>(kMaxCallBuffers))) {
        return respond(fail(unreadable_arguments_text(request.name, "too many byte arrays")));
      }
      for (guint index = 0; index < static_cast<guint>(count); ++index) {
        GObjectPtr<JSCValue> element(jsc_value_object_get_property_at_index(buffers.get(), index));
        auto text = take_text(element.get());
        if (!text) {
          return respond(fail(unreadable_arguments_text(request.name, "invalid byte array")));
        }
        arguments.buffers.push_back(std::move(*text));
      }
    }
    if (!jsc_value_is_undefined(json.get())) {
      auto text = take_text(json.get());
      if (!text) {
        return respond(fail(unreadable_arguments_text(request.name, "invalid arguments text")));
      }
      arguments.json = std::move(*text);
    } else {
      arguments.json = "{}";
    }
  }
  route_call(route, std::move(request), std::move(arguments), std::move(respond));
}

}  // namespace orv
