#pragma once

#include <optional>

#include "host/message_box.h"


namespace orv {

// A modal GTK message dialog with one OK button, kept above other windows; returns when it is closed.
// Main thread only, with GTK initialised.
void show_message_box_dialog(MessageBoxRequest const& request);

// The program's message-box mode (see `message_box_mode_arguments`): shows the box and returns the exit
// code when the command line asks for it, empty otherwise. main() calls it before anything else.
std::optional<int> run_message_box_mode(int argc, char** argv);

}  // namespace orv
