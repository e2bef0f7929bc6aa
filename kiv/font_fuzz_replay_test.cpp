// Replays the font fuzz target's saved inputs (fonts that once crashed, hung or read out
// of bounds) through its entry function, and checks what a damaged font gets at the load.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "kiv/fuzz/font_harness.h"
#include "kiv/text/font_source.h"

namespace kiv {
namespace {

std::vector<uint8_t> ReadFontBytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(FontFuzzReplayTest, SavedInputsLoadOrFailCleanly) {
  const std::filesystem::path dir = std::filesystem::path(TESTDATA_DIR) / "fuzz-font";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().filename().string());
    const std::vector<uint8_t> bytes = ReadFontBytes(e.path());
    fuzz::FuzzFontOneInput(bytes.data(), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

// A font cut short anywhere, or no font at all, is refused at the load with a reason, or
// gives a source that draws.
TEST(FontFuzzReplayTest, TruncatedFontsLoadOrFailCleanly) {
  const std::vector<uint8_t> font =
      ReadFontBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_FALSE(font.empty()) << "fonts-dejavu-core is not installed";
  for (const size_t cut : {size_t{0}, size_t{4}, size_t{12}, size_t{200}, size_t{4096}}) {
    SCOPED_TRACE(cut);
    auto source = text::NewFontSource(std::span<const uint8_t>(font.data(), cut));
    ASSERT_FALSE(source.has_value());
    EXPECT_FALSE(source.error().Message().empty());
    fuzz::FuzzFontOneInput(font.data(), cut);
  }
  const uint8_t junk[] = {'O', 'T', 'T', 'O', 0, 1, 0, 0, 0xff, 0xff};
  EXPECT_FALSE(text::NewFontSource(junk).has_value());
}

}  // namespace
}  // namespace kiv
