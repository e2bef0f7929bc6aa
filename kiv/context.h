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
// when the path is drawn. Transforms compose onto the user matrix, clips intersect in
// device space, and Push/Pop save and restore both with the paint:
//
//   dc->Push();
//   dc->Translate(200, 150);
//   dc->Rotate(std::numbers::pi / 6);
//   dc->DrawCircle(0, 0, 80);
//   (void)dc->Clip();                  // everything below is cut to the circle
//   (void)dc->SetDash({8, 4});
//   dc->MoveTo(-100, 0), dc->LineTo(100, 0);
//   (void)dc->Stroke();
//   dc->Pop();                         // matrix, clip and dash as before Push
//   (void)dc->SavePNG("out.png");
//
// A context serves one thread at a time. Contexts on other threads, or interleaved on
// one, share the accelerator but not its state: a context's pixels depend only on its
// own calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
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
struct DrawClip;
class Face;
class FontSource;
class GlyphCache;
class OutlineExtractor;
}  // namespace text

namespace clip {
class ClipStack;
}  // namespace clip

namespace detail {
class outlineTextMemo;
// The bytes of coverage runs a context keeps for outline text it may draw again.
inline constexpr size_t kOutlineTextMemoBytes = size_t{4} << 20;
// What a context's outline text memo holds, and how many draws it served.
struct OutlineTextMemoStats {
  size_t Entries = 0, Bytes = 0;
  uint64_t Hits = 0;
};
OutlineTextMemoStats outlineTextMemoStats(const outlineTextMemo* memo);
}  // namespace detail

class Context;
class SoftwareRenderer;

// The record that ContextOption functions fill in before NewContext builds the context.
// Only the device scale has an option function of its own.
struct contextOptions {
  std::shared_ptr<kiv::Renderer> renderer;  // null: a SoftwareRenderer of the pixel size
  std::shared_ptr<Pixmap> pixmap;           // null: a new pixmap of the pixel size
  PipelineMode pipelineMode = PipelineMode::Auto;
  double deviceScale = 1;
};

using ContextOption = std::function<void(contextOptions&)>;

// Physical pixels per logical unit; a scale that is not a positive finite number leaves
// the default 1.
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

  // Path building. Every point is mapped by the user matrix as it is appended. A call
  // whose points are not all finite once mapped (NaN or infinite arguments, a matrix that
  // is not finite or overflows them) appends nothing: DrawCircle and DrawRoundedRectangle
  // none of their shape. ClosePath without a current point does nothing.
  void MoveTo(double x, double y);
  // With no current point (an empty path, or right after NewSubPath), a LineTo starts a
  // subpath at (x, y) and a CubicTo one at its first control point.
  void LineTo(double x, double y);
  void CubicTo(double c1x, double c1y, double c2x, double c2y, double x, double y);
  void ClosePath();
  // Ends the current subpath without closing it; the next segment starts a new one.
  //   dc->MoveTo(0, 0), dc->LineTo(50, 0);
  //   dc->NewSubPath();
  //   dc->LineTo(0, 20), dc->LineTo(50, 20);   // a second, separate line
  void NewSubPath();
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
  // Fill and Stroke that keep the current path, to draw it again:
  //   dc->DrawCircle(50, 50, 40);
  //   (void)dc->FillPreserve();   // the disc...
  //   (void)dc->Stroke();         // ...and its outline
  base::Status FillPreserve();
  base::Status StrokePreserve();
  // Draws the accelerator's queued work into the pixmap. Work the accelerator fails to
  // draw is drawn by the CPU renderer instead, in call order (the failure is logged);
  // the CPU renderer's error is returned.
  base::Status FlushGPU();

  // Draws s in the current face and colour with its baseline origin at (x, y) user
  // units: on the accelerator (glyph masks for small axis-aligned text, else MSDF) when
  // it takes the text, else on the CPU. A font of only bitmaps draws its strike of the
  // device size, or the nearest strike scaled by device size / strike size (and measures
  // so), and under a rotation, skew, flip or stretch its strikes resampled under the
  // transform, on the CPU: the MSDF route is never offered it, nor the glyph masks a font
  // of colour bitmaps, whose glyphs draw in their own colours. Nothing without a face,
  // where CheckText refuses, or where the matrix or the mapped origin is not finite;
  // never fails.
  void DrawString(std::string_view s, double x, double y);
  // Why DrawString would draw nothing of the current face: text::CheckFace's refusals, a
  // size no font reader takes (or a font with neither outlines nor strikes). Every other
  // face is drawn at any size under any transform and device scale. Ok without a face.
  base::Status CheckText() const;
  // DrawString with (ax, ay) of the text's box (measured width, ascent plus descent) at
  // (x, y): (0, 0) the top-left corner, (0.5, 0.5) the centre.
  void DrawStringAnchored(std::string_view s, double x, double y, double ax, double ay);

  // Drawing state. Push saves the user matrix, the clip depth, the mask and the paint
  // (colour, line style, dash, fill rule); Pop restores what the last Push saved and does
  // nothing when nothing is saved. The font and the current path are not saved.
  //   dc->Push();
  //   dc->SetRGBA(1, 0, 0, 1), dc->Scale(2, 2);
  //   ...
  //   dc->Pop();   // colour and matrix as before
  void Push();
  void Pop();

  // The user matrix. Each transform applies before the current matrix (to the user
  // coordinates given afterwards), so Translate then Rotate rotates about the new origin:
  //   dc->Translate(100, 100);
  //   dc->Rotate(std::numbers::pi / 4);   // radians; +x turns towards +y
  //   dc->MoveTo(10, 0);                  // lands at (107.07, 107.07)
  // Points already in the path stay where they were put.
  void Identity();
  void Translate(double x, double y);
  void Scale(double x, double y);
  void Rotate(double angle);
  // (x, y) ↦ (x + sx·y, y + sy·x):
  //   dc->Shear(0.5, 0);   // (0, 10) lands at (5, 10), a slant to the right
  void Shear(double sx, double sy);
  // y grows upwards from the bottom edge: Translate(0, Height()) then Scale(1, -1).
  //   dc->InvertY();
  //   dc->MoveTo(0, 0);   // the bottom-left corner
  void InvertY();

  // Clips. Clip intersects the clip with the current path (filled under the current fill
  // rule, anti-aliased, in device pixels) and empties the path; ClipPreserve keeps the
  // path. Every later fill, stroke and text is cut to the clip until Pop lowers it to the
  // depth Push saved, or ResetClip drops it altogether (saved depths included).
  //   dc->DrawRoundedRectangle(10, 10, 200, 100, 12);
  //   if (auto st = dc->Clip(); !st) ...
  //   dc->DrawCircle(210, 110, 60);
  //   (void)dc->Fill();   // only the part inside the rounded rectangle
  // Rectangles on the pixel grid, rounded rectangles and circles are kept as shapes;
  // other paths become a coverage mask of their bounding box, and when its memory cannot
  // be had the clip becomes empty (nothing is drawn) and the error is returned.
  //   dc->ResetClip();   // the whole target again
  base::Status Clip();
  base::Status ClipPreserve();
  void ResetClip();

  // Every pixmap byte becomes 0.
  void Clear();
  // A solid colour with straight alpha, channels in 0..1. A channel that is NaN or
  // infinite is refused with a warning on the library logger: the colour stays as it was.
  void SetRGBA(double r, double g, double b, double a);
  // A solid colour written "#rgb", "#rrggbb" or "#rrggbbaa" (hex digits of either
  // case; alpha ff when absent). Anything else is an error and leaves the colour.
  //   if (auto st = dc->SetHexColor("#1e90ffcc"); !st) ...
  base::Status SetHexColor(std::string_view hex);
  // The line style of strokes, in user units where a length:
  //   dc->SetLineWidth(4);
  //   dc->SetLineCap(kiv::LineCap::Round);
  //   dc->SetLineJoin(kiv::LineJoin::Bevel);
  //   dc->SetMiterLimit(4);   // miter joins longer than 4 widths are bevelled
  // A width, miter limit or dash offset that is NaN or infinite is refused with a warning
  // on the library logger and leaves the value as it was. The width is one number in
  // device pixels: the user width times the larger of the
  // transform's two axis scales, at least one pixel (thinner lines are drawn one pixel wide
  // and fainter). Under a non-uniform transform the pen is not transformed: a circle under
  // Scale(3, 1) stroked at width 4 is 12 pixels wide all round.
  void SetLineWidth(double w);
  void SetLineCap(LineCap cap);
  void SetLineJoin(LineJoin join);
  void SetMiterLimit(double limit);
  // Dashes: alternating dash and gap lengths starting with a dash (an odd list is laid
  // out twice), and the distance into the pattern at which every subpath starts. A list
  // with no length above 0 strokes solid. A negative or non-finite length is an error
  // and leaves the dash as it was.
  //   (void)dc->SetDash({10, 5});
  //   dc->SetDashOffset(3);
  //   bool dashed = dc->IsDashed();   // true
  //   dc->ClearDash();                // solid again, offset 0
  base::Status SetDash(std::span<const double> lengths);
  base::Status SetDash(std::initializer_list<double> lengths) {
    return SetDash(std::span<const double>(lengths.begin(), lengths.size()));
  }
  void SetDashOffset(double offset);
  void ClearDash();
  bool IsDashed() const { return paint_.IsDashed(); }
  // The rule by which Fill and Clip tell the inside of the path.
  void SetFillRule(FillRule rule);
  void SetFont(std::shared_ptr<text::Face> face);

  // The logical size, in user units.
  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  // Physical pixels per logical unit. SetDeviceScale replaces the pixmap by a transparent
  // one of the new pixel size (after flushing the accelerator into the old one) and drops
  // the clip; the matrix, the path and the paint stay. A scale that is not a positive
  // finite number, or whose target would have too many pixels to make, is an error and
  // changes nothing.
  //   (void)dc->SetDeviceScale(2);   // an 800 x 600 context now has 1600 x 1200 pixels
  base::Status SetDeviceScale(double scale);
  double DeviceScale() const { return deviceScale_; }
  // trunc(logical size · device scale); 0 when that is negative or overflows.
  int64_t PixelWidth() const;
  int64_t PixelHeight() const;
  // The pixmap drawn into. Resize replaces it, so fetch it again after a resize.
  std::shared_ptr<Pixmap> ResizeTarget() const { return pixmap_; }
  // Writes the pixmap as an 8-bit RGBA PNG (straight alpha) after flushing the
  // accelerator into it. An empty pixmap or a path that cannot be written is an error
  // naming the system's reason. An existing file is replaced only by a whole new one
  // (written beside it and renamed over it); a device is written in place.
  //   if (auto st = dc->SavePNG("/tmp/frame.png"); !st) log(st.error().Message());
  base::Status SavePNG(const std::string& path);

  // Replaces the pixmap by a transparent one of the new size (unless the size is
  // unchanged) and empties the path. Work queued in the accelerator is flushed into the
  // old pixmap first, so that none of it still points at the replaced bytes. A size whose
  // target cannot be made is an error and changes nothing.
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

  // The registered accelerator and its capability interfaces, each looked up once per
  // accelerator: a dynamic_cast across the accelerator's many bases costs about as much
  // as filling a small shape, and every call asks for several.
  struct acceleratorView {
    std::shared_ptr<GPUAccelerator> a;
    TargetStateAware* perTarget = nullptr;
    ClipAware* clip = nullptr;
    RRectClipAware* rrect = nullptr;
    ForceSDFAware* forceSDF = nullptr;
    ComputePipelineAware* compute = nullptr;
    GPUTextAccelerator* text = nullptr;
    GPUGlyphMaskAccelerator* glyphMask = nullptr;
    WorkScopeAware* scope = nullptr;
  };
  // The view of the accelerator registered now (a null a when there is none).
  const acceleratorView& accelerator() const;

  // The user matrix, then the device scale.
  Matrix totalMatrix() const;
  // The current path in device pixels: the path itself at device scale 1, else a
  // transformed copy kept in devicePath_. The current path is never changed.
  const Path& deviceSpacePath();
  // The pixmap's bytes for an accelerator; settled: after zeroing what a Clear still owes
  // (not needed where the target only names the pixmap, or where a drawer keeps the record).
  GPURenderTarget gpuRenderTarget(bool settled = true) const;
  // Keeps the pixmap's record of clear pixels true after an accelerator had its bytes:
  // drawnFill is a fill it has drawn already, which wrote only about the path's box;
  // null, when it may have written anywhere, forgets the record.
  void noteAcceleratorWrites(const Path* drawnFill);
  bool isClipActive() const;
  // The solid paint colour, or opaque black for any other pattern.
  image::StraightColor8 currentColor() const;

  base::Status doFill();
  base::Status doStroke();
  // Appends a shape whose points the user matrix has mapped, unless one is not finite.
  void appendShape(const Path& shape);
  // Logs and returns true when a line style setter's value v is NaN or infinite.
  bool refuseNonFinite(const char* setter, double v) const;
  // Whether the active clip leaves no pixel visible, so that drawing can be skipped.
  bool clipIsEmpty() const;
  // Composes m before the user matrix.
  void transform(const Matrix& m);
  // Intersects the clip with the device-space current path.
  base::Status clipToPath();
  // An empty clip stack over the target, whose polygons the software renderer rasterizes.
  std::unique_ptr<clip::ClipStack> newClipStack() const;
  // Keeps the paint's Stroke (which overrides the line fields) in step with them.
  void syncStroke();
  // What doFill and doStroke share: the accelerator first, else the CPU.
  base::Status drawPath(GPUTryWithMode gpuTry, CPUOp cpuOp);
  // What the registered accelerator takes while it queues nothing (shapes at most; none
  // when no accelerator is registered); none while it may take anything.
  std::optional<GPUWorkScope> idleScope() const;
  // idleScope for the accelerator view accelerator() gave.
  static std::optional<GPUWorkScope> idleScope(const acceleratorView& view);
  // idleScope for a registered accelerator's WorkScopeAware side (null when it has none).
  static std::optional<GPUWorkScope> idleScope(WorkScopeAware* scopeAware);
  // Whether idleScope(view) has a value, asked without making it.
  static bool isIdle(const acceleratorView& view);
  // False when the accelerator would certainly decline the path in the current mode (or
  // there is none), so that neither the offer nor its clip hand-over need be made.
  bool offerMayBeTaken(const Path& devicePath, bool dashedStroke) const;
  // The same for the view accelerator() gave, also setting idle where isIdle(view) holds
  // and it asked that (where it did not, the answer cannot matter: no offer is taken).
  bool offerMayBeTaken(const acceleratorView& view, const Path& devicePath, bool dashedStroke,
                       bool& idle) const;
  gpuAttempt tryGPUFillWithMode(RasterizerMode mode, const Path& devicePath);
  gpuAttempt tryGPUStrokeWithMode(RasterizerMode mode, const Path& devicePath);
  gpuAttempt tryGPUWithMode(GPUTry gpuTry, RasterizerMode mode, const Path& devicePath);
  base::Status tryGPUFill(const Path& devicePath);
  base::Status tryGPUStroke(const Path& devicePath);
  base::Status tryGPUOp(GPUAccelerator& a, ShapeOp shapeOp, PathOp pathOp,
                        AcceleratedOp pathBit, const Path& devicePath);
  RestoreAction setGPUClipRect();
  // setGPUClipRect for the view accelerator() gave.
  RestoreAction setGPUClipRect(const acceleratorView& view);
  void setForceSDF(bool force);
  // The clip and modes of the coming accelerator calls.
  GPUTargetState gpuTargetState(bool forceSDF) const;
  // Offers the work once more after a flush when the accelerator asks for one.
  base::Status offerGPU(GPUTry gpuTry, const Path& devicePath);
  // Records work the accelerator took, to be drawn on the CPU if it fails to draw it.
  void logGPUWork(std::function<base::Status()> redraw);
  void logGPUPath(CPUOp op, RasterizerMode cpuMode, const Path& devicePath);
  void logGPUText(std::string_view s, double x, double y);
  // offer() once more after a flush if the accelerator asks for one; true when the
  // accelerator took the run, which is then logged.
  bool offerGPUText(const std::function<base::Status()>& offer, std::string_view s, double x,
                    double y);
  // Rasterizes the clip's topmost polygon, which must come before its coverage is read.
  base::Status materializeClip() const;
  // A copy of the clip stack, or null without a clip.
  std::shared_ptr<clip::ClipStack> clipSnapshot() const;
  // op drawn by the renderer in mode with paint, which carries its own clip.
  base::Status renderOnCPU(CPUOp op, RasterizerMode mode, const Path& devicePath,
                           const Paint& paint);
  base::Status flushGPUQueue();
  // Runs the logged drawings on the CPU, in order; the first error is returned.
  base::Status redrawOnCPU(std::span<const std::function<base::Status()>> log);
  void applyClipToPaint();
  void flushGPUAccelerator();
  bool tryGPUText(std::string_view s, double x, double y);
  bool tryGPUGlyphMaskText(std::string_view s, double x, double y);
  bool shouldUseGlyphMask() const;
  // The face's size in device pixels along the user matrix's vertical axis.
  double glyphMaskDeviceSize() const;
  void drawStringCPU(std::string_view s, double x, double y);
  // The outlines filled as a path, then the strikes of fonts of only bitmaps resampled
  // under the total matrix.
  void drawStringAsOutlines(std::string_view s, double x, double y);
  // Runs draw with the clip CPU text is cut to (null without one); not at all when the
  // clip leaves no pixel of the pixmap.
  void withCPUTextClip(const std::function<void(const text::DrawClip*)>& draw);

  // The CPU half of drawPath: flush the accelerator (unless the caller knows there is
  // nothing to flush), then draw with op in cpuMode under the clip.
  base::Status drawOnCPU(CPUOp op, RasterizerMode cpuMode, const Path& devicePath,
                         bool flush = true);

  int64_t width_ = 0;   // logical size in user units
  int64_t height_ = 0;
  std::shared_ptr<Pixmap> pixmap_;  // device pixels
  // Whether the current draw was offered with the pixmap's record of clear pixels lent
  // (GPURenderTarget::Record).
  bool offeredWithRecord_ = false;
  std::shared_ptr<kiv::Renderer> renderer_;
  SoftwareRenderer* software_ = nullptr;  // renderer_ when it is one, cast once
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
  std::vector<Paint> paintStack_;  // paints saved by Push, beside stack_
  // NewSubPath was called: the next LineTo or CubicTo starts a subpath.
  bool newSubPath_ = false;
  PipelineMode pipelineMode_ = PipelineMode::Auto;
  RasterizerMode rasterizerMode_ = RasterizerMode::Auto;
  TextMode textMode_ = TextMode::Auto;
  std::unique_ptr<text::OutlineExtractor> outlineExtractor_;  // made on first outline text
  text::GlyphCache* glyphCache_ = nullptr;                   // the global outline cache
  // The coverage runs of outline text drawn before, made on first outline text.
  std::shared_ptr<detail::outlineTextMemo> outlineMemo_;
  bool closed_ = false;
  // What the accelerator took since this context's last flush, as CPU drawings, and the
  // accelerator that took it.
  std::vector<std::function<base::Status()>> gpuLog_;
  std::shared_ptr<GPUAccelerator> gpuLogOwner_;
  bool cpuOnly_ = false;  // while redrawing the log
  mutable acceleratorView accel_;
  // The registry's generation when accel_ was read.
  mutable uint64_t accelGeneration_ = 0;
  // The target whose state this context last set to the default on accel_.a (whose
  // per-target state then stays the default until this context changes it), or null.
  mutable const uint8_t* defaultStateTarget_ = nullptr;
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
