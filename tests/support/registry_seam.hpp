#pragma once
// The test seam of protect: a hook called as each of its steps begins (on the thread that runs
// the step, so a hook shared with a batch must be thread-safe).

#include <functional>
#include <string_view>

#include "core/registry/registry.hpp"

namespace lumitra {

struct RegistryTestSeam {
  static void on_step(Registry& registry,
                      std::function<void(ProtectStep, std::string_view)> hook) {
    registry.step_hook_ = std::move(hook);
  }
};

}  // namespace lumitra
