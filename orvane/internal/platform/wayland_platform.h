// The window platform for a Wayland compositor.
#pragma once

#include <chrono>
#include <memory>

#include "orvane/internal/platform/platform.h"

namespace orvane::platform {

// A platform over two connections to the compositor: the system's own wire client, and
// the client library's, whose display and surface go to the GPU surface. Not initialised.
std::unique_ptr<Platform> NewWaylandPlatform(std::chrono::steady_clock::time_point start);

}  // namespace orvane::platform
