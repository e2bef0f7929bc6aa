/*
 * Holds the package's logger slot and the conversions that the queue records need: numbers to
 * bytes, colours to premultiplied floats, and path elements to stroke elements. The byte writers
 * shift the value out lowest byte first, so the result is little-endian whatever the host's byte
 * order. The append functions grow a vector, while putF32 fills memory that the caller has already
 * sized.
 */
#include "kiv/internal/gpu/records.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

#include "kiv/internal/gpu/float32.h"
#include "strova/hal/hal.h"

namespace kiv::internal::gpu {
namespace {

base::LoggerSlot& loggerPtr() {
  static base::LoggerSlot* slot = new base::LoggerSlot;  // never destroyed: logged to at exit
  return *slot;
}

}  // namespace

std::shared_ptr<base::Logger> Logger() { return loggerPtr().Get(); }

void setLogger(std::shared_ptr<base::Logger> logger) {
  // Replaced before either store, so the package and the HAL both receive a usable logger.
  if (logger == nullptr) logger = base::SilentLogger();
  loggerPtr().Set(logger);
  strova::hal::SetLogger(std::move(logger));
}

void putF32(uint8_t* out, float v) {
  // Copies the bit pattern without converting the value: 1.0f is 0x3F800000 and is written as 00
  // 00 80 3F.
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

void appendF32(std::vector<uint8_t>& out, float v) { appendU32(out, std::bit_cast<uint32_t>(v)); }

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

std::array<uint8_t, clipParamsSize> ClipParams::Bytes() const {
  std::array<uint8_t, clipParamsSize> out{};
  // The order here is the uniform's byte layout: the rectangle at 0 to 15, Radius at 16, Enabled
  // at 20. Bytes 24 to 31 keep the zeros from the initialiser.
  const float values[] = {RectX1, RectY1, RectX2, RectY2, Radius, Enabled};
  for (size_t i = 0; i < std::size(values); ++i) putF32(out.data() + 4 * i, values[i]);
  return out;
}

std::array<float, 4> premultiplied(const kiv::RGBA& c) {
  return {toFloat32(c.R * c.A), toFloat32(c.G * c.A), toFloat32(c.B * c.A), toFloat32(c.A)};
}

std::vector<stroke::PathElement> convertPathToStrokeElements(
    std::span<const kiv::PathElement> elements) {
  std::vector<stroke::PathElement> out;
  appendStrokeElements(elements, out);
  return out;
}

void appendStrokeElements(std::span<const kiv::PathElement> elements,
                          std::vector<stroke::PathElement>& out) {
  // Each input element yields exactly one output element, so this makes room for the whole loop;
  // what out already holds stays in front.
  out.reserve(out.size() + elements.size());
  auto pt = [](const kiv::Point& p) { return stroke::Point{p.X, p.Y}; };
  for (const kiv::PathElement& e : elements) {
    std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, kiv::MoveTo>) {
            out.emplace_back(stroke::MoveTo{pt(el.Point)});
          } else if constexpr (std::is_same_v<T, kiv::LineTo>) {
            out.emplace_back(stroke::LineTo{pt(el.Point)});
          } else if constexpr (std::is_same_v<T, kiv::QuadTo>) {
            out.emplace_back(stroke::QuadTo{pt(el.Control), pt(el.Point)});
          } else if constexpr (std::is_same_v<T, kiv::CubicTo>) {
            out.emplace_back(stroke::CubicTo{pt(el.Control1), pt(el.Control2), pt(el.Point)});
          } else {
            // Takes every alternative not named above, so a new element type would be turned into
            // a Close without a compile error unless it gets its own branch.
            out.emplace_back(stroke::Close{});
          }
        },
        e);
  }
}

}  // namespace kiv::internal::gpu
