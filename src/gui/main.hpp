#pragma once
// The desktop application's entry: builds the main window and runs the event loop.

#include <exception>

namespace lumitra {
struct Config;
}  // namespace lumitra

namespace lumitra::gui {

// Runs until the main window closes, everything in it built over `cfg`; returns the process
// exit status. Without a display to open the window on, says so on standard error and returns
// 1. Errors while building the window (the registry's, among them) leave it.
int run(int argc, char** argv, const Config& cfg);

// The startup failure box for an error that kept the window from coming up or ended it.
// Makes the application object the box needs when none exists any more.
void show_startup_failure(const std::exception& error, int argc, char** argv);

}  // namespace lumitra::gui
