/*
 * Keeps one process-wide flag that exit handlers set and nothing here clears.
 */
#include "base/process_exit.h"

#include <atomic>
#include <cstdlib>

namespace base {
namespace {

std::atomic<bool> g_exiting{false};

}  // namespace

void BeginProcessExit() { g_exiting.store(true, std::memory_order_release); }

bool ProcessExiting() { return g_exiting.load(std::memory_order_acquire); }

void FlagExitAfterThis() {
  std::atexit(&BeginProcessExit);
  // quick_exit doesn't run atexit handlers, so it needs its own registration.
  std::at_quick_exit(&BeginProcessExit);
}

}  // namespace base
