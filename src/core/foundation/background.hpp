#pragma once
// in_background and for_each_index live with the task runner, which sizes them to the machine.

#include "core/foundation/task_runner.hpp"
