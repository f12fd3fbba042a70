#pragma once

namespace orv {

class AppHandle;

// Places the skill subsystem's members of the task services (the connectors' and the task skill
// resolution): into the managed PiTaskServices when one is managed, else into a new one placed under
// management. Before any command can run.
void manage_connector_task_services(AppHandle& app);

}  // namespace orv
