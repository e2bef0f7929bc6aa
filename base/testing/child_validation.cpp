/*
 * Carries validation results from a child process back to the test through files. The constructor
 * writes settings that name the log, Environment points the child at those settings, and Failures
 * reads the log, so it belongs after the child has run.
 */
#include "base/testing/child_validation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/testing/process.h"

namespace base::testing {

ChildValidation::ChildValidation(const std::string& dir)
    : settings_path_(dir + "/vk_layer_settings.txt"), log_path_(dir + "/validation.log") {
  const std::string settings = fmt::format(
      "khronos_validation.report_flags = error,warn\n"
      "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      "khronos_validation.log_filename = {}\n"
      "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n",
      log_path_);
  (void)base::testing::WriteFile(settings_path_, settings);
}

std::vector<std::string> ChildValidation::Environment() const {
  std::vector<std::string> env = {"VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation",
                                  "VK_LAYER_SETTINGS_PATH=" + settings_path_};
  // getenv returns null for an unset variable, which must not reach std::string; the entry is then
  // left out.
  if (const char* driver = std::getenv("VK_DRIVER_FILES")) env.push_back(std::string("VK_DRIVER_FILES=") + driver);
  return env;
}

std::vector<std::string> ChildValidation::Failures() const {
  std::vector<std::string> out;
  // If the log can't be opened, the loop reads nothing and the result is empty.
  std::ifstream in(log_path_);
  std::string line;
  while (std::getline(in, line)) {
    // Matching is by line, so a line holding both markers is added once.
    if (line.find("Validation Error") != std::string::npos || line.find("SYNC-") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace base::testing
