// The drawing context's private state, reached by its tests.
#pragma once

#include <memory>

#include "kiv/context.h"
#include "kiv/internal/clip/clip.h"

namespace kiv {

// Lends tests direct access to a Context's private members through static functions, so it holds
// no state of its own. References returned here alias the live context and must not outlive it.
class ContextTestPeer {
 public:
  static const Path& path(Context& dc) { return dc.path_; }
  static const Path& deviceSpacePath(Context& dc) { return dc.deviceSpacePath(); }
  static const Matrix& deviceMatrix(Context& dc) { return dc.deviceMatrix_; }
  // Assigns the user matrix alone; deviceMatrix_ and deviceScale_ stay as they were.
  static void setMatrix(Context& dc, const Matrix& m) { dc.matrix_ = m; }
  static Paint& paint(Context& dc) { return dc.paint_; }
  static double deviceScale(Context& dc) { return dc.deviceScale_; }
  // Any mode but Auto also keeps outline text out of the memo.
  static void setRasterizerMode(Context& dc, RasterizerMode m) { dc.rasterizerMode_ = m; }
  static void setPipelineMode(Context& dc, PipelineMode m) { dc.pipelineMode_ = m; }
  static void setTextMode(Context& dc, TextMode m) { dc.textMode_ = m; }
  static std::shared_ptr<Renderer> renderer(Context& dc) { return dc.renderer_; }
  // The context's clip stack, made over the whole pixmap on first use.
  static clip::ClipStack& clipStack(Context& dc) {
    // Creating the stack changes the context: hasClipStack is true afterwards, so query that
    // first.
    if (!dc.clipStack_) dc.clipStack_ = dc.newClipStack();
    return *dc.clipStack_;
  }
  static bool hasClipStack(Context& dc) { return dc.clipStack_ != nullptr; }
  static detail::OutlineTextMemoStats outlineMemoStats(Context& dc) {
    // A null memo, as before any outline text is drawn, yields default stats.
    return detail::outlineTextMemoStats(dc.outlineMemo_.get());
  }
};

}  // namespace kiv
