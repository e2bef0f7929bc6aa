/*
 * Looks up a pixel format's properties and name in one constant table indexed by the enum value,
 * with a bounds check that turns a value past the table into zeros or "Unknown".
 */
#include "kiv/internal/image/format.h"

#include <array>
#include <cstddef>

namespace kiv::image {
namespace {

struct Row {
  std::string_view name;
  FormatInfo info;
};

// Rows must stay in enumerator order because the value is the index: BGRA8 is 5 and picks the
// sixth row, 4 bytes per pixel with alpha.
constexpr std::array<Row, formatCount> kFormats = {{
    {"Gray8", {1, 1, false, false, true, 8}},
    {"Gray16", {2, 1, false, false, true, 16}},
    {"RGB8", {3, 3, false, false, false, 8}},
    {"RGBA8", {4, 4, true, false, false, 8}},
    {"RGBAPremul", {4, 4, true, true, false, 8}},
    {"BGRA8", {4, 4, true, false, false, 8}},
    {"BGRAPremul", {4, 4, true, true, false, 8}},
}};

}  // namespace

FormatInfo Info(Format f) {
  const auto i = static_cast<size_t>(f);
  return i < kFormats.size() ? kFormats[i].info : FormatInfo{};
}

int64_t BytesPerPixel(Format f) { return Info(f).BytesPerPixel; }

std::string_view ToString(Format f) {
  const auto i = static_cast<size_t>(f);
  return i < kFormats.size() ? kFormats[i].name : "Unknown";
}

std::string_view ToString(BlendMode m) {
  switch (m) {
    case BlendMode::Normal: return "Normal";
    case BlendMode::Multiply: return "Multiply";
    case BlendMode::Screen: return "Screen";
    case BlendMode::Overlay: return "Overlay";
  }
  return "Unknown";
}

}  // namespace kiv::image
