/*
 * Draws filled and stroked paths with GPU compute passes and blends the result over a target held
 * in CPU memory. Fill and stroke calls become line lists, clipped and queued for one target at a
 * time. A flush cuts the queue into runs and windows that the device can hold, packs each as a
 * scene, dispatches it, reads the pixels back and composites them. Queue, device, dispatcher and
 * read-back memory are shared under mu_, which the methods ending in Locked, drawScene and initGPU
 * expect to be held already. Work that cannot be taken is answered with ErrFallbackToCPU.
 */
#include "kiv/software_renderer.h"
#include "kiv/internal/gpu/compute_tier.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/numeric.h"
#include "kiv/internal/gpu/path_def.h"
#include "kiv/internal/gpu/records.h"
#include "kiv/internal/gpu/tilecompute/encoding.h"
#include "kiv/internal/gpu/tilecompute/stages.h"
#include "kiv/internal/stroke/stroke_expander.h"

namespace kiv::internal::gpu {
namespace {

// The stroker numbers caps and joins as the 2D library does.
static_assert(static_cast<int64_t>(stroke::LineCapSquare) == static_cast<int64_t>(LineCap::Square) &&
              static_cast<int64_t>(stroke::LineCapRound) == static_cast<int64_t>(LineCap::Round));
// StrokePath casts both enums by value, so a renumbering on either side has to stop the build here
// rather than change the look of strokes.
static_assert(static_cast<int64_t>(stroke::LineJoinBevel) == static_cast<int64_t>(LineJoin::Bevel) &&
              static_cast<int64_t>(stroke::LineJoinRound) == static_cast<int64_t>(LineJoin::Round));

// Read-back memory above this size is let go after the flush that needed it.
constexpr size_t kKeptReadbackBytes = size_t{64} << 20;

// Rounds up to whole 16-pixel tiles: 0 gives 0, 1 and 16 give 1, 17 gives 2. The 16 has to agree
// with TiloraTileWidth and TiloraTileHeight, by which compositeTiles and targetWindows turn tile
// numbers back into pixels.
uint32_t ceilTiles(int64_t px) { return static_cast<uint32_t>((px + 15) / 16); }

// Five words a line: path index, then P0 and P1 as raw float bits. The 20-byte sizes in fitsLimits
// and in the diagnostics rest on this layout, so a new field has to change them as well.
std::vector<uint32_t> lineWords(std::span<const tilecompute::LineSoup> lines) {
  std::vector<uint32_t> out;
  out.reserve(lines.size() * 5);
  for (const tilecompute::LineSoup& l : lines) {
    out.push_back(l.PathIx);
    out.push_back(std::bit_cast<uint32_t>(l.P0[0]));
    out.push_back(std::bit_cast<uint32_t>(l.P0[1]));
    out.push_back(std::bit_cast<uint32_t>(l.P1[0]));
    out.push_back(std::bit_cast<uint32_t>(l.P1[1]));
  }
  return out;
}

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. wordAt is the
// inverse.
std::vector<uint8_t> leBytes(std::span<const uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

// The index counts words, not bytes, and is not checked: callers make sure that 4 * word + 3 lies
// inside the span.
uint32_t wordAt(std::span<const uint8_t> bytes, size_t word) {
  uint32_t v = 0;
  for (size_t b = 0; b < 4; ++b) v |= uint32_t{bytes[4 * word + b]} << (8 * b);
  return v;
}
float floatAt(std::span<const uint8_t> bytes, size_t word) {
  return std::bit_cast<float>(wordAt(bytes, word));
}

}  // namespace

// Gives the tiles that the lines reach as {x0, y0, x1, y1}, with x1 and y1 exclusive. Lines from x
// = 10 to x = 40 on a target 100 wide give floor(0.625) = 0 and ceil(2.5) = 3, so columns 0, 1 and
// 2. A right edge exactly at 32 gives 2, and the tile that starts there stays out.
std::array<uint32_t, 4> computePathBBox(std::span<const tilecompute::LineSoup> lines, float widthPx,
                                        float heightPx, uint32_t widthInTiles,
                                        uint32_t heightInTiles) {
  float minX = std::numeric_limits<float>::max(), minY = minX;
  float maxX = -std::numeric_limits<float>::max(), maxY = maxX;
  for (const tilecompute::LineSoup& l : lines) {
    for (const auto& p : {l.P0, l.P1}) {
      minX = std::min(minX, p[0]);
      minY = std::min(minY, p[1]);
      maxX = std::max(maxX, p[0]);
      maxY = std::max(maxY, p[1]);
    }
  }
  const auto toU32 = [](float v) { return static_cast<uint32_t>(base::SaturatingCast<int32_t>(v)); };
  uint32_t x0 = toU32(std::floor(std::max(minX, 0.0f) * 0.0625f));
  uint32_t y0 = toU32(std::floor(std::max(minY, 0.0f) * 0.0625f));
  uint32_t x1 = toU32(std::ceil(std::min(maxX, widthPx) * 0.0625f));
  uint32_t y1 = toU32(std::ceil(std::min(maxY, heightPx) * 0.0625f));
  x1 = std::min(x1, widthInTiles);
  y1 = std::min(y1, heightInTiles);
  // Keeps x0 <= x1 and y0 <= y1. The corners are unsigned, so without this a path beyond the right
  // or bottom edge would make the width or height in buildPathMetadata wrap to a huge tile count.
  x0 = std::min(x0, x1);
  y0 = std::min(y0, y1);
  return {x0, y0, x1, y1};
}

// Gives each path a box and a block of its own tiles, one after the other. Boxes of 3x2 and 2x2
// tiles start at offsets 0 and 6 and make a total of 10. PathIx must be the path's position in
// paths, as dispatchScene sets it; a line with an index past the end is left out.
PathMetadata buildPathMetadata(std::span<const tilecompute::PathDef> paths,
                               std::span<const tilecompute::LineSoup> allLines, float widthPx,
                               float heightPx, uint32_t widthInTiles, uint32_t heightInTiles) {
  std::vector<std::vector<tilecompute::LineSoup>> byPath(paths.size());
  for (const tilecompute::LineSoup& l : allLines) {
    if (l.PathIx < paths.size()) byPath[l.PathIx].push_back(l);
  }
  PathMetadata m;
  for (size_t i = 0; i < paths.size(); ++i) {
    // A path without lines keeps a zero box. It still gets its five words and its style word, so
    // the records of later paths stay at their index, and it takes up no tiles.
    std::array<uint32_t, 4> box{};
    if (!byPath[i].empty()) box = computePathBBox(byPath[i], widthPx, heightPx, widthInTiles, heightInTiles);
    // The running total is stored before this path's own tiles are added, which makes it the
    // offset of the path's first tile.
    m.PathsU32.insert(m.PathsU32.end(), {box[0], box[1], box[2], box[3], m.TotalPathTiles});
    m.PathStylesU32.push_back(paths[i].FillRule == tilecompute::FillRuleEvenOdd ? 2u : 0u);
    m.TotalPathTiles += (box[2] - box[0]) * (box[3] - box[1]);
  }
  return m;
}

// Appends to the five-word path records an index by tile row: heightInTiles + 1 start offsets,
// then the path numbers of each row. With two paths on two rows, path 0 on both and path 1 on row
// 1 only, the offsets are 13, 14 and 16, and words 13 to 15 hold 0, 0, 1. Row r ends where row r +
// 1 starts, so the last offset is also the size of the buffer.
std::vector<uint32_t> withRowDraws(std::span<const uint32_t> pathsU32, uint32_t heightInTiles) {
  const size_t n = pathsU32.size() / 5;
  std::vector<uint32_t> firsts(size_t{heightInTiles} + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    // Counts go one slot up, into r + 1, so that the running sum below turns them into start
    // offsets in place. The filling loop further down has to use the same row bounds, or a row
    // would spill into the next one.
    for (uint32_t r = pathsU32[5 * i + 1]; r < std::min(pathsU32[5 * i + 3], heightInTiles); ++r) ++firsts[r + 1];
  }
  // Row r's draws start at word firsts[r] of the whole buffer.
  firsts[0] = static_cast<uint32_t>(5 * n + firsts.size());
  for (size_t r = 1; r < firsts.size(); ++r) firsts[r] += firsts[r - 1];
  std::vector<uint32_t> out(pathsU32.begin(), pathsU32.begin() + static_cast<std::ptrdiff_t>(5 * n));
  out.insert(out.end(), firsts.begin(), firsts.end());
  out.resize(firsts.back());
  // Write positions, one for each row, moved on as paths are entered. Paths are visited in
  // ascending order, so each row lists its paths in paint order.
  std::vector<uint32_t> next(firsts.begin(), firsts.end() - 1);
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t r = pathsU32[5 * i + 1]; r < std::min(pathsU32[5 * i + 3], heightInTiles); ++r) {
      out[next[r]++] = static_cast<uint32_t>(i);
    }
  }
  return out;
}

// Two targets are the same when they view the same memory at the same size; equal pixels in
// different memory do not count. A target without data equals nothing, not even itself.
bool sameTarget(const GPURenderTarget& a, const GPURenderTarget& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Data.size() == b.Data.size() &&
         !a.Data.empty() && a.Data.data() == b.Data.data();
}

// The image has the full size whatever the length of data: missing pixels stay zero, surplus bytes
// are left out, and a trailing part of a pixel is not copied.
ComputeImage unpackPixels(std::span<const uint8_t> data, int64_t width, int64_t height) {
  ComputeImage img{width, height, std::vector<uint8_t>(static_cast<size_t>(std::max<int64_t>(width * height, 0)) * 4, 0)};
  const size_t n = std::min(data.size() / 4 * 4, img.Pixels.size());
  std::memcpy(img.Pixels.data(), data.data(), n);
  return img;
}

// Takes over the buffer without a copy when it has exactly the expected size. Otherwise it goes
// through the copying overload, which pads or cuts.
ComputeImage unpackPixels(std::vector<uint8_t>&& data, int64_t width, int64_t height) {
  if (width > 0 && height > 0 && data.size() == static_cast<uint64_t>(width * height) * 4) {
    return ComputeImage{width, height, std::move(data)};
  }
  return unpackPixels(std::span<const uint8_t>(data), width, height);
}

// Source-over blending for premultiplied pixels: the source colour is added as it is, and only the
// target is scaled by the remaining alpha. The rectangle counts in the same coordinates for source
// and target, so the caller shifts the target's data when the source belongs elsewhere in it. It
// is cut to what both sides hold, and an empty one does nothing.
void compositeRect(const GPURenderTarget& target, std::span<const uint8_t> src, int64_t srcWidth, int64_t x0,
                   int64_t y0, int64_t x1, int64_t y1) {
  x1 = std::min(x1, target.Width);
  y1 = std::min(y1, target.Height);
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  if (srcWidth <= 0 || x0 >= x1 || y0 >= y1) return;
  // Only rows the source holds.
  y1 = std::min<int64_t>(y1, static_cast<int64_t>(src.size() / 4 / static_cast<uint64_t>(srcWidth)));
  x1 = std::min(x1, srcWidth);
  constexpr uint64_t kAlphas = 0xFF000000FF000000ull;  // the alpha bytes of two pixels
  for (int64_t y = y0; y < y1; ++y) {
    const int64_t rowOff = y * target.Stride;
    // A row wholly inside the target's bytes needs no check pixel by pixel.
    const bool inside = rowOff >= 0 && static_cast<uint64_t>(rowOff) + 4 * static_cast<uint64_t>(x1) <= target.Data.size();
    for (int64_t x = x0; x < x1; ++x) {
      const uint8_t* s = &src[static_cast<size_t>((y * srcWidth + x) * 4)];
      // Most of a scene is transparent: eight pixels of it are passed over at once.
      if (x + 8 <= x1) {
        uint64_t words[4];
        std::memcpy(words, s, sizeof words);
        // The 32 bytes read stay in the row, since x + 8 <= x1 and x1 is at most srcWidth. The
        // step is 7 because the loop adds the eighth. The mask meets bytes 3 and 7 of each word as
        // a little-endian host loads them.
        if (((words[0] | words[1] | words[2] | words[3]) & kAlphas) == 0) {
          x += 7;
          continue;
        }
      }
      const uint8_t sa = s[3];
      if (sa == 0) continue;
      const int64_t off = rowOff + x * 4;
      // Reached when the stride or the size of the target leaves part of the row outside its
      // bytes. Such pixels are dropped one by one while the rest of the row is still drawn.
      if (!inside && (off < 0 || static_cast<uint64_t>(off) + 3 >= target.Data.size())) continue;
      uint8_t* d = &target.Data[static_cast<size_t>(off)];
      uint32_t under;
      std::memcpy(&under, d, 4);
      // Over an opaque source or a transparent pixel the result is the source.
      if (sa == 255 || under == 0) {
        std::memcpy(d, s, 4);
        continue;
      }
      const uint32_t inv = 255u - sa;
      for (int c = 0; c < 4; ++c) {
        // Adding 127 before the division rounds to the nearest value. With source 64, alpha 128
        // and target 100 the rest is (100 * 127 + 127) / 255 = 50, so the result is 114. The cap
        // at 255 keeps a colour larger than its alpha from wrapping around in the byte.
        d[c] = static_cast<uint8_t>(std::min<uint32_t>(255, s[c] + (d[c] * inv + 127) / 255));
      }
    }
  }
}

void compositeOver(const GPURenderTarget& target, const ComputeImage& src) {
  compositeRect(target, src.Pixels, src.Width, 0, 0, src.Width, src.Height);
}

// Blends only tiles whose word is not zero, so untouched parts of the scene cost one look per tile
// instead of 256 pixels. tileWords holds one word a tile in row order, and a tile past its end
// counts as untouched. Tiles on the right and bottom edge are cut: at width 40 the third column
// covers pixels 32 to 39.
void compositeTiles(const GPURenderTarget& target, std::span<const uint8_t> src, int64_t width, int64_t height,
                    std::span<const uint8_t> tileWords) {
  const uint32_t wt = ceilTiles(width), ht = ceilTiles(height);
  for (uint32_t ty = 0; ty < ht; ++ty) {
    for (uint32_t tx = 0; tx < wt; ++tx) {
      const size_t t = size_t{ty} * wt + tx;
      if ((t + 1) * 4 > tileWords.size() || wordAt(tileWords, t) == 0) continue;
      const int64_t x = int64_t{tx} * TiloraTileWidth, y = int64_t{ty} * TiloraTileHeight;
      compositeRect(target, src, width, x, y, std::min<int64_t>(x + TiloraTileWidth, width),
                    std::min<int64_t>(y + TiloraTileHeight, height));
    }
  }
}

// Cuts the paths greedily into consecutive runs, so drawing the runs one after the other keeps the
// paint order. With a budget of 2 and three paths over the same tile, the first two form a run and
// the third starts the next. The runs are views into paths, which has to outlive them.
std::vector<std::span<const tilecompute::PathDef>> splitByTileBudget(
    std::span<const tilecompute::PathDef> paths, int64_t width, int64_t height,
    uint32_t maxDrawsPerTile, uint32_t maxPaths) {
  std::vector<std::span<const tilecompute::PathDef>> runs;
  const uint32_t wt = ceilTiles(width), ht = ceilTiles(height);
  std::vector<uint32_t> counts(static_cast<size_t>(wt) * ht, 0);
  size_t start = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto box = computePathBBox(paths[i].Lines, static_cast<float>(width),
                                     static_cast<float>(height), wt, ht);
    bool full = false;
    for (uint32_t y = box[1]; y < box[3] && !full; ++y) {
      // Counts go by bounding box, not by the tiles an outline really crosses. That can end a run
      // earlier than needed but does not miss a tile the path touches.
      for (uint32_t x = box[0]; x < box[2]; ++x) {
        if (counts[static_cast<size_t>(y) * wt + x] >= maxDrawsPerTile) {
          full = true;
          break;
        }
      }
    }
    // The check comes before the path is counted, so the path that would go over the budget opens
    // the new run. Counts are zero after a cut, so with a budget of 1 or more a run that is full
    // already holds a path, and none comes out empty.
    if (full || i - start >= std::max<uint32_t>(maxPaths, 1)) {
      runs.push_back(paths.subspan(start, i - start));
      start = i;
      std::fill(counts.begin(), counts.end(), 0);
    }
    for (uint32_t y = box[1]; y < box[3]; ++y) {
      for (uint32_t x = box[0]; x < box[2]; ++x) ++counts[static_cast<size_t>(y) * wt + x];
    }
  }
  if (start < paths.size()) runs.push_back(paths.subspan(start));
  return runs;
}

// Splits the target into windows of whole tiles whose command words fit one binding, as {x, y,
// width, height} in pixels. With 128 MiB, 32768 tiles fit: a 4096x4096 target has 256x256 tiles,
// so a window takes all 256 columns and 32768 / 256 = 128 rows, which makes two windows of
// 4096x2048. The result is empty when the target is empty or not even one tile fits.
std::vector<std::array<int64_t, 4>> targetWindows(int64_t width, int64_t height,
                                                  uint64_t maxBindingBytes) {
  std::vector<std::array<int64_t, 4>> out;
  if (width <= 0 || height <= 0) return out;
  // The command words (4 KiB a tile) are the largest per-tile buffer.
  const uint64_t maxTiles = maxBindingBytes / (4 * uint64_t{tiloraPTCLMaxPerTile});
  if (maxTiles == 0) return out;
  const uint64_t wt = ceilTiles(width), ht = ceilTiles(height);
  // Full rows are taken first. As cw is at most maxTiles, the division gives at least 1, so ch is
  // not zero and the loops below move forward.
  const uint64_t cw = std::min(wt, maxTiles), ch = std::min(ht, maxTiles / cw);
  for (uint64_t ty = 0; ty < ht; ty += ch) {
    for (uint64_t tx = 0; tx < wt; tx += cw) {
      const auto x = static_cast<int64_t>(tx * TiloraTileWidth), y = static_cast<int64_t>(ty * TiloraTileHeight);
      out.push_back({x, y, std::min(static_cast<int64_t>(cw * TiloraTileWidth), width - x),
                     std::min(static_cast<int64_t>(ch * TiloraTileHeight), height - y)});
    }
  }
  return out;
}

void TiloraAccelerator::SetLogger(std::shared_ptr<base::Logger> l) { setLogger(std::move(l)); }

// Reads no member, so it needs no lock and gives the same answer before and after set-up. An op
// qualifies when it shares at least one bit with the mask.
bool TiloraAccelerator::CanAccelerate(AcceleratedOp op) {
  return (static_cast<uint32_t>(op) & 0xC7u) != 0;
}

// Stricter than gpuReady_ alone, which is also set when the pipelines failed to build. Scenes can
// run only with an initialized dispatcher.
bool TiloraAccelerator::CanCompute() {
  std::lock_guard lock(mu_);
  return gpuReady_ && dispatcher_ && dispatcher_->initialized();
}

// gpuReady_ is set before Init can fail and stays set. dispatcher_ is filled only after Init
// succeeds, so a failed one is gone on return and flushLocked answers with ErrFallbackToCPU.
base::Status TiloraAccelerator::buildDispatcherLocked() {
  gpuReady_ = true;
  auto d = std::make_unique<TiloraComputeDispatcher>(device_, queue_);
  d->shaderSources = TiloraShaderSources();
  if (auto s = d->Init(); !s) return s;
  dispatcher_ = std::move(d);
  return base::Ok();
}

// Moves all work to a device owned by someone else. The provider is checked completely before the
// lock is taken, so a rejected one leaves the current device in use. A pipeline failure after the
// switch is only logged and still returns Ok; CanCompute tells the difference.
base::Status TiloraAccelerator::SetDeviceProvider(std::shared_ptr<hessel::DeviceProvider> provider) {
  if (!provider) return base::NewError("tilora-compute: provider Device is nil");
  const hessel::Device dev = provider->Device();
  if (!dev.has_value()) return base::NewError("tilora-compute: provider Device is nil");
  // The any has to hold exactly a std::shared_ptr<strova::Device>; a raw pointer or another
  // pointer type does not match and is reported with its type name.
  const auto* device = std::any_cast<std::shared_ptr<strova::Device>>(&dev);
  if (device == nullptr || !*device) {
    return base::Errorf("tilora-compute: provider Device is not *strova.Device (got {})", dev.type().name());
  }
  if (!(*device)->Queue()) return base::NewError("tilora-compute: provider Queue is nil");
  std::lock_guard lock(mu_);
  // The dispatcher goes first, since it was built on the device that is released next. Only a
  // device from initGPU is released here; one that came from outside belongs to its supplier.
  if (dispatcher_) dispatcher_->Close();
  dispatcher_.reset();
  if (device_ && !externalDevice_) device_->Release();
  if (instance_) instance_->Release();
  instance_.reset();
  device_ = *device;
  queue_ = device_->Queue();
  externalDevice_ = true;
  if (auto s = buildDispatcherLocked(); !s) {
    Logger()->Warn("tilora-compute: pipeline init failed, compute unavailable", {{"error", s.error()}});
  } else {
    Logger()->Debug("tilora-compute: switched to shared GPU device");
  }
  return base::Ok();
}

void TiloraAccelerator::adoptDevice(std::shared_ptr<strova::Device> device) {
  std::lock_guard lock(mu_);
  if (dispatcher_) dispatcher_->Close();
  dispatcher_.reset();
  device_ = std::move(device);
  queue_ = device_ ? device_->Queue() : nullptr;
  // Marks the device as belonging to the caller, so Close lets go of the reference without calling
  // Release on it.
  externalDevice_ = true;
  if (auto s = buildDispatcherLocked(); !s) {
    Logger()->Debug("TiloraAccelerator init: compute pipeline unavailable", {{"error", s.error()}});
  }
}

// Tells whether one path on its own can be bound: its lines and the slices counted from them each
// take 20 bytes a record. A binding of 128 MiB holds 6710886 of them.
bool TiloraAccelerator::fitsLimits(const tilecompute::PathDef& def) const {
  if (!device_) return true;  // the standalone set-up checks at flush
  const proxel::Limits& lim = device_->Limits();
  const uint64_t binding = std::min<uint64_t>(lim.MaxStorageBufferBindingSize, lim.MaxBufferSize);
  // Targets are drawn in windows of whole tiles; one tile must fit.
  if (4 * uint64_t{tiloraPTCLMaxPerTile} > binding) return false;
  const std::vector<uint32_t> words = lineWords(def.Lines);
  const uint64_t slices = CountLineSlices(words, static_cast<uint32_t>(def.Lines.size()));
  return 20 * uint64_t{def.Lines.size()} <= binding && 20 * slices <= binding;
}

// Clips a path and adds it to the queue; mu_ must be held. After ErrFallbackToCPU from a size or
// limit check this path is not queued, but earlier ones for the same target still are, so a caller
// that draws it by other means has to flush first to keep the paint order. emptyOK decides whether
// a path with no lines left after clipping counts as drawn or goes to the fallback.
base::Status TiloraAccelerator::queueLocked(const GPURenderTarget& target, tilecompute::PathDef def,
                                            bool emptyOK) {
  if (!gpuReady_) return ErrFallbackToCPU;
  if (target.Width <= 0 || target.Height <= 0 ||
      static_cast<uint64_t>(target.Width) * static_cast<uint64_t>(target.Height) * 4 > target.Data.size()) {
    return ErrFallbackToCPU;
  }
  // The queue serves one target at a time, so a change of target draws the old work first. If that
  // fails, its error is returned and the new path is not queued.
  if (pendingTarget_ && !sameTarget(*pendingTarget_, target)) {
    const GPURenderTarget previous = *pendingTarget_;
    if (auto s = flushLocked(previous); !s) return s;
  }
  // Huge coordinates become lines on the target's sides that keep their winding, so walk
  // counts and buffers stay within the target's tile grid; non-finite lines are dropped.
  std::vector<tilecompute::LineSoup> clipped;
  clipped.reserve(def.Lines.size());
  for (const tilecompute::LineSoup& l : def.Lines) {
    tilecompute::ClipLineToTarget(l.P0[0], l.P0[1], l.P1[0], l.P1[1], static_cast<double>(target.Width),
                                  static_cast<double>(target.Height), TiloraTileWidth,
                                  [&](float x0, float y0, float x1, float y1) {
                                    clipped.push_back({l.PathIx, {x0, y0}, {x1, y1}});
                                  });
  }
  def.Lines = std::move(clipped);
  if (def.Lines.empty()) return emptyOK ? base::Ok() : base::Status(std::unexpected(ErrFallbackToCPU));
  if (!fitsLimits(def)) return ErrFallbackToCPU;
  pendingPaths_.push_back(std::move(def));
  // Set only once a path is really in the queue, and reset together with it, so pendingTarget_ has
  // a value exactly while paths are waiting.
  pendingTarget_ = target;
  return base::Ok();
}

base::Status TiloraAccelerator::FillPath(const GPURenderTarget& target, const Path& path, const Paint& paint) {
  if (path.isEmpty()) return base::Ok();
  std::lock_guard lock(mu_);
  // queueLocked checks this again; asking here saves converting a path that would be refused
  // anyway.
  if (!gpuReady_) return ErrFallbackToCPU;
  return queueLocked(target, convertPathToPathDef(&path, &paint), true);
}

base::Status TiloraAccelerator::FillShape(const GPURenderTarget& target, const DetectedShape& shape,
                                          const Paint& paint) {
  if (shape.Kind == ShapeKind::Unknown) return ErrFallbackToCPU;
  std::lock_guard lock(mu_);
  if (!gpuReady_) return ErrFallbackToCPU;
  // Unlike FillPath, a shape that leaves no lines is passed to the fallback instead of being
  // reported as drawn.
  return queueLocked(target, convertShapeToPathDef(shape, &paint), false);
}

// Turns the stroke into the outline of its area and hands that to FillPath, so queueing, clipping
// and limits are the same as for fills. mu_ is taken only there: the expansion uses no member, and
// locking here as well would lock it twice.
base::Status TiloraAccelerator::StrokePath(const GPURenderTarget& target, const Path& path,
                                           const Paint& paint) {
  if (path.isEmpty()) return base::Ok();
  if (paint.IsDashed()) return ErrFallbackToCPU;
  stroke::Stroke style;
  // Device-space outlines: the user-unit width scaled by the total matrix, at least 1,
  // thinner strokes fainter.
  const kiv::detail::strokeWidth width = kiv::detail::deviceStrokeWidth(paint);
  style.Width = width.geometry;
  style.Cap = static_cast<stroke::LineCap>(paint.EffectiveLineCap());
  style.Join = static_cast<stroke::LineJoin>(paint.EffectiveLineJoin());
  style.MiterLimit = paint.EffectiveMiterLimit();
  stroke::StrokeExpander expander(style);
  expander.SetTolerance(0.25);
  const std::vector<stroke::PathElement> outline =
      expander.Expand(convertPathToStrokeElements(path.Elements()));
  if (outline.empty()) return base::Ok();
  Path filled = NewPath();
  for (const stroke::PathElement& e : outline) {
    std::visit(
        [&](const auto& el) {
          using T = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<T, stroke::MoveTo>) {
            filled.MoveTo(el.Point.X, el.Point.Y);
          } else if constexpr (std::is_same_v<T, stroke::LineTo>) {
            filled.LineTo(el.Point.X, el.Point.Y);
          } else if constexpr (std::is_same_v<T, stroke::QuadTo>) {
            filled.QuadraticTo(el.Control.X, el.Control.Y, el.Point.X, el.Point.Y);
          } else if constexpr (std::is_same_v<T, stroke::CubicTo>) {
            filled.CubicTo(el.Control1.X, el.Control1.Y, el.Control2.X, el.Control2.Y, el.Point.X, el.Point.Y);
          } else {
            // Whatever is not one of the four kinds above closes the subpath, so a new element
            // kind needs its own branch before this one.
            filled.Close();
          }
        },
        e);
  }
  // Outlines overlap themselves at joins: filled non-zero, as the software renderer does.
  Paint fillPaint = kiv::detail::withCoverage(paint, width.coverage);
  // Replaces the paint's own rule. Where the outline covers a spot twice the winding is 2, which
  // even-odd would leave as a hole.
  fillPaint.FillRule = FillRule::NonZero;
  return FillPath(target, filled, fillPaint);
}

base::Status TiloraAccelerator::StrokeShape(const GPURenderTarget& target, const DetectedShape& shape,
                                            const Paint& paint) {
  // Goes by way of the shape's path, so dashes, thin widths and joins are treated just as in
  // StrokePath. A shape without a path goes to the fallback.
  const std::optional<Path> p = shapePath(shape);
  if (!p) return ErrFallbackToCPU;
  return StrokePath(target, *p, paint);
}

base::Status TiloraAccelerator::Flush(const GPURenderTarget& target) {
  std::lock_guard lock(mu_);
  // Queued work belongs to the target it was drawn for, whatever target asks for it.
  if (pendingTarget_ && !sameTarget(*pendingTarget_, target)) {
    const GPURenderTarget own = *pendingTarget_;
    return flushLocked(own);
  }
  return flushLocked(target);
}

// Counts queued paths, not lines; a stroke is one path, since it is queued as a single outline.
int64_t TiloraAccelerator::PendingCount() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(pendingPaths_.size());
}

bool TiloraAccelerator::PendingFor(const GPURenderTarget& target) {
  std::lock_guard lock(mu_);
  return pendingTarget_ && !pendingPaths_.empty() && sameTarget(*pendingTarget_, target);
}

// Draws everything queued onto target and empties the queue; mu_ must be held. The queue is
// emptied before the first step that can fail, so a failed flush is not repeated by the next one.
base::Status TiloraAccelerator::flushLocked(const GPURenderTarget& target) {
  if (pendingPaths_.empty()) return base::Ok();
  std::vector<tilecompute::PathDef> paths = std::move(pendingPaths_);
  pendingPaths_.clear();
  // This ends the life of the stored target, while the parameter is still read further down.
  // Callers therefore pass a copy and not a reference into pendingTarget_.
  pendingTarget_.reset();
  if (!device_) {
    if (auto s = initGPU(); !s) {
      Logger()->Warn("tilora-compute: GPU init failed, falling back to CPU", {{"err", s.error()}});
      return ErrFallbackToCPU;
    }
  }
  // initGPU returns Ok even when only the pipelines failed, so this is the check that decides
  // whether anything can be dispatched.
  if (!dispatcher_ || !dispatcher_->initialized()) return ErrFallbackToCPU;
  const proxel::Limits& lim = device_->Limits();
  const auto windows = targetWindows(target.Width, target.Height,
                                     std::min<uint64_t>(lim.MaxStorageBufferBindingSize, lim.MaxBufferSize));
  if (windows.empty()) return ErrFallbackToCPU;
  // Scenes in order, each within every tile's command budget, drawn window by window with
  // the paths that reach the window moved into its coordinates; a failed one drops the
  // rest, and what was composited stays.
  std::vector<tilecompute::PathDef> moved;
  for (std::span<const tilecompute::PathDef> run :
       splitByTileBudget(paths, target.Width, target.Height, kMaxDrawsPerTile,
                         lim.MaxComputeWorkgroupsPerDimension)) {
    for (const auto& [wx, wy, ww, wh] : windows) {
      std::span<const tilecompute::PathDef> scene = run;
      if (windows.size() > 1) {
        moved.clear();
        const auto dx = static_cast<float>(wx), dy = static_cast<float>(wy);
        for (const tilecompute::PathDef& p : run) {
          // A closed outline wholly outside the window adds nothing to it; one reaching
          // into it keeps all its lines, since those left of the window carry its winding.
          float minX = std::numeric_limits<float>::max(), minY = minX, maxY = -minX, maxX = -minX;
          for (const tilecompute::LineSoup& l : p.Lines) {
            minX = std::min({minX, l.P0[0], l.P1[0]});
            minY = std::min({minY, l.P0[1], l.P1[1]});
            maxX = std::max({maxX, l.P0[0], l.P1[0]});
            maxY = std::max({maxY, l.P0[1], l.P1[1]});
          }
          if (maxY <= dy || minY >= dy + static_cast<float>(wh) || maxX <= dx ||
              minX >= dx + static_cast<float>(ww)) {
            continue;
          }
          tilecompute::PathDef q = p;
          // Lines move into window coordinates: in a window that starts at x = 2048, a point at
          // 2100 becomes 52 and one at 2000 becomes -48. The copy q is changed, since the original
          // is needed again for the next window.
          for (tilecompute::LineSoup& l : q.Lines) {
            l.P0 = {l.P0[0] - dx, l.P0[1] - dy};
            l.P1 = {l.P1[0] - dx, l.P1[1] - dy};
          }
          moved.push_back(std::move(q));
        }
        if (moved.empty()) continue;
        scene = moved;
      }
      // The background is transparent, so the read-back holds only what this run drew and can be
      // laid over what the target already shows.
      if (auto s = drawScene(ww, wh, {0, 0, 0, 0}, scene); !s) {
        Logger()->Warn("tilora-compute: dispatch failed", {{"err", s.error()}});
        return ErrFallbackToCPU;
      }
      // Byte offset of the window's top left pixel. The part keeps the full stride, so its row y
      // is row wy + y of the target. With a stride of 16384 and a window at (0, 2048) it starts at
      // byte 33554432.
      const size_t offset = static_cast<size_t>(wy * target.Stride + wx * 4);
      const GPURenderTarget part{target.Data.subspan(offset), ww, wh, target.Stride};
      compositeTiles(part, readback_[readbackPixels], ww, wh, readback_[readbackTileCommands]);
    }
  }
  // The pixels of a large target's window are not kept for the ordinary flushes.
  if (readback_.size() > readbackPixels && readback_[readbackPixels].capacity() > kKeptReadbackBytes) {
    readback_ = {};
  }
  return base::Ok();
}

// Packs the paths, uploads them, runs the stages and reads three buffers back. On success the GPU
// buffers pass to the caller, who has to give them to DestroyBuffers; on failure they are
// destroyed here.
base::Result<DispatchedScene> dispatchScene(TiloraComputeDispatcher& d, int64_t width, int64_t height,
                                            std::array<uint8_t, 4> bgColor,
                                            std::span<const tilecompute::PathDef> paths,
                                            std::vector<std::vector<uint8_t>>* readback) {
  const tilecompute::PackedScene scene = tilecompute::PackScene(tilecompute::EncodeScene(paths));
  std::vector<tilecompute::LineSoup> allLines;
  for (size_t i = 0; i < paths.size(); ++i) {
    for (tilecompute::LineSoup l : paths[i].Lines) {
      // Numbers the lines by position in this scene. Queued paths were cut into runs and filtered
      // by window, and buildPathMetadata looks lines up by this index.
      l.PathIx = static_cast<uint32_t>(i);
      allLines.push_back(l);
    }
  }
  const std::vector<uint32_t> lineU32 = lineWords(allLines);
  DispatchedScene out;
  TiloraComputeConfig& config = out.Config;
  config.WidthInTiles = ceilTiles(width);
  config.HeightInTiles = ceilTiles(height);
  config.TargetWidth = static_cast<uint32_t>(width);
  config.TargetHeight = static_cast<uint32_t>(height);
  config.SetLayout(scene.Layout);
  config.NumLines = static_cast<uint32_t>(allLines.size());
  // First colour byte lowest, the byte order of the pixels themselves: {1, 2, 3, 4} becomes
  // 0x04030201.
  config.BgColor = uint32_t{bgColor[0]} | uint32_t{bgColor[1]} << 8 | uint32_t{bgColor[2]} << 16 |
                   uint32_t{bgColor[3]} << 24;
  out.Meta = buildPathMetadata(paths, allLines, static_cast<float>(width), static_cast<float>(height),
                               config.WidthInTiles, config.HeightInTiles);
  const PathMetadata& meta = out.Meta;
  const std::vector<uint32_t> pathWords = withRowDraws(meta.PathsU32, config.HeightInTiles);
  const uint64_t slices = CountLineSlices(lineU32, config.NumLines);
  // Keeps the slice count times 20 bytes within 32 bits, so at most 214748364 slices. The
  // narrowing cast in the call below then loses nothing.
  if (slices > std::numeric_limits<uint32_t>::max() / 20) {
    return base::NewError("tilora-compute: allocate buffers: scene has too many line slices");
  }
  auto bufs = d.AllocateBuffers(config, scene.Data, lineU32, pathWords, config.NumLines,
                                meta.TotalPathTiles, static_cast<uint32_t>(slices));
  if (!bufs) return base::Errorf("tilora-compute: allocate buffers: {}", bufs.error());
  out.Buffers = std::move(*bufs);
  // Destroys the buffers on each early return below. Setting b to null just before the final
  // return hands them over instead.
  struct destroyer {
    TiloraComputeDispatcher& d;
    TiloraComputeBuffers* b;
    ~destroyer() {
      if (b != nullptr) d.DestroyBuffers(b);
    }
  } cleanup{d, &out.Buffers};
  const std::shared_ptr<strova::Queue>& queue = d.device()->Queue();
  if (auto s = queue->WriteBuffer(out.Buffers.Scene, 0, leBytes(scene.Data)); !s) {
    return base::Errorf("tilora-compute: write scene buffer: {}", s.error());
  }
  if (auto s = queue->WriteBuffer(out.Buffers.Lines, 0, leBytes(lineU32)); !s) {
    return base::Errorf("tilora-compute: write lines buffer: {}", s.error());
  }
  if (auto s = queue->WriteBuffer(out.Buffers.Paths, 0, leBytes(pathWords)); !s) {
    return base::Errorf("tilora-compute: write paths buffer: {}", s.error());
  }
  if (auto s = queue->WriteBuffer(out.Buffers.PathStyles, 0, leBytes(meta.PathStylesU32)); !s) {
    return base::Errorf("tilora-compute: upload path aux data: {}", s.error());
  }
  // In readbackSlot order.
  const TiloraComputeDispatcher::readRange reads[] = {
      {out.Buffers.BumpAlloc, 16},
      {out.Buffers.TilePTCLOffsets, 4 * uint64_t{config.WidthInTiles} * config.HeightInTiles},
      {out.Buffers.Output, 4 * uint64_t{config.TargetWidth} * config.TargetHeight}};
  if (auto s = d.DispatchAndRead(&out.Buffers, config, reads, readback); !s) {
    return base::Errorf("tilora-compute: dispatch: {}", s.error());
  }
  cleanup.b = nullptr;
  return out;
}

// Renders one scene and leaves the results in readback_, where they stay until the next dispatch
// overwrites them; mu_ must be held until they have been used.
base::Status TiloraAccelerator::drawScene(int64_t width, int64_t height, std::array<uint8_t, 4> bgColor,
                                          std::span<const tilecompute::PathDef> paths) {
  if (!dispatcher_) return base::NewError("tilora-compute: dispatch: no dispatcher");
  auto scene = dispatchScene(*dispatcher_, width, height, bgColor, paths, &readback_);
  if (!scene) return scene.error();
  // Declared after scene, so it runs before scene is destroyed, and only after the diagnostics
  // have read the same buffers.
  struct destroyer {
    TiloraComputeDispatcher& d;
    TiloraComputeBuffers& b;
    ~destroyer() { d.DestroyBuffers(&b); }
  } cleanup{*dispatcher_, scene->Buffers};
  // The coarse stage flags a tile whose commands did not fit; its pixels would be wrong.
  const std::vector<uint8_t>& bump = readback_[readbackBump];
  if (bump.size() >= 16 && wordAt(bump, 3) != 0) {
    return base::NewError("tilora-compute: dispatch: a tile's command list overflowed");
  }
  logPipelineDiagnostics(scene->Buffers, scene->Config, scene->Meta.TotalPathTiles);
  Logger()->Debug("tilora-compute: scene rendered", {{"width", width},
                                                     {"height", height},
                                                     {"paths", int64_t{scene->Config.NumPaths}},
                                                     {"lines", int64_t{scene->Config.NumLines}}});
  return base::Ok();
}

// Renders a scene into an image of its own, apart from the queue. It goes out as one dispatch,
// without splitByTileBudget or targetWindows, and does not set up a device: without a dispatcher
// the error from drawScene comes back.
base::Result<ComputeImage> TiloraAccelerator::dispatchComputeScene(
    int64_t width, int64_t height, std::array<uint8_t, 4> bgColor,
    std::span<const tilecompute::PathDef> paths) {
  // With nothing to draw the image is plain background, made without the GPU or the lock.
  if (paths.empty()) {
    ComputeImage img{width, height, {}};
    img.Pixels.resize(static_cast<size_t>(std::max<int64_t>(width * height, 0)) * 4);
    for (size_t i = 0; i < img.Pixels.size(); i += 4) std::memcpy(&img.Pixels[i], bgColor.data(), 4);
    return img;
  }
  std::lock_guard lock(mu_);
  if (auto s = drawScene(width, height, bgColor, paths); !s) return s.error();
  // A copy, because readback_ is used again by the next dispatch; it is made while the lock is
  // still held.
  return unpackPixels(std::span<const uint8_t>(readback_[readbackPixels]), width, height);
}

// Sets up a device of our own, which Close or SetDeviceProvider later releases. An error means
// that no device was found and the members are unchanged; a pipeline failure is logged and returns
// Ok with dispatcher_ unset.
base::Status TiloraAccelerator::initGPU() {
  auto standalone = RequestStandaloneDevice("kiv-tilora");
  if (!standalone) return standalone.error();
  instance_ = standalone->instance;
  device_ = standalone->device;
  queue_ = device_->Queue();
  externalDevice_ = false;
  if (auto s = buildDispatcherLocked(); !s) {
    Logger()->Warn("tilora-compute: pipeline init failed, compute unavailable", {{"error", s.error()}});
    return base::Ok();
  }
  Logger()->Info("tilora-compute: GPU initialized (standalone)", {{"adapter", standalone->adapter->Info().Name}});
  return base::Ok();
}

// Queued paths are thrown away, not drawn, so whoever wants them has to flush first. The
// dispatcher closes before its device is released, and a device from outside is only let go.
// Afterwards gpuReady_ is false and fills fall back until a device is supplied again.
void TiloraAccelerator::Close() {
  std::lock_guard lock(mu_);
  pendingPaths_.clear();
  pendingTarget_.reset();
  readback_ = {};
  if (dispatcher_) dispatcher_->Close();
  dispatcher_.reset();
  if (!externalDevice_) {
    if (device_) device_->Release();
    if (instance_) instance_->Release();
  }
  device_.reset();
  instance_.reset();
  queue_.reset();
  gpuReady_ = false;
  externalDevice_ = false;
}

// What each dispatch left in its intermediate buffers, read back and logged. Every line
// is at debug or warn level, so without a logger that takes warnings nothing is read.
void TiloraAccelerator::logPipelineDiagnostics(TiloraComputeBuffers& bufs, const TiloraComputeConfig& c,
                                               uint32_t totalPathTiles) {
  const std::shared_ptr<base::Logger> log = Logger();
  if (!log->Enabled(base::LogLevel::kWarn)) return;
  TiloraComputeDispatcher& d = *dispatcher_;
  // Reads at most size bytes. A failure is logged under the given text and gives nullopt, so one
  // unreadable buffer skips its own section and the others still run.
  const auto read = [&](const std::shared_ptr<strova::Buffer>& b, uint64_t size, std::string_view failure)
      -> std::optional<std::vector<uint8_t>> {
    // Within the scene's bytes: a kept buffer holds an earlier scene's data past them.
    uint64_t bound = b->Size();
    for (size_t i = 0; i < kTiloraBufferCount; ++i) {
      if (bufs.at(i) == b && bufs.Bound[i] != 0) bound = std::min(bound, bufs.Bound[i]);
    }
    auto bytes = d.readbackBuffer(b, std::min<uint64_t>(size, bound));
    if (!bytes) {
      log->Warn(failure, {{"error", bytes.error()}});
      return std::nullopt;
    }
    return std::move(*bytes);
  };
  const auto pair = [](float x, float y, int precision) {
    return precision == 1 ? fmt::format("({:.1f}, {:.1f})", x, y) : fmt::format("({:.3f}, {:.3f})", x, y);
  };
  log->Debug("tilora-diag: Config",
             {{"width_in_tiles", int64_t{c.WidthInTiles}}, {"height_in_tiles", int64_t{c.HeightInTiles}},
              {"target", fmt::format("{}x{}", c.TargetWidth, c.TargetHeight)},
              {"n_drawobj", int64_t{c.NumDrawObj}}, {"n_path", int64_t{c.NumPaths}},
              {"n_lines", int64_t{c.NumLines}}, {"pathtag_base", int64_t{c.PathTagBase}},
              {"pathdata_base", int64_t{c.PathDataBase}}, {"drawtag_base", int64_t{c.DrawTagBase}},
              {"drawdata_base", int64_t{c.DrawDataBase}}, {"transform_base", int64_t{c.TransformBase}},
              {"style_base", int64_t{c.StyleBase}}});
  if (c.NumLines > 0) {
    if (auto b = read(bufs.Lines, 20ull * c.NumLines, "tilora-diag: cannot read Lines")) {
      int64_t nonZero = 0;
      for (size_t w = 0; w < b->size() / 4; ++w) nonZero += wordAt(*b, w) != 0;
      log->Debug("tilora-diag: Lines buffer", {{"n_lines", int64_t{c.NumLines}},
                                               {"total_words", static_cast<int64_t>(b->size() / 4)},
                                               {"non_zero_words", nonZero}});
      if (nonZero == 0) log->Warn("tilora-diag: Lines buffer is ALL ZEROS — data not uploaded?");
      if (b->size() >= 20) {
        log->Debug("tilora-diag: Lines[0]", {{"path_ix", int64_t{wordAt(*b, 0)}},
                                             {"p0", pair(floatAt(*b, 1), floatAt(*b, 2), 1)},
                                             {"p1", pair(floatAt(*b, 3), floatAt(*b, 4), 1)}});
      }
    }
  }
  if (c.NumPaths > 0) {
    // Covers only the five-word records at the front; the row index that withRowDraws appends
    // after them is not read.
    if (auto b = read(bufs.Paths, 20ull * c.NumPaths, "tilora-diag: cannot read Paths")) {
      for (size_t i = 0; 5 * i + 4 < b->size() / 4; ++i) {
        log->Debug("tilora-diag: Paths",
                   {{"path", static_cast<int64_t>(i)},
                    {"bbox", fmt::format("[{},{},{},{}]", wordAt(*b, 5 * i), wordAt(*b, 5 * i + 1),
                                         wordAt(*b, 5 * i + 2), wordAt(*b, 5 * i + 3))},
                    {"tiles_offset", int64_t{wordAt(*b, 5 * i + 4)}}});
      }
    }
  }
  if (auto b = read(bufs.DrawMonoids, 16ull * c.NumDrawObj, "tilora-diag: cannot read DrawMonoids")) {
    for (size_t i = 0; 4 * i + 3 < b->size() / 4 && i < c.NumDrawObj; ++i) {
      log->Debug("tilora-diag: DrawMonoid", {{"draw", static_cast<int64_t>(i)},
                                             {"path_ix", int64_t{wordAt(*b, 4 * i)}},
                                             {"clip_ix", int64_t{wordAt(*b, 4 * i + 1)}},
                                             {"scene_offset", int64_t{wordAt(*b, 4 * i + 2)}},
                                             {"info_offset", int64_t{wordAt(*b, 4 * i + 3)}}});
    }
  }
  // DrawTagBase counts words from the start of the scene, so everything up to the last tag is read
  // and the tags are then picked by index.
  if (auto b = read(bufs.Scene, 4ull * (uint64_t{c.DrawTagBase} + c.NumDrawObj), "tilora-diag: cannot read Scene tags")) {
    for (size_t i = 0; i < c.NumDrawObj && c.DrawTagBase + i < b->size() / 4; ++i) {
      const uint32_t tag = wordAt(*b, c.DrawTagBase + i);
      log->Debug("tilora-diag: DrawTag", {{"draw", static_cast<int64_t>(i)},
                                          {"tag", fmt::format("0x{:02X}", tag)},
                                          {"is_color", tag == 0x44}});
    }
  }
  if (auto b = read(bufs.BumpAlloc, 16, "tilora-diag: cannot read BumpAlloc"); b && b->size() >= 16) {
    const uint32_t w0 = wordAt(*b, 0), w1 = wordAt(*b, 1);
    log->Debug("tilora-diag: BumpAlloc", {{"seg_counts", int64_t{w0}},
                                          {"segments_allocated", int64_t{w1}},
                                          {"coarse_active_threads", int64_t{wordAt(*b, 2)}},
                                          {"coarse_tiles_visited", int64_t{wordAt(*b, 3)}}});
    if (w0 == 0) {
      log->Warn("tilora-diag: path_count produced ZERO segments — tiles will be empty");
    } else if (w1 == 0) {
      log->Warn("tilora-diag: coarse allocated ZERO segments — write_path not working?");
    }
  }
  const uint64_t tiles = uint64_t{c.WidthInTiles} * c.HeightInTiles;
  auto ptcl = read(bufs.PTCL, 4096 * tiles, "tilora-diag: cannot read PTCL");
  if (ptcl) {
    int64_t withCmds = 0, fills = 0, solids = 0, colors = 0;
    // Each tile owns 1024 words, and only the first one is looked at. The counters therefore give
    // tiles that begin with a command, not the number of commands.
    for (uint64_t t = 0; t < tiles && (t * 1024 + 1) * 4 <= ptcl->size(); ++t) {
      const uint32_t w = wordAt(*ptcl, t * 1024);
      withCmds += w != 0;
      fills += w == 1;
      solids += w == 3;
      colors += w == 5;
    }
    log->Debug("tilora-diag: PTCL", {{"tiles_with_cmds", withCmds},
                                     {"fill_cmds", fills},
                                     {"solid_cmds", solids},
                                     {"color_cmds", colors}});
  }
  // A sample of the first 4000 bytes, which is 200 records of 20 bytes. The limit of 200 in the
  // tile details below comes from this.
  auto segs = read(bufs.Segments, 4000, "tilora-diag: cannot read Segments");
  if (segs) {
    int64_t nonZero = 0;
    // Looks at the first point only: a segment that starts at (0, 0) counts as zero even when its
    // other words are set.
    for (size_t s = 0; (s + 1) * 20 <= segs->size(); ++s) nonZero += wordAt(*segs, 5 * s) != 0 || wordAt(*segs, 5 * s + 1) != 0;
    log->Debug("tilora-diag: Segments", {{"sampled", static_cast<int64_t>(segs->size() / 20)}, {"non_zero", nonZero}});
  }
  if (ptcl) {
    // Needs 24 bytes of the tile, because a fill is logged from six words, up to base + 5.
    for (uint64_t t = 0; t < tiles && t * 4096 + 24 <= ptcl->size(); ++t) {
      const size_t base = t * 1024;
      const uint32_t cmd = wordAt(*ptcl, base);
      const std::string xy = fmt::format("({},{})", t % c.WidthInTiles, t / c.WidthInTiles);
      if (cmd == 1) {
        // The lowest bit carries the even-odd flag and the rest the count: 7 means three segments
        // with even-odd on.
        const uint32_t segCount = wordAt(*ptcl, base + 1) >> 1, segIndex = wordAt(*ptcl, base + 2);
        log->Debug("tilora-diag: PTCL detail",
                   {{"global_tile", static_cast<int64_t>(t)}, {"tile_xy", xy}, {"cmd", "FILL"},
                    {"seg_count", int64_t{segCount}}, {"even_odd", int64_t{wordAt(*ptcl, base + 1) & 1}},
                    {"seg_index", int64_t{segIndex}},
                    {"backdrop", int64_t{static_cast<int32_t>(wordAt(*ptcl, base + 3))}},
                    {"next_cmd", int64_t{wordAt(*ptcl, base + 4)}},
                    {"rgba", fmt::format("0x{:08X}", wordAt(*ptcl, base + 5))}});
        if (segs) {
          for (uint64_t s = segIndex; s < uint64_t{segIndex} + segCount && s < 200; ++s) {
            if ((s + 1) * 20 > segs->size()) continue;
            log->Debug("tilora-diag: Segment for tile",
                       {{"tile_xy", xy}, {"seg_ix", static_cast<int64_t>(s)},
                        {"p0", pair(floatAt(*segs, 5 * s), floatAt(*segs, 5 * s + 1), 3)},
                        {"p1", pair(floatAt(*segs, 5 * s + 2), floatAt(*segs, 5 * s + 3), 3)},
                        {"y_edge", fmt::format("{:.3f}", floatAt(*segs, 5 * s + 4))}});
          }
        }
      } else if (cmd == 3) {
        log->Debug("tilora-diag: PTCL detail", {{"global_tile", static_cast<int64_t>(t)}, {"tile_xy", xy},
                                                {"cmd", "SOLID"}, {"next_cmd", int64_t{wordAt(*ptcl, base + 1)}},
                                                {"rgba", fmt::format("0x{:08X}", wordAt(*ptcl, base + 2))}});
      }
    }
  }
  // These tiles belong to paths, not to the screen: a screen tile under three path boxes appears
  // three times. Each has two words, the backdrop and then a segment count or index.
  if (auto b = read(bufs.Tiles, 8ull * totalPathTiles, "tilora-diag: cannot read Tiles")) {
    const size_t n = std::min<size_t>(b->size() / 8, totalPathTiles);
    int64_t backdrops = 0, counts = 0;
    uint32_t sum = 0;
    for (size_t t = 0; t < n; ++t) {
      backdrops += wordAt(*b, 2 * t) != 0;
      counts += wordAt(*b, 2 * t + 1) != 0;
      sum += wordAt(*b, 2 * t + 1);
    }
    log->Debug("tilora-diag: Tiles", {{"total_path_tiles", int64_t{totalPathTiles}},
                                      {"non_zero_backdrop", backdrops},
                                      {"non_zero_seg_count", counts},
                                      {"total_seg_sum", int64_t{sum}}});
    if (backdrops == 0 && counts == 0) log->Warn("tilora-diag: ALL tiles are zero — path_count or backdrop stage failed");
    int samples = 0;
    for (size_t t = 0; t < n; ++t) {
      const auto backdrop = static_cast<int32_t>(wordAt(*b, 2 * t));
      const uint32_t seg = wordAt(*b, 2 * t + 1);
      // Up to 100 tiles are all logged; above that only the first ten that are not zero, to keep
      // the log short. A second word with its top bit set is reported as an inverted index.
      if (n <= 100) {
        log->Debug("tilora-diag: Tile", {{"ix", static_cast<int64_t>(t)}, {"backdrop", int64_t{backdrop}},
                                         {"seg_or_ix", int64_t{seg}}, {"inverted", static_cast<int32_t>(seg) < 0}});
      } else if (samples < 10 && (backdrop != 0 || seg != 0)) {
        ++samples;
        log->Debug("tilora-diag: Tile sample", {{"tile_ix", static_cast<int64_t>(t)}, {"backdrop", int64_t{backdrop}},
                                                {"seg_count_or_ix", int64_t{seg}},
                                                {"is_inverted_idx", static_cast<int32_t>(seg) < 0}});
      }
    }
  }
  // One word a pixel. Over a transparent background, as flushLocked asks for, a word differs from
  // zero only where something was drawn.
  if (auto b = read(bufs.Output, 4ull * c.TargetWidth * c.TargetHeight, "tilora-diag: cannot read Output")) {
    int64_t nonZero = 0;
    for (size_t w = 0; w < b->size() / 4; ++w) nonZero += wordAt(*b, w) != 0;
    log->Debug("tilora-diag: Output", {{"total_pixels", static_cast<int64_t>(b->size() / 4)}, {"non_zero_pixels", nonZero}});
    if (nonZero == 0) log->Warn("tilora-diag: output is ALL ZEROS — fine stage produced no visible pixels");
  }
}

}  // namespace kiv::internal::gpu
