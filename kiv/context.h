// The immediate-mode drawing context: build a path under the user matrix, then fill or
// stroke it, or draw text. Each fill and stroke is offered to the registered GPU
// accelerator first (as a compute job, a detected shape or a general path), each text
// run to its glyph-mask and MSDF abilities; the CPU draws only what every route
// declines, after the accelerator's queue has been flushed into the pixmap.
//
//   std::unique_ptr<kiv::Context> dc = kiv::NewContext(800, 600, kiv::WithDeviceScale(2));
//   dc->SetRGBA(1, 0, 0, 1);
//   dc->DrawCircle(100, 100, 40);
//   if (auto st = dc->Fill(); !st) ...
//   std::shared_ptr<kiv::Pixmap> target = dc->ResizeTarget();   // 1600 x 1200 pixels
//
// Coordinates given to the builders are in user units; the device scale is applied only
// when the path is drawn. A context serves one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kiv/accelerator.h"
#include "kiv/internal/image/drawable.h"
#include "kiv/matrix.h"
#include "kiv/paint.h"
#include "kiv/path.h"
#include "kiv/pixmap.h"

namespace kiv {

namespace text {
class Face;
class FontSource;
class GlyphCache;
class OutlineExtractor;
}  // namespace text

namespace clip {
class ClipStack;
}  // namespace clip

class Context;

// The record that ContextOption functions fill in before NewContext builds the context.
// Only the device scale has an option function of its own.
struct contextOptions {
  std::shared_ptr<kiv::Renderer> renderer;  // null: a SoftwareRenderer of the pixel size
  std::shared_ptr<Pixmap> pixmap;           // null: a new pixmap of the pixel size
  PipelineMode pipelineMode = PipelineMode::Auto;
  double deviceScale = 1;
};

using ContextOption = std::function<void(contextOptions&)>;

// Physical pixels per logical unit; a scale that is not above 0 leaves the default 1.
ContextOption WithDeviceScale(double scale);

namespace detail {
std::unique_ptr<Context> newContext(int64_t width, int64_t height,
                                    std::span<const ContextOption> options);
}  // namespace detail

class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Path building. Every point is mapped by the user matrix as it is appended.
  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y);
  void ClosePath();
  // Empties the current path, keeping its storage.
  void ClearPath();
  // A closed circle of four cubics, starting at angle 0 and running towards +y.
  void DrawCircle(double x, double y, double r);
  // A closed rounded rectangle of 10 elements; r is clamped to half the smaller side.
  void DrawRoundedRectangle(double x, double y, double w, double h, double r);

  // Draw the current path and empty it, whatever the outcome. Accelerator errors never
  // come back from here: they send the work to the CPU renderer, whose error does.
  base::Status Fill();
  base::Status Stroke();
  // Draws the accelerator's queued work into the pixmap; its error is returned.
  base::Status FlushGPU();

  // Draws s in the current face and colour with its baseline origin at (x, y) user
  // units: on the accelerator (glyph masks for small axis-aligned text, else MSDF) when
  // it takes the text, else on the CPU. Nothing without a face; never fails.
  void DrawString(std::string_view s, double x, double y);
  // DrawString with (ax, ay) of the text's box (measured width, ascent plus descent) at
  // (x, y): (0, 0) the top-left corner, (0.5, 0.5) the centre.
  void DrawStringAnchored(std::string_view s, double x, double y, double ax, double ay);

  // Every pixmap byte becomes 0.
  void Clear();
  // A solid colour with straight alpha, channels in 0..1.
  void SetRGBA(double r, double g, double b, double a);
  // In user units.
  void SetLineWidth(double w);
  void SetFont(std::shared_ptr<text::Face> face);

  // trunc(logical size · device scale); 0 when that is negative or overflows.
  int64_t PixelWidth() const;
  int64_t PixelHeight() const;
  // The pixmap drawn into. Resize replaces it, so fetch it again after a resize.
  std::shared_ptr<Pixmap> ResizeTarget() const { return pixmap_; }

  // Replaces the pixmap by a transparent one of the new size (unless the size is
  // unchanged) and empties the path. Work queued in the accelerator is flushed into the
  // old pixmap first, so that none of it still points at the replaced bytes.
  base::Status Resize(int64_t width, int64_t height);
  // Flushes the accelerator and drops the path and the saved state; a second call does
  // nothing. Always succeeds.
  base::Status Close();

 private:
  friend std::unique_ptr<Context> detail::newContext(int64_t width, int64_t height,
                                                     std::span<const ContextOption> options);
  friend class ContextTestPeer;

  using ShapeOp = base::Status (GPUAccelerator::*)(const GPURenderTarget&,
                                                   const DetectedShape&, const Paint&);
  using PathOp = base::Status (GPUAccelerator::*)(const GPURenderTarget&, const Path&,
                                                  const Paint&);
  // tryGPUFill or tryGPUStroke, and the renderer operation that stands in for them.
  using GPUTry = base::Status (Context::*)(const Path&);
  using CPUOp = base::Status (Renderer::*)(Pixmap&, const Path&, const Paint&);
  // Run exactly once when the drawing that it brackets is over.
  using RestoreAction = std::function<void()>;

  // What a GPU attempt decided: whether the accelerator took the work, and the mode in
  // which the CPU renderer is to draw it otherwise.
  struct gpuAttempt {
    bool handled = false;
    RasterizerMode cpuMode = RasterizerMode::Auto;
  };
  // tryGPUFillWithMode or tryGPUStrokeWithMode.
  using GPUTryWithMode = gpuAttempt (Context::*)(RasterizerMode, const Path&);

  Context() = default;

  // The user matrix, then the device scale.
  Matrix totalMatrix() const;
  // The current path in device pixels: the path itself at device scale 1, else a
  // transformed copy kept in devicePath_. The current path is never changed.
  const Path& deviceSpacePath();
  GPURenderTarget gpuRenderTarget() const;
  bool isClipActive() const;
  // The solid paint colour, or opaque black for any other pattern.
  image::StraightColor8 currentColor() const;

  base::Status doFill();
  base::Status doStroke();
  // What doFill and doStroke share: the accelerator first, else the CPU.
  base::Status drawPath(GPUTryWithMode gpuTry, CPUOp cpuOp);
  gpuAttempt tryGPUFillWithMode(RasterizerMode mode, const Path& devicePath);
  gpuAttempt tryGPUStrokeWithMode(RasterizerMode mode, const Path& devicePath);
  gpuAttempt tryGPUWithMode(GPUTry gpuTry, RasterizerMode mode, const Path& devicePath);
  base::Status tryGPUFill(const Path& devicePath);
  base::Status tryGPUStroke(const Path& devicePath);
  base::Status tryGPUOp(GPUAccelerator& a, ShapeOp shapeOp, PathOp pathOp,
                        AcceleratedOp pathBit, const Path& devicePath);
  RestoreAction setGPUClipRect();
  void setForceSDF(bool force);
  void applyClipToPaint();
  void flushGPUAccelerator();
  bool tryGPUText(std::string_view s, double x, double y);
  bool tryGPUGlyphMaskText(std::string_view s, double x, double y);
  bool shouldUseGlyphMask() const;
  // The face's size in device pixels along the user matrix's vertical axis.
  double glyphMaskDeviceSize() const;
  void drawStringCPU(std::string_view s, double x, double y);
  void drawStringAsOutlines(std::string_view s, double x, double y);

  // The CPU half of drawPath: flush the accelerator, then draw with op in cpuMode under
  // the clip.
  base::Status drawOnCPU(CPUOp op, RasterizerMode cpuMode, const Path& devicePath);

  int64_t width_ = 0;   // logical size in user units
  int64_t height_ = 0;
  std::shared_ptr<Pixmap> pixmap_;  // device pixels
  std::shared_ptr<kiv::Renderer> renderer_;
  double deviceScale_ = 1;  // always > 0
  Path path_;               // user matrix applied, device scale not
  Path devicePath_;         // scratch for deviceSpacePath at scales other than 1
  Paint paint_ = NewPaint();
  std::shared_ptr<text::Face> face_;
  std::unique_ptr<clip::ClipStack> clipStack_;
  Matrix matrix_;        // user matrix
  Matrix deviceMatrix_;  // scale(deviceScale_)
  // Saved drawing state: user matrices with the clip depths beside them (room for 8
  // each), the pixmap under the layers and the masks. Close drops them.
  std::vector<Matrix> stack_;
  std::vector<int64_t> clipStackDepth_;
  std::shared_ptr<Pixmap> basePixmap_;
  std::shared_ptr<Mask> mask_;
  std::vector<std::shared_ptr<Mask>> maskStack_;
  PipelineMode pipelineMode_ = PipelineMode::Auto;
  RasterizerMode rasterizerMode_ = RasterizerMode::Auto;
  TextMode textMode_ = TextMode::Auto;
  std::unique_ptr<text::OutlineExtractor> outlineExtractor_;  // made on first outline text
  text::GlyphCache* glyphCache_ = nullptr;                   // the global outline cache
  bool closed_ = false;
};

// The identity of a font source in outline and glyph caches: text::FontID.
uint64_t computeTextFontID(const text::FontSource* source);

// A context of width by height user units (not negative) with a transparent pixmap of
// trunc(size · scale) pixels. Never fails; a size that is negative or whose pixel size
// does not fit gives an empty pixmap.
template <class... Options>
std::unique_ptr<Context> NewContext(int64_t width, int64_t height, Options&&... options) {
  const std::array<ContextOption, sizeof...(Options)> list{
      ContextOption(std::forward<Options>(options))...};
  return detail::newContext(width, height, list);
}

}  // namespace kiv
