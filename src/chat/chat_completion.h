#pragma once

#include <string>
#include <vector>

#include "chat/chat_model.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// One answer in one piece: no stream, no events, no retry, no web search, no cancel. Blocks until the reply
// has been read; the answer text (with its sources block) or one error text.
Result<std::string> complete_chat(AppHandle& app, std::string const& model, std::string const& effort,
                                  std::vector<ChatMessageInput> const& messages);

// complete_chat as a job of the blocking pool, so a worker of the async runtime never does network work
// itself. Also what the storyboard of the design studio calls.
Result<std::string> run_chat_completion(AppHandle& app, std::string model, std::string effort,
                                        std::vector<ChatMessageInput> messages);

}  // namespace orv
