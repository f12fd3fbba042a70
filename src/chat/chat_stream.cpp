/*
 * Runs one chat request on its own detached thread and reports the outcome as events.
 * start_chat_stream makes the checks whose failure goes straight back to the caller, registers a
 * cancel flag and launches the thread. There ChatThread does an optional search, builds the body
 * once and sends it in a retry loop. Once a reply is handed to a reader, nothing is retried any
 * more. The cancel flag is shared with the registry's side and is polled between the steps.
 */
#include "chat/chat_stream.h"

#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "chat/chat_anthropic_response.h"
#include "chat/chat_stream_response.h"
#include "chat/chat_tools.h"
#include "chat/chat_web_search.h"
#include "chat/model_http_request.h"
#include "chat/stream_lines.h"
#include "command/http_clients.h"
#include "support/os_error.h"
#include "support/serial_queue.h"

namespace orv {
namespace {

constexpr std::uint64_t kRetryBaseDelaysMs[] = {500, 1000, 2000, 4000};
constexpr std::string_view kSearchMissedNotice = "本次未检索到实时资料";

// The search goes to the Responses endpoint even when the chat itself uses the Messages style.
// Trailing slashes are stripped so the path gets no double slash.
std::string search_url_of(std::string_view base_url) {
  while (base_url.ends_with('/')) {
    base_url.remove_suffix(1);
  }
  return fmt::format("{}/responses", base_url);
}

// One request's thread: owns the request and talks to the interface through its sink.
class ChatThread {
 public:
  // Without a sink in the seams, app must be set and must outlive the thread, because the default
  // sink keeps a reference to it.
  explicit ChatThread(ChatStreamRequest request) : request_(std::move(request)) {
    sink_ = request_.seams.sink ? request_.seams.sink : std::make_shared<AppChatEventSink>(*request_.app);
  }

  void run() {
    // A local of run, so it spans the search, the retries and the reading, and ends on every
    // return path.
    ChatCancelRegistration registration(request_.request_id, request_.registry, request_.cancel);
    auto client = model_http_client();
    if (!client) {
      emit_error(client.error());
      return;
    }
    std::optional<std::string> search_results;
    bool native_web_search = false;
    if (request_.web_search) {
      // Models with native tools get the search as part of the chat request; for the others a
      // separate search runs first and its text goes into the instructions. A question that does
      // not look like a search goes on without one, and a failed search costs only a notice.
      if (model_supports_native_tools(request_.model)) {
        native_web_search = true;
      } else {
        auto question = last_user_text(request_.input_items);
        if (!question) {
          emit_error(kNoSearchQuestionText);
          return;
        }
        if (looks_like_search_request(*question)) {
          auto found = run_web_search_worker(*client, search_url_of(request_.base_url), request_.api_key, *question);
          if (found) {
            search_results = std::move(*found);
          } else {
            emit_chat_status_event(*sink_, request_.request_id, "search", kSearchMissedNotice, std::nullopt);
          }
        }
      }
    }
    // Built once and resent by each attempt, which is why the input items can be moved out here.
    // The search question is read from those items, so that step has to stay above.
    Json const body =
        request_.anthropic
            ? build_messages_request(request_.model, request_.messages, request_.effort, true, search_results)
            : build_responses_request(request_.model, std::move(request_.input_items), request_.effort, true,
                                      native_web_search, search_results, request_.fast_mode);
    attempt_loop(*client, model_endpoint_url(request_.base_url, request_.anthropic), body);
  }

 private:
  void attempt_loop(HttpClient const& client, std::string const& endpoint, Json const& body) {
    // Taken before the first attempt, so slow requests use up the recovery budget as well as the
    // waits.
    auto const started = now();
    for (std::uint32_t attempt = 1;; ++attempt) {
      // Catches a cancel made during the search or a retry wait, since neither is given the flag.
      if (cancelled()) {
        return;
      }
      HttpRequest request = model_http_request(endpoint, request_.api_key, request_.anthropic, body, request_.stats);
      // The same key on each attempt lets a server recognize the repeats as one request.
      request.header("Idempotency-Key", request_.request_id);
      // A cancel also stops a transfer that waits for the gateway, so the connection is freed at once.
      request.cancel = request_.cancel.get();
      auto opened = client.open(std::move(request));
      bool const last = attempt >= kChatStreamMaxAttempts;
      if (!opened) {
        HttpError const& error = opened.error();
        // A cancelled transfer ends without an event only if the flag is really set; otherwise it
        // goes through the error handling below.
        if (error.kind == HttpErrorKind::Cancelled && cancelled()) {
          return;
        }
        if (!error.is_timeout() && !error.is_connect()) {
          emit_error(fmt::format("对话请求失败：{}", error.message));
          return;
        }
        if (last) {
          // attempt - 1 is the number of repeats: the fifth attempt reports 4.
          emit_error(fmt::format("模型服务连接失败，已自动重试 {} 次，请稍后再试", attempt - 1));
          return;
        }
        if (!retry(attempt, started, "模型服务连接不稳定", "模型服务连接不稳定，已超过恢复预算，请稍后再试")) {
          return;
        }
        continue;
      }
      int const status = opened->head().status;
      // On the last attempt a retryable status is not repeated but goes on to read_reply, which
      // has the final error reported.
      if (is_retried_status(status) && !last) {
        { HttpStream unread = std::move(*opened); }  // closes its connection before the wait
        std::string const shown = http_status_display(status);
        if (!retry(attempt, started, fmt::format("模型服务暂时不可用（HTTP {}）", shown),
                   fmt::format("模型服务暂时不可用（HTTP {}），已超过恢复预算，请稍后再试", shown))) {
          return;
        }
        continue;
      }
      read_reply(*opened, attempt);
      return;
    }
  }

  // Schedules the next attempt: false when the recovery budget is spent (its error has been emitted).
  bool retry(std::uint32_t attempt, std::chrono::steady_clock::time_point started, std::string const& message,
             std::string const& over_budget) {
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
    // Tested only when a retry is being scheduled: at 89,999 ms another attempt still starts, so
    // the whole request can outlast the budget.
    if (elapsed >= static_cast<std::int64_t>(kChatRecoveryBudgetMs)) {
      emit_error(over_budget);
      return false;
    }
    std::uint64_t const delay = chat_retry_delay_ms(attempt);
    // Sent before the wait and with the number of the coming attempt, so the interface can show
    // the delay while it runs.
    emit_chat_retry_event(*sink_, request_.request_id, attempt + 1, message, delay);
    sleep(std::chrono::milliseconds(delay));
    return true;
  }

  // An event stream is read piece by piece, other replies as a whole. A stream reader takes
  // context by move, so that branch must return before the later uses of it.
  void read_reply(HttpStream& stream, std::uint32_t attempt) {
    ChatReplyContext context{request_.request_id, request_.cancel, attempt, request_.web_search};
    if (context.cancelled()) {
      return;
    }
    HttpResponseHead const& head = stream.head();
    auto content_type = find_http_header(head.headers, "content-type");
    if (is_event_stream_reply(head.status, content_type)) {
      if (request_.anthropic) {
        MessagesStreamReader reader(*sink_, std::move(context));
        pump(stream, reader);
      } else {
        ResponsesStreamReader reader(*sink_, std::move(context));
        pump(stream, reader);
      }
      return;
    }
    if (!request_.anthropic && is_retried_status(head.status)) {
      // The reader words these from the status alone.
      read_responses_body(*sink_, context, head.status, std::string());
      return;
    }
    auto read = stream.read_all();
    // A failed read is passed on as a failed Result, which leaves its reporting to the body
    // reader.
    Result<std::string> body = read ? Result<std::string>(std::move(*read)) : fail(std::move(read.error().message));
    if (request_.anthropic) {
      read_messages_body(*sink_, context, head.status, body);
    } else {
      read_responses_body(*sink_, context, head.status, body);
    }
  }

  // Hands the body to the reader as it arrives, until either ends.
  template <typename Reader>
  void pump(HttpStream& stream, Reader& reader) {
    // The reader can end before the connection does. Otherwise a read error goes to fail_read, an
    // empty optional marks the regular end and calls finish, and a false from feed stops without
    // either.
    while (!reader.ended()) {
      auto chunk = stream.next_chunk();
      if (!chunk) {
        reader.fail_read(chunk.error().message);
        return;
      }
      if (!*chunk) {
        reader.finish();
        return;
      }
      if (!reader.feed(**chunk)) {
        return;
      }
    }
  }

  bool cancelled() const { return request_.cancel != nullptr && request_.cancel->load(); }

  std::chrono::steady_clock::time_point now() const {
    return request_.seams.now ? request_.seams.now() : std::chrono::steady_clock::now();
  }

  void sleep(std::chrono::milliseconds delay) const {
    if (request_.seams.sleep) {
      request_.seams.sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }

  void emit_error(std::string_view text) {
    emit_chat_status_event(*sink_, request_.request_id, "error", std::nullopt, text);
  }

  ChatStreamRequest request_;
  std::shared_ptr<ChatEventSink> sink_;
};

}  // namespace

std::uint64_t chat_retry_delay_ms(std::uint32_t attempt) {
  // attempt starts at 1; values above 4 keep the last base delay.
  std::uint64_t const base = kRetryBaseDelaysMs[std::min<std::uint32_t>(attempt, 4) - 1];
  // Varies the waits without randomness: odd attempts give 88 percent, even ones 75. For attempt
  // 3, 39 % 26 = 13, 13 + 75 = 88, and 88 * 2000 / 100 = 1760.
  std::uint64_t const factor = (13 * attempt) % 26 + 75;
  return factor * base / 100;
}

Status start_chat_stream(AppHandle& app, std::shared_ptr<ChatCancellations> registry, std::string request_id,
                         std::string model, std::string effort, std::vector<ChatMessageInput> messages,
                         bool web_search, bool fast_mode, ChatStreamSeams seams) {
  // Comes before the registration, so a refused conversation or login leaves nothing to
  // deregister.
  auto basis = ORV_TRY(prepare_model_call(app, messages));
  bool const anthropic = is_anthropic_model(model);
  // Has to run before messages is moved into the request.
  Json input_items = collect_responses_input(messages);
  ChatCancelFlag cancel = registry->register_request(request_id);

  // request_id, registry and cancel are copied rather than moved, because the catch block still
  // needs them.
  ChatStreamRequest request{
      .app = &app,
      .request_id = request_id,
      .base_url = std::move(basis.base_url),
      .model = std::move(model),
      .input_items = std::move(input_items),
      .api_key = std::move(basis.api_key),
      .messages = std::move(messages),
      .effort = std::move(effort),
      .registry = registry,
      .cancel = cancel,
      .stats = basis.stats,
      .anthropic = anthropic,
      .web_search = web_search,
      .fast_mode = fast_mode,
      .seams = std::move(seams),
  };
  try {
    // Behind a shared_ptr the request can be moved out without making the lambda mutable.
    start_detached_thread("chat-stream", [request = std::make_shared<ChatStreamRequest>(std::move(request))] {
      run_chat_stream(std::move(*request));
    });
  } catch (std::system_error const& error) {
    // Nobody would ever deregister it.
    registry->deregister(request_id, cancel);
    return fail(fmt::format("对话线程启动失败：{}", error.what()));
  }
  return ok();
}

// Blocks the calling thread until the request has ended; the temporary keeps the request and its
// sink alive that long.
void run_chat_stream(ChatStreamRequest request) { ChatThread(std::move(request)).run(); }

}  // namespace orv
