#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ark_access.h"
#include "media/commands.gen.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

inline constexpr std::size_t kDesignVideoPromptMaxScalars = 2000;
// A task reply is a few small fields; anything longer is unreadable (JSON null).
inline constexpr std::size_t kArkTaskReplyMaxBytes = 1024 * 1024;

// design_video_create's arguments as declared: model, prompt, ratio, resolution, duration, referenceImages.
using DesignVideoRequest = DesignVideoCreateArgs;

struct DesignVideoTask {
  std::string task_id;
  std::string status;
  std::optional<std::string> video_url;
};
OrderedJson to_json(DesignVideoTask const& task);

// The Ark task body (keys in byte order, compact when written), or the first refusal. References are
// already known to be "https://" addresses.
Result<Json> validate_design_video_request(std::string_view model, std::string_view endpoint, std::string_view prompt,
                                           std::string_view ratio, std::string_view resolution, std::int64_t duration,
                                           std::vector<std::string> const& references);

// Nothing, or "任务标识无效" unless the (already trimmed) id is [A-Za-z0-9_-]+.
Result<void> validate_design_task_id(std::string_view task_id);

// The body of a task reply as JSON: null when it could not be read (none), is over 1 MiB or is not JSON.
Json read_ark_task_body(std::optional<std::string_view> body);

// A task reply: `value` is the body as JSON, null when it could not be read or was not JSON.
Result<DesignVideoTask> parse_design_video_task(Json const& value, int status);

// The bodies of the three commands: blocking exchanges with the Ark API (run them on the blocking pool).
// Every check runs before anything is sent.
Result<DesignVideoTask> design_video_create(ArkSettings const& settings, DesignVideoRequest const& request);
Result<DesignVideoTask> design_video_query(ArkSettings const& settings, std::string_view task_id);
Result<bool> design_video_cancel(ArkSettings const& settings, std::string_view task_id);

}  // namespace orv
