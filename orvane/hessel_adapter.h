// The framework's device provider for libraries: the renderer's adapter and device, the
// platform's scale factor and the framework's resource tracker, behind the hessel
// interfaces (the tracker and the framework logger among them). App::HesselProvider hands one out.
#pragma once

#include <memory>
#include <utility>

#include "hessel/hessel.h"
#include "orvane/renderer.h"
#include "orvane/tracker.h"

namespace orvane {

class App;

class hesselAdapter final : public hessel::DeviceProvider,
                            public hessel::WindowProvider,
                            public hessel::ResourceTracker,
                            public hessel::LoggerProvider {
 public:
  // Any of the three may be null; the app and the tracker must outlive the adapter's use.
  hesselAdapter(std::shared_ptr<Renderer> renderer, orvane::resourceTracker* tracker, App* app)
      : renderer_(std::move(renderer)), tracker_(tracker), app_(app) {}

  // The renderer's std::shared_ptr<strova::Adapter>; empty without one.
  hessel::Adapter Adapter() const override;
  // The renderer's std::shared_ptr<strova::Device>; empty without one.
  hessel::Device Device() const override;
  // The device's std::shared_ptr<strova::Queue>; empty without one.
  hessel::Queue Queue() const override;
  proxel::TextureFormat SurfaceFormat() const override;

  void RequestRedraw() override;
  // The platform's content scale (window pixels per logical unit), else 1.
  double ScaleFactor() const override;
  std::pair<int64_t, int64_t> Size() const override;

  void TrackResource(std::shared_ptr<hessel::Closer> closer) override;
  void UntrackResource(const std::shared_ptr<hessel::Closer>& closer) override;

  // The framework logger (silent without ORVANE_LOG).
  std::shared_ptr<base::Logger> HostLogger() const override;

 private:
  std::shared_ptr<Renderer> renderer_;
  orvane::resourceTracker* tracker_;
  App* app_;
};

}  // namespace orvane
