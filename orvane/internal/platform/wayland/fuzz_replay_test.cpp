// Replays the saved fuzz inputs (and a few hand-made ones) through the fuzz harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "orvane/internal/platform/wayland/fuzz/harness.h"

namespace orvane::platform::wayland {
namespace {

TEST(FuzzReplay, SavedInputsRunClean) {
  std::filesystem::path dir = std::filesystem::path(TESTDATA_DIR) / "fuzz";
  int n = 0;
  if (std::filesystem::exists(dir)) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream f(e.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      fuzz::FuzzOneInput(bytes.data(), bytes.size());
      ++n;
    }
  }
  // Hand-made: a string length past the end, a huge array length, a header of size 4,
  // a keymap without its descriptor, an error event cut short.
  const std::vector<std::vector<uint8_t>> cases = {
      {2, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 200, 0, 0, 0},
      {7, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255},
      {1, 0, 0, 0, 0, 0, 4, 0},
      {12, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 0, 16, 0, 0},
      {1, 0, 0, 0, 0, 0, 12, 0, 5, 0, 0, 0},
  };
  for (const auto& c : cases) fuzz::FuzzOneInput(c.data(), c.size());
  SUCCEED() << n << " saved inputs";
}

}  // namespace
}  // namespace orvane::platform::wayland
