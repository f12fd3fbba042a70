// The design studio's commands. The asynchronous ones run on the blocking pool, where their exchanges may wait.
#include "media/commands.gen.h"
#include "media/design_image.h"
#include "media/design_reference_upload.h"
#include "media/design_storyboard.h"
#include "media/design_video.h"

namespace orv {

Result<OrderedJson> design_image_generate_command(CommandCall&, DesignImageGenerateArgs& args) {
  return record_reply(design_image_generate(ark_settings(), args));
}

Result<OrderedJson> design_storyboard_complete_command(CommandCall& call, DesignStoryboardCompleteArgs& args) {
  return record_reply(design_storyboard_complete(call.app(), args.prompt, ark_settings().default_gateway_model));
}

// The answer is the presigned URL as a bare string.
Result<OrderedJson> design_reference_upload_command(CommandCall&, DesignReferenceUploadArgs& args) {
  return Json(ORV_TRY(design_reference_upload(object_store_settings(), args.data_url)));
}

Result<OrderedJson> design_video_create_command(CommandCall&, DesignVideoCreateArgs& args) {
  return record_reply(design_video_create(ark_settings(), args));
}

Result<OrderedJson> design_video_query_command(CommandCall&, DesignVideoQueryArgs& args) {
  return record_reply(design_video_query(ark_settings(), args.task_id));
}

// The answer is a bare boolean: whether the service confirms the cancellation.
Result<OrderedJson> design_video_cancel_command(CommandCall&, DesignVideoCancelArgs& args) {
  return Json(ORV_TRY(design_video_cancel(ark_settings(), args.task_id)));
}

}  // namespace orv
