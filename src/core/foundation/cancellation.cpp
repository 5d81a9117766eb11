/*
 * Keeps one stop token per thread; each scope swaps in its own and restores the former, so scopes
 * can nest.
 */
#include "core/foundation/cancellation.hpp"

#include <utility>

namespace lumitra {
namespace {

thread_local std::stop_token current_stop;

}  // namespace

CancelScope::CancelScope(std::stop_token stop) : previous_(std::exchange(current_stop, std::move(stop))) {}

CancelScope::~CancelScope() { current_stop = std::move(previous_); }

bool cancel_requested() noexcept { return current_stop.stop_requested(); }

}  // namespace lumitra
