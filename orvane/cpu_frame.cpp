#include "orvane/cpu_frame.h"

#include <fmt/format.h>

namespace orvane {
namespace {

using kiv::integration::kivcanvas::pendingTexture;

// Kept in the record's host slot. The record goes on the render thread (the canvas
// replaces or closes it there), while the GPU may still read the texture, so the texture
// is destroyed at the start of a later frame.
struct cpuFrameUpload {
  std::shared_ptr<Texture> texture;
  std::weak_ptr<Renderer> renderer;

  cpuFrameUpload() = default;
  cpuFrameUpload(const cpuFrameUpload&) = delete;
  cpuFrameUpload& operator=(const cpuFrameUpload&) = delete;
  ~cpuFrameUpload() {
    if (texture == nullptr) return;
    if (std::shared_ptr<Renderer> r = renderer.lock()) {
      r->DeferDestroy([t = std::move(texture)] { t->Destroy(); });
    }
  }
};

}  // namespace

base::Result<std::shared_ptr<Texture>> uploadCPUFrame(Renderer& renderer, pendingTexture& record) {
  if (record.pixmap == nullptr || record.width < 1 || record.height < 1 ||
      record.data().size() != static_cast<size_t>(record.width) * static_cast<size_t>(record.height) * 4) {
    return std::unexpected(base::Errorf("orvane: CPU frame of {}x{} holds {} bytes", record.width,
                                        record.height,
                                        record.pixmap != nullptr ? record.data().size() : 0));
  }
  auto* held = std::any_cast<std::shared_ptr<cpuFrameUpload>>(&record.host);
  if (held != nullptr && (*held)->texture != nullptr &&
      (*held)->texture->Width() == record.width && (*held)->texture->Height() == record.height) {
    if (auto st = (*held)->texture->UpdateData(record.data()); !st) return std::unexpected(st.error());
    return (*held)->texture;
  }
  auto texture = Texture::NewFromRGBA(renderer.shared_from_this(), record.width, record.height,
                                      record.data(), true);
  if (!texture) return std::unexpected(texture.error());
  auto upload = std::make_shared<cpuFrameUpload>();
  upload->texture = *texture;
  upload->renderer = renderer.weak_from_this();
  record.host = std::move(upload);  // frees a texture of another size, deferred
  return *texture;
}

std::optional<base::Status> presentCPUFrame(Context& ctx, const std::any& value) {
  auto* record = std::any_cast<std::shared_ptr<pendingTexture>>(&value);
  if (record == nullptr || *record == nullptr) return std::nullopt;
  if (ctx.renderer() == nullptr) return base::Status();
  auto texture = uploadCPUFrame(*ctx.renderer(), **record);
  if (!texture) return base::Status(std::unexpected(texture.error()));
  return ctx.PresentTexture(std::any(*texture));
}

base::Status CanvasRenderTarget::PresentTexture(std::any texture) {
  if (std::optional<base::Status> st = presentCPUFrame(*ctx_, texture)) return *st;
  return ctx_->PresentTexture(texture);
}

std::any CanvasRenderTarget::SurfaceView() const { return ContextRenderTarget(ctx_).SurfaceView(); }

}  // namespace orvane
