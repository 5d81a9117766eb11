#include "gui/main.hpp"

#include <iostream>

namespace lumitra::gui {

int run(int /*argc*/, char** /*argv*/) {
  // The main window is not built yet; only the diagnostics report is available.
  std::cerr << "The Lumitra window is not available in this build; run with --diagnostics.\n";
  return 1;
}

}  // namespace lumitra::gui
