/*
 * Forwards a library's requests to the renderer, the resource tracker and the app, testing each
 * pointer before use and falling back to an empty handle, a default value or no action. The
 * renderer is asked again on each call, so nothing is cached here.
 */
#include "orvane/hessel_adapter.h"

#include "orvane/app.h"
#include "orvane/log.h"

namespace orvane {

// Each call makes a new adapter, which shares ownership of the renderer but only borrows the
// tracker and the app.
std::shared_ptr<hessel::DeviceProvider> App::HesselProvider() {
  if (renderer_ == nullptr) return nullptr;
  return std::make_shared<hesselAdapter>(renderer_, tracker(), this);
}

hessel::Adapter hesselAdapter::Adapter() const {
  if (renderer_ == nullptr || renderer_->Adapter() == nullptr) return {};
  return renderer_->Adapter();
}

hessel::Device hesselAdapter::Device() const {
  if (renderer_ == nullptr || renderer_->Device() == nullptr) return {};
  return renderer_->Device();
}

hessel::Queue hesselAdapter::Queue() const {
  if (renderer_ == nullptr || renderer_->Device() == nullptr ||
      renderer_->Device()->Queue() == nullptr) {
    return {};
  }
  return renderer_->Device()->Queue();
}

proxel::TextureFormat hesselAdapter::SurfaceFormat() const {
  return renderer_ != nullptr ? renderer_->Format() : proxel::TextureFormat::BGRA8Unorm;
}

void hesselAdapter::RequestRedraw() {
  if (app_ != nullptr) app_->RequestRedraw();
}

double hesselAdapter::ScaleFactor() const {
  if (app_ == nullptr || app_->platform() == nullptr) return 1;
  return app_->platform()->ContentScale();
}

std::pair<int64_t, int64_t> hesselAdapter::Size() const {
  if (renderer_ == nullptr) return {0, 0};
  const auto [w, h] = renderer_->Size();
  return {w, h};
}

void hesselAdapter::TrackResource(std::shared_ptr<hessel::Closer> closer) {
  if (tracker_ != nullptr) tracker_->Track(MakeCloser(closer), "");
}

// Removal relies on MakeCloser giving, for the same closer, a value that the tracker matches to
// the one stored by TrackResource.
void hesselAdapter::UntrackResource(const std::shared_ptr<hessel::Closer>& closer) {
  if (tracker_ != nullptr) tracker_->Untrack(MakeCloser(closer));
}

std::shared_ptr<base::Logger> hesselAdapter::HostLogger() const { return slogger(); }

}  // namespace orvane
