#include "base/process_exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace base {
namespace {

// A handler registered before the flag's (a driver's teardown, a global's destructor)
// runs after it and finds the exit flagged; before exit nothing is.
TEST(ProcessExitTest, FlaggedBeforeEarlierHandlersRun) {
  EXPECT_EXIT(
      {
        std::atexit([] { _exit(ProcessExiting() ? 7 : 8); });
        FlagExitAfterThis();
        if (ProcessExiting()) _exit(9);
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        std::at_quick_exit([] { _exit(ProcessExiting() ? 7 : 8); });
        FlagExitAfterThis();
        std::quick_exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace base
