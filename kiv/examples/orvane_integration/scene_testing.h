// Checks of a drawn demonstration frame, shared by the scene's own tests (a 2D context's
// pixmap) and the demo tests (a screenshot of the window): both see the scene over black.
//
//   Image img{800, 600, 4, pixmap.Data()};
//   std::vector<std::string> faults = CheckScene(img, {.elapsed = 1.25, .text = true});
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/examples/orvane_integration/scene.h"

namespace kiv::examples::orvane_integration {

// Pixels in rows top to bottom, channels R, G, B (and A, ignored: premultiplied colour
// over black is the colour itself).
struct Image {
  int64_t width = 0;
  int64_t height = 0;
  int64_t channels = 4;
  std::span<const uint8_t> bytes;

  struct Pixel {
    int r, g, b;
  };
  Pixel at(int64_t x, int64_t y) const {
    const size_t i = static_cast<size_t>((y * width + x) * channels);
    return {bytes[i], bytes[i + 1], bytes[i + 2]};
  }
};

struct SceneExpectation {
  double elapsed = 0;   // the scene's time
  bool text = true;     // a font was loaded
  int64_t width = 800;  // logical size; the image may be larger by scale
  int64_t height = 600;
  double scale = 1;
};

// Hue in degrees of a colour, or -1 for a grey.
inline double hueDegrees(double r, double g, double b) {
  const double mx = std::max({r, g, b});
  const double mn = std::min({r, g, b});
  const double d = mx - mn;
  if (d <= 0) return -1;
  double h;
  if (mx == r) {
    h = std::fmod((g - b) / d, 6.0);
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  h *= 60;
  return h < 0 ? h + 360 : h;
}

// Pixels brighter than the panel and the ring outline in a box: text.
inline int64_t brightPixels(const Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  int64_t n = 0;
  for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y1, img.height); ++y) {
    for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x1, img.width); ++x) {
      const Image::Pixel p = img.at(x, y);
      if (std::max({p.r, p.g, p.b}) > 120) ++n;
    }
  }
  return n;
}

// Everything found wrong with the frame; empty when it is the scene.
inline std::vector<std::string> CheckScene(const Image& img, const SceneExpectation& e) {
  std::vector<std::string> faults;
  const double s = e.scale;
  const auto px = [&](double v) { return static_cast<int64_t>(std::floor(v * s)); };
  if (img.width != px(static_cast<double>(e.width)) ||
      img.height != px(static_cast<double>(e.height))) {
    faults.push_back(fmt::format("image is {}x{}", img.width, img.height));
    return faults;
  }
  const auto near = [](const Image::Pixel& p, int r, int g, int b, int tolerance) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
           std::abs(p.b - b) <= tolerance;
  };

  for (auto [x, y] : {std::pair<int64_t, int64_t>{2, 2}, {img.width - 3, 2}}) {
    const Image::Pixel p = img.at(x, y);
    if (!near(p, 0, 0, 0, 2)) {
      faults.push_back(fmt::format("corner ({}, {}) is ({}, {}, {}), not black", x, y, p.r, p.g, p.b));
    }
  }

  // The panel's lower part holds no text: all of it is the panel colour.
  const double w = static_cast<double>(e.width);
  const double h = static_cast<double>(e.height);
  int64_t off = 0;
  Image::Pixel first{};
  for (int64_t y = px(h - 180); y < px(h - 50); ++y) {
    for (int64_t x = px(w / 2 + 40); x < px(w - 40); ++x) {
      const Image::Pixel p = img.at(x, y);
      if (!near(p, 31, 31, 36, 3)) {
        if (off++ == 0) first = p;
      }
    }
  }
  if (off > 0) {
    faults.push_back(fmt::format("{} pixels of the panel differ from (31, 31, 36), the first ({}, {}, {})",
                                 off, first.r, first.g, first.b));
  }

  // Each dot sampled 7 units inside the ring: within the dot (radius >= 10), away from
  // the outline that runs through the dots' centres.
  for (int64_t i = 0; i < 12; ++i) {
    const RingDot dot = ringDot(i, e.elapsed, e.width, e.height);
    const double r = kRingRadius - 7;
    const int64_t x = px(w / 4 + r * std::cos(dot.angle));
    const int64_t y = px(h / 2 + r * std::sin(dot.angle));
    const Image::Pixel p = img.at(x, y);
    const RGB want = hsvToRGB(static_cast<double>(i) / 12, 0.85, 1);
    const double wantHue = hueDegrees(want.r, want.g, want.b);
    const double gotHue = hueDegrees(p.r, p.g, p.b);
    double diff = std::fabs(gotHue - wantHue);
    diff = std::min(diff, 360 - diff);
    if (gotHue < 0 || diff > 6 || std::max({p.r, p.g, p.b}) < 200) {
      faults.push_back(fmt::format("dot {} at ({}, {}) is ({}, {}, {}), hue {:.1f} not {:.1f}", i, x,
                                   y, p.r, p.g, p.b, gotHue, wantHue));
    }
  }

  // The title, centred on W/4 with its top at 30.
  const int64_t title = brightPixels(img, px(w / 4 - 170), px(26), px(w / 4 + 170), px(66));
  if (e.text && title < 300) {
    faults.push_back(fmt::format("only {} text pixels in the title area", title));
  } else if (!e.text && title != 0) {
    faults.push_back(fmt::format("{} text pixels in the title area without a font", title));
  }
  return faults;
}

}  // namespace kiv::examples::orvane_integration
