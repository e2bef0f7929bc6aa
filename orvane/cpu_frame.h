// Bringing a library's CPU frame record onto the window: the record is uploaded into a
// framework texture (RGBA8Unorm, premultiplied) that the record keeps, so the texture
// lives while the size holds and a size change, which gives a new record, gives a new
// texture; the old texture is freed through the renderer's deferred destroys once the
// record goes. Context::PresentTexture then draws it over the surface with the textured
// quad, which on the software backend fills the framebuffer that the window is blitted
// from.
#pragma once

#include <memory>

#include "base/error.h"
#include "hessel/hessel.h"
#include "orvane/renderer.h"

namespace orvane {

// The framework texture holding record's pixels, made on first use and updated on later
// ones.
base::Result<std::shared_ptr<Texture>> uploadCPUFrame(Renderer& renderer, hessel::CPUFrame& record);

}  // namespace orvane
