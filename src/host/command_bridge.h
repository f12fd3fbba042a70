#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// The body of one command call as the interface sent it: a JSON object of arguments, or raw bytes.
using CommandBody = std::variant<Json, std::vector<std::uint8_t>>;

struct CommandRequest {
  std::string name;
  CommandBody body;
  std::string window_label;  // the calling window ("main", "task-1700000000000")
  std::string origin;        // the calling page's origin ("app://localhost" for the interface)
};

// Text that a page sent: owned here, or held without a copy in a buffer of the toolkit that `keep` keeps
// alive (tens of megabytes are never copied on the main thread).
class CallText {
 public:
  CallText() = default;
  CallText(std::string text) : owned_(std::move(text)) {}
  CallText(char const* text) : owned_(text) {}
  CallText(std::shared_ptr<void const> keep, std::string_view held) : keep_(std::move(keep)), held_(held) {}
  // A long text that came in pieces (each one copied on the main thread in its own turn of the loop); they are
  // joined where the text is read.
  explicit CallText(std::vector<CallText> pieces) : pieces_(std::move(pieces)) {}

  // The whole text. Joins the pieces on first use: call it on the thread that reads the text.
  std::string_view view() const {
    if (!pieces_.empty()) {
      for (CallText const& piece : pieces_) {
        owned_.append(piece.view());
      }
      pieces_.clear();
    }
    return keep_ ? held_ : std::string_view(owned_);
  }

  std::size_t size() const {
    std::size_t total = keep_ ? held_.size() : owned_.size();
    for (CallText const& piece : pieces_) {
      total += piece.size();
    }
    return total;
  }

 private:
  mutable std::string owned_;
  mutable std::vector<CallText> pieces_;
  std::shared_ptr<void const> keep_;
  std::string_view held_;
};

// Arguments as a page sent them, not read yet: the JSON text and the byte arrays that it stands in for by
// marker objects (see call_arguments.h), each as base64 text (the form in which bytes cross from the page).
struct UnreadArguments {
  CallText json;
  std::vector<CallText> buffers;
  // The page sent one byte array as the whole arguments: the body is buffers[0], and `json` is unused.
  bool raw_bytes = false;
};

// Exactly one call per request, from any thread. The value answers the call; the text rejects it. The value is
// ordered so a record reaches the page in its declared member order; a sorted `Json` converts to it keeping
// its sorted order.
using CommandReply = std::function<void(Result<OrderedJson>)>;

// The host hands every call from an app window to this handler on its IPC thread, in arrival order.
// A handler that answers later (asynchronous commands) keeps the reply and calls it from its worker.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void handle(CommandRequest request, CommandReply reply) = 0;
  // A call from a page whose arguments are still text (`request.body` is unset). The default reads them on
  // this thread with the strict reader (read_call_arguments) and hands the call to `handle`; arguments that
  // cannot be read are answered with unreadable_arguments_text. A handler may read them later elsewhere.
  virtual void handle_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply);
  // Whether a call of `command` may be handled on the thread where it arrives (the GTK main thread) when no
  // earlier call is still on the IPC thread: a synchronous command that touches only memory under short
  // locks and waits for nothing. Then `handle_unread` is called there and answers before it returns.
  virtual bool answers_at_once(std::string_view command) const {
    (void)command;
    return false;
  }
};

}  // namespace orv
