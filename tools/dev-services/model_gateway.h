#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace httplib {
class Server;
}

namespace orv::dev_services {

class AccountService;

struct ModelGatewayOptions {
  std::string base_url;  // this gateway's own base, e.g. "http://127.0.0.1:17862/v1"
  // Pause before each event of a stream after the first, so that text visibly arrives piece by piece.
  std::chrono::milliseconds stream_pause{40};
};

// What the gateway answers to one request: a short deterministic text that shows what it received, and for a
// request with the hosted web_search tool, the sources it cites.
struct GatewayAnswer {
  std::string text;
  struct Source {
    std::string url;
    std::string title;
  };
  std::vector<Source> sources;
  std::size_t input_tokens = 0;
  std::size_t output_tokens = 0;
};

// The text of the last user message of a Responses `input` or a Messages `messages` list ("" when none), and
// the number of images it carries.
struct LastUserMessage {
  std::string text;
  std::size_t images = 0;
};
LastUserMessage last_user_message(Json const& items);

// The answer text cut into the pieces a stream sends, each a few characters long, never inside a character.
std::vector<std::string> stream_pieces(std::string_view text);

// The stand-in of the model gateway: the Responses style ("/responses") and the Messages style
// ("/v1/messages"), streamed (server-sent events) or whole. Requests need a model API key that the account
// service handed out.
class ModelGateway {
 public:
  ModelGateway(ModelGatewayOptions options, AccountService const& accounts);

  void register_routes(httplib::Server& server);

  GatewayAnswer answer_for(std::string const& model, LastUserMessage const& prompt, bool web_search,
                           std::size_t input_scalars) const;

 private:
  ModelGatewayOptions options_;
  AccountService const& accounts_;
};

}  // namespace orv::dev_services
