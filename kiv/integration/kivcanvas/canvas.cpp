#include "kiv/integration/kivcanvas/canvas.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/numeric.h"
#include "kiv/accelerator.h"

namespace kiv::integration::kivcanvas {
namespace {

// Frame textures are values the host recognises by their held type; these are the two
// capabilities the canvas asks of one.
hessel::TextureUpdater* asUpdater(const Texture& t) {
  if (auto* u = std::any_cast<std::shared_ptr<hessel::TextureUpdater>>(&t)) return u->get();
  return nullptr;
}

void destroyTexture(Texture& t) {
  if (auto* d = std::any_cast<std::shared_ptr<textureDestroyer>>(&t); d != nullptr && *d) {
    (*d)->Destroy();
  }
  t.reset();
}

base::Error invalidDimensions(int64_t width, int64_t height) {
  return base::Errorf("{}: width={}, height={}", ErrInvalidDimensions, width, height);
}

// The accelerator adopted the host's device: at the host's teardown it closes, so that
// nothing of it outlives the device it was lent.
class acceleratorLease final : public Closer {
 public:
  explicit acceleratorLease(std::shared_ptr<GPUAccelerator> a) : accelerator_(std::move(a)) {}
  base::Status Close() override {
    if (accelerator_ != nullptr && Accelerator() == accelerator_) CloseAccelerator();
    accelerator_.reset();
    return {};
  }

 private:
  std::shared_ptr<GPUAccelerator> accelerator_;
};

// Gives the library and its accelerator the host's logger, when the host offers one.
void adoptHostLogger(const hessel::DeviceProvider& provider) {
  const auto* host = dynamic_cast<const hessel::LoggerProvider*>(&provider);
  if (host == nullptr) return;
  std::shared_ptr<base::Logger> logger = host->HostLogger();
  if (logger == nullptr) return;
  SetLogger(logger);
  if (auto* aware = dynamic_cast<LoggerAware*>(Accelerator().get())) aware->SetLogger(logger);
}

// The device scale at which a context of logical size lw x lh has exactly the window's
// pixels, when the provider tells them: the window's pixel size divided by the logical
// size (at a fractional scale the logical size is truncated, so the platform's scale
// alone would leave a pixel row or column uncovered, and the frame would be cut or
// stretched). Without a usable pixel size, or one the logical size was not taken from,
// `scale` stays.
double coveringScale(const hessel::DeviceProvider& provider, int64_t lw, int64_t lh, double scale) {
  const auto* window = dynamic_cast<const hessel::WindowProvider*>(&provider);
  if (window == nullptr) return scale;
  const auto [pw, ph] = window->Size();
  if (pw < 1 || ph < 1) return scale;
  auto logical = [scale](int64_t px) { return static_cast<int64_t>(static_cast<double>(px) / scale); };
  if (logical(pw) != lw || logical(ph) != lh) return scale;
  auto covers = [&](double s) {
    return static_cast<int64_t>(std::trunc(static_cast<double>(lw) * s)) == pw &&
           static_cast<int64_t>(std::trunc(static_cast<double>(lh) * s)) == ph;
  };
  for (double s : {static_cast<double>(pw) / static_cast<double>(lw),
                   static_cast<double>(ph) / static_cast<double>(lh)}) {
    // A quotient that rounded down truncates one pixel short: step up a few ulps.
    for (int step = 0; step < 4; ++step, s = std::nextafter(s, HUGE_VAL)) {
      if (covers(s)) return s;
    }
  }
  return scale;
}

// The provider's scale factor when it is a window provider; 1 otherwise, and for a value
// that is not positive or not a number.
double providerScale(const hessel::DeviceProvider* provider) {
  const auto* window = dynamic_cast<const hessel::WindowProvider*>(provider);
  if (window == nullptr) return 1;
  const double s = window->ScaleFactor();
  return s > 0 && std::isfinite(s) ? s : 1;  // NaN fails the comparison too
}

// How the canvas's frames reach the window, and why, once at creation.
void logRoute(const base::Logger& log, const base::Status& lent) {
  std::string route = "cpu";
  std::string reason;
  if (Accelerator() == nullptr) {
    reason = "no GPU accelerator is registered (link the kiv_gpu target)";
  } else if (!lent) {
    reason = fmt::format("the accelerator refused the host's device: {}", lent.error());
  } else if (AcceleratorCanRenderDirect()) {
    route = "gpu";
    reason = "the accelerator draws into the window's surface";
  } else {
    route = "gpu-to-pixmap";
    reason = "the accelerator cannot draw into the window's surface; frames are uploaded";
  }
  log.Info("canvas drawing route", {{"route", route}, {"reason", reason}});
}

}  // namespace

base::Result<std::shared_ptr<Canvas>> New(std::shared_ptr<hessel::DeviceProvider> provider,
                                          int64_t width, int64_t height) {
  const double scale = providerScale(provider.get());
  auto c = NewWithScale(std::move(provider), width, height, scale);
  if (c) (*c)->followsHost_ = true;
  return c;
}

base::Result<std::shared_ptr<Canvas>> NewWithScale(
    std::shared_ptr<hessel::DeviceProvider> provider, int64_t width, int64_t height,
    double scale) {
  if (provider == nullptr) return std::unexpected(ErrNilProvider);
  if (width < 1 || height < 1) return std::unexpected(invalidDimensions(width, height));
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  const double hostScale = scale;

  adoptHostLogger(*provider);
  scale = coveringScale(*provider, width, height, scale);
  const std::shared_ptr<base::Logger> log = Logger();
  log->Info("canvas created",
            {{"logical_w", width},
             {"logical_h", height},
             {"scale", scale},
             {"physical_w", base::SaturatingCast<int64_t>(std::trunc(static_cast<double>(width) * scale))},
             {"physical_h", base::SaturatingCast<int64_t>(std::trunc(static_cast<double>(height) * scale))}});

  const base::Status lent = SetAcceleratorDeviceProvider(provider);
  if (!lent) log->Warn("the accelerator refused the host's device", {{"err", lent.error()}});
  logRoute(*log, lent);

  std::shared_ptr<Canvas> c(new Canvas());
  c->ctx_ = scale == 1 ? NewContext(width, height) : NewContext(width, height, WithDeviceScale(scale));
  c->provider_ = std::move(provider);
  c->width_ = width;
  c->height_ = height;
  c->hostScale_ = hostScale;
  c->dirty_ = true;
  if (auto* tracker = dynamic_cast<resourceTracker*>(c->provider_.get())) {
    if (std::shared_ptr<GPUAccelerator> a = Accelerator()) {
      c->deviceLease_ = std::make_shared<acceleratorLease>(std::move(a));
      tracker->TrackResource(c->deviceLease_);
    }
    tracker->TrackResource(c);
    c->tracked_ = true;
  }
  return c;
}

Canvas::~Canvas() = default;

base::Status Canvas::Draw(const std::function<void(Context&)>& draw) {
  if (closed_) return std::unexpected(ErrCanvasClosed);
  BeginAcceleratorFrame();
  if (!framePainted_) {
    ctx_->Clear();
    framePainted_ = true;
  }
  draw(*ctx_);
  dirty_ = true;
  return {};
}

base::Status Canvas::Resize(int64_t width, int64_t height) {
  if (closed_) return std::unexpected(ErrCanvasClosed);
  if (width < 1 || height < 1) return std::unexpected(invalidDimensions(width, height));
  // The host's scale may have changed since the last resize (a new Xft.dpi on X11).
  if (followsHost_) hostScale_ = providerScale(provider_.get());
  // The window's pixels may change while the logical size stays (at a scale of 2, a
  // 1001 pixel wide window is 500 units wide, as is a 1000 pixel one).
  const double scale = coveringScale(*provider_, width, height, hostScale_);
  if (width == width_ && height == height_ && scale == ctx_->DeviceScale()) return {};
  if (scale != ctx_->DeviceScale()) {
    if (auto st = ctx_->SetDeviceScale(scale); !st) {
      return std::unexpected(base::Errorf("kivcanvas: context rescale failed: {}", st.error()));
    }
  }
  if (auto st = ctx_->Resize(width, height); !st) {
    return std::unexpected(base::Errorf("kivcanvas: context resize failed: {}", st.error()));
  }
  width_ = width;
  height_ = height;
  dirty_ = true;
  sizeChanged_ = true;
  Logger()->Info("canvas resized", {{"logical_w", width},
                                    {"logical_h", height},
                                    {"scale", scale},
                                    {"physical_w", ctx_->PixelWidth()},
                                    {"physical_h", ctx_->PixelHeight()}});
  return {};
}

base::Result<Texture> Canvas::Flush() {
  if (closed_) return std::unexpected(ErrCanvasClosed);
  if (sizeChanged_) {
    // The texture of the old size waits one more replacement: the host may still be
    // drawing with it.
    if (texture_.has_value()) {
      destroyTexture(oldTexture_);
      oldTexture_ = std::move(texture_);
      texture_.reset();
    }
    sizeChanged_ = false;
  }
  if (!dirty_ && texture_.has_value()) return texture_;

  if (auto st = ctx_->FlushGPU(); !st) Logger()->Warn("FlushGPU error", {{"err", st.error()}});

  const std::shared_ptr<Pixmap> pixmap = ctx_->ResizeTarget();
  if (texture_.has_value()) {
    if (hessel::TextureUpdater* u = asUpdater(texture_)) {
      if (auto st = u->UpdateData(pixmap->Data()); !st) {
        return std::unexpected(base::Errorf("kivcanvas: texture update failed: {}", st.error()));
      }
    }
    dirty_ = false;
    framePainted_ = false;
    return texture_;
  }
  auto record = std::make_shared<pendingTexture>();
  record->Width = ctx_->PixelWidth();
  record->Height = ctx_->PixelHeight();
  record->Pixels = pixmap->Data();
  record->Owner = pixmap;
  texture_ = std::move(record);
  dirty_ = false;
  framePainted_ = false;
  return texture_;
}

base::Status Canvas::RenderDirect(std::any view, uint32_t width, uint32_t height) {
  if (closed_) return std::unexpected(ErrCanvasClosed);
  if (!view.has_value() || !dirty_) return {};
  const std::shared_ptr<base::Logger> log = Logger();
  if (log->Enabled(base::LogLevel::kDebug)) {
    log->Debug("kivcanvas.RenderDirect",
               {{"width", width}, {"height", height}, {"hasSurfaceView", true}});
  }
  SetAcceleratorSurfaceTarget(std::move(view), width, height);
  // Only a frame that reached the view is clean: after a failure the fallback Flush must
  // still draw this frame rather than hand over the previous one.
  if (auto st = ctx_->FlushGPU(); !st) return st;
  dirty_ = false;
  framePainted_ = false;
  return {};
}

base::Status Canvas::Render(RenderTarget& target) {
  if (closed_) return std::unexpected(ErrCanvasClosed);
  if (!dirty_) return {};
  if (std::any view = target.SurfaceView(); view.has_value() && AcceleratorCanRenderDirect()) {
    const auto [w, h] = target.SurfaceSize();
    if (RenderDirect(std::move(view), w, h)) return {};
  }
  base::Result<Texture> texture = Flush();
  if (!texture) return std::unexpected(texture.error());
  return target.PresentTexture(std::move(*texture));
}

base::Status Canvas::Close() {
  if (closed_) return {};
  closed_ = true;
  if (tracked_) {
    if (auto* tracker = dynamic_cast<resourceTracker*>(provider_.get())) {
      tracker->UntrackResource(shared_from_this());
    }
    tracked_ = false;
  }
  SetAcceleratorSurfaceTarget(std::any(), 0, 0);
  destroyTexture(oldTexture_);
  destroyTexture(texture_);
  (void)ctx_->Close();
  ctx_.reset();
  provider_.reset();
  return {};
}

}  // namespace kiv::integration::kivcanvas
