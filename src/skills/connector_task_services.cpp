/*
 * Makes sure the app's state holds a PiTaskServices object, then lets three skill modules fill in
 * their services on it.
 */
#include "skills/connector_task_services.h"

#include <memory>

#include "agent_runtime/pi_task_services.h"
#include "host/app_handle.h"
#include "skills/dingtalk_dws.h"
#include "skills/github_plugin.h"
#include "skills/task_skills.h"

namespace orv {

void manage_connector_task_services(AppHandle& app) {
  auto services = app.state().try_get<PiTaskServices>();
  if (!services) {
    services = std::make_shared<PiTaskServices>();
    app.state().manage(services);
    // Fetched again so that the fills reach the object the state hands out.
    services = app.state().try_get<PiTaskServices>();
  }
  fill_github_plugin_task_services(*services);
  fill_dingtalk_dws_task_services(*services);
  fill_task_skill_services(*services);
}

}  // namespace orv
