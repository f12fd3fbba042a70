#pragma once

namespace orv {

class AppHandle;

// Places the connectors' members of the task services: into the managed PiTaskServices when one is
// managed, else into a new one placed under management. Before any command can run.
void manage_connector_task_services(AppHandle& app);

}  // namespace orv
