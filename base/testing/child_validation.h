// Validation for Vulkan work in child processes (framework and demo tests): the loader's
// layer variable turns the Khronos validation layer on, and a layer settings file makes
// it log errors, warnings and synchronization hazards to a file that the test reads.
//
//   base::testing::ChildValidation v(tmp.Path());
//   auto r = base::testing::RunProcess({"demo"}, {}, 60s, v.Environment());
//   EXPECT_THAT(v.Failures(), ::testing::IsEmpty());
#pragma once

#include <string>
#include <vector>

namespace base::testing {

class ChildValidation {
 public:
  // Writes the settings file into `dir`; the log goes there too.
  explicit ChildValidation(const std::string& dir);

  // "NAME=value" entries to add to the child's environment.
  std::vector<std::string> Environment() const;
  // Logged messages that fail a test: validation errors and "SYNC-" hazards.
  std::vector<std::string> Failures() const;
  const std::string& LogPath() const { return log_path_; }

 private:
  std::string settings_path_;
  std::string log_path_;
};

}  // namespace base::testing
