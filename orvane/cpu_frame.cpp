#include "orvane/cpu_frame.h"

#include <fmt/format.h>

namespace orvane {
namespace {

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

base::Result<std::shared_ptr<Texture>> uploadCPUFrame(Renderer& renderer, hessel::CPUFrame& record) {
  if (record.Width < 1 || record.Height < 1 ||
      record.Pixels.size() != static_cast<size_t>(record.Width) * static_cast<size_t>(record.Height) * 4) {
    return std::unexpected(base::Errorf("orvane: CPU frame of {}x{} holds {} bytes", record.Width,
                                        record.Height, record.Pixels.size()));
  }
  auto* held = std::any_cast<std::shared_ptr<cpuFrameUpload>>(&record.Host);
  if (held != nullptr && (*held)->texture != nullptr &&
      (*held)->texture->Width() == record.Width && (*held)->texture->Height() == record.Height) {
    if (auto st = (*held)->texture->UpdateData(record.Pixels); !st) return std::unexpected(st.error());
    return (*held)->texture;
  }
  auto texture = Texture::NewFromRGBA(renderer.shared_from_this(), record.Width, record.Height,
                                      record.Pixels, true);
  if (!texture) return std::unexpected(texture.error());
  auto upload = std::make_shared<cpuFrameUpload>();
  upload->texture = *texture;
  upload->renderer = renderer.weak_from_this();
  record.Host = std::move(upload);  // frees a texture of another size, deferred
  return *texture;
}

}  // namespace orvane
