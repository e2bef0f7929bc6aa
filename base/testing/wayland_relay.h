// A relay between Wayland clients and a real compositor, for events the compositor has no
// way to be asked for: it passes every byte and descriptor through unchanged, follows the
// clients' requests far enough to know their xdg_toplevel objects, and can add an
// xdg_toplevel.close to the compositor's stream, between two of its messages, exactly as
// a compositor sends one.
//
//   auto relay = base::testing::WaylandRelay::Start(weston.SocketPath(), weston.RuntimeDir() + "/wayland-relay");
//   // run the client with WAYLAND_DISPLAY=wayland-relay, then:
//   auto closed = (*relay)->SendToplevelClose();  // how many toplevels were sent a close
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace base::testing {

class WaylandRelay {
 public:
  // Listens on listenPath and connects each client that comes to upstreamPath.
  static base::Result<std::unique_ptr<WaylandRelay>> Start(const std::string& upstreamPath,
                                                          const std::string& listenPath);
  ~WaylandRelay();
  WaylandRelay(const WaylandRelay&) = delete;
  WaylandRelay& operator=(const WaylandRelay&) = delete;

  // Sends xdg_toplevel.close for every toplevel a client has made and not destroyed;
  // returns how many, once they are on their way.
  base::Result<int> SendToplevelClose();

  struct State;

 private:
  WaylandRelay() = default;
  std::shared_ptr<State> state_;
};

}  // namespace base::testing
