#include "media/design_commands.h"

#include "command/args_decoder.h"
#include "command/command_call.h"
#include "media/design_image.h"
#include "media/design_reference_upload.h"
#include "media/design_storyboard.h"
#include "media/design_video.h"

namespace orv {
namespace {

// Asynchronous commands run on the blocking pool, where their exchanges may wait.
Result<Json> design_image_generate_command(CommandCall& call) {
  auto args = ORV_TRY(decode_args<DesignImageRequest>(call.args(), arg("model", &DesignImageRequest::model),
                                                      arg("prompt", &DesignImageRequest::prompt),
                                                      arg("referenceImages", &DesignImageRequest::reference_images)));
  return record_reply(design_image_generate(ark_settings(), args));
}

Result<Json> design_storyboard_complete_command(CommandCall& call) {
  auto prompt = ORV_TRY(call.args().text("prompt"));
  return record_reply(design_storyboard_complete(call.app(), prompt, ark_settings().default_gateway_model));
}

// The answer is the presigned URL as a bare string.
Result<Json> design_reference_upload_command(CommandCall& call) {
  auto data_url = ORV_TRY(call.args().text("dataUrl"));
  auto url = ORV_TRY(design_reference_upload(object_store_settings(), data_url));
  return Json(std::move(url));
}

Result<Json> design_video_create_command(CommandCall& call) {
  auto args = ORV_TRY(decode_args<DesignVideoRequest>(
      call.args(), arg("model", &DesignVideoRequest::model), arg("prompt", &DesignVideoRequest::prompt),
      arg("ratio", &DesignVideoRequest::ratio), arg("resolution", &DesignVideoRequest::resolution),
      arg("duration", &DesignVideoRequest::duration), arg("referenceImages", &DesignVideoRequest::reference_images)));
  return record_reply(design_video_create(ark_settings(), args));
}

Result<Json> design_video_query_command(CommandCall& call) {
  auto task_id = ORV_TRY(call.args().text("taskId"));
  return record_reply(design_video_query(ark_settings(), task_id));
}

// The answer is a bare boolean: whether the service confirms the cancellation.
Result<Json> design_video_cancel_command(CommandCall& call) {
  auto task_id = ORV_TRY(call.args().text("taskId"));
  return Json(ORV_TRY(design_video_cancel(ark_settings(), task_id)));
}

}  // namespace

void register_design_commands(CommandHandlers& handlers) {
  handlers.set("design_image_generate", design_image_generate_command);
  handlers.set("design_storyboard_complete", design_storyboard_complete_command);
  handlers.set("design_reference_upload", design_reference_upload_command);
  handlers.set("design_video_create", design_video_create_command);
  handlers.set("design_video_query", design_video_query_command);
  handlers.set("design_video_cancel", design_video_cancel_command);
}

}  // namespace orv
