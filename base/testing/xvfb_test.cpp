/*
 * Checks Xvfb's access control by running xprop twice against one server, with the written
 * authority file and with an empty one.
 */
#include "base/testing/xvfb.h"

#include <gtest/gtest.h>

namespace base::testing {
namespace {

// The server takes clients that hold the written cookie and refuses the others.
TEST(XvfbTest, AcceptsOnlyClientsWithTheCookie) {
  BASE_REQUIRE_PROGRAM("Xvfb");
  BASE_REQUIRE_PROGRAM("xprop");
  auto x = Xvfb::Start();
  ASSERT_TRUE(x.has_value()) << x.error().Message();
  // rfind from position 0 can match only at the start, so this tests the prefix.
  ASSERT_EQ((*x)->Display().rfind(':', 0), 0u);

  auto ok = RunProcess({"xprop", "-root", "RESOURCE_MANAGER"}, {}, std::chrono::seconds(20), (*x)->Env());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ExitCode, 0) << ok->Stderr;

  TempDir empty;
  ASSERT_TRUE(WriteFile(empty.Path() + "/none", "").has_value());
  // Naming an empty file keeps xprop from falling back to the user's own authority file.
  auto refused = RunProcess({"xprop", "-root"}, {}, std::chrono::seconds(20),
                            {"DISPLAY=" + (*x)->Display(), "XAUTHORITY=" + empty.Path() + "/none"});
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->ExitCode, 0);
}

}  // namespace
}  // namespace base::testing
