#pragma once
// The desktop application's entry: builds the main window and runs the event loop.

namespace lumitra::gui {

// Runs until the main window closes; returns the process exit status.
int run(int argc, char** argv);

}  // namespace lumitra::gui
