// Feeds arbitrary compositor bytes through the wire client: message decoding, the
// connection's routing and every object's dispatch. Shared by the fuzz target and the
// package test that replays saved inputs.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "orvane/internal/platform/wayland/display.h"
#include "orvane/internal/platform/wayland/input.h"
#include "orvane/internal/platform/wayland/registry.h"
#include "orvane/internal/platform/wayland/seat.h"
#include "orvane/internal/platform/wayland/shm.h"
#include "orvane/internal/platform/wayland/xdg.h"

namespace orvane::platform::wayland::fuzz {

inline void FuzzOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  auto d = Display::FromSocket(sv[0]);
  if (!d) {
    ::close(sv[1]);
    return;
  }
  Display& display = **d;
  // Objects get ids 2, 3, 4, ... in this order, so inputs can address each of them.
  (void)display.GetRegistry();                                              // 2
  auto comp = NewWlCompositor(display, display.AllocID());                  // 3
  auto surface = comp->CreateSurface();                                     // 4
  auto wm = NewXdgWmBase(display, display.AllocID());                       // 5
  std::shared_ptr<XdgSurface> xs;
  std::shared_ptr<XdgToplevel> top;
  if (surface) {
    if (auto s = wm->GetXdgSurface(*surface)) xs = *s;                      // 6
  }
  if (xs) {
    if (auto t = xs->GetToplevel()) top = *t;                               // 7
  }
  auto mgr = NewZxdgDecorationManager(display, display.AllocID());          // 8
  if (top) (void)mgr->GetToplevelDecoration(*top);                          // 9
  auto output = NewWlOutput(display, display.AllocID());                    // 10
  auto seat = NewWlSeat(display, display.AllocID(), 7);                     // 11
  auto keyboard = NewWlKeyboard(display, display.AllocID());                // 12
  auto pointer = std::make_shared<WlPointer>(display, display.AllocID());   // 13
  display.RegisterObject(pointer->ID(), pointer);
  auto touch = std::make_shared<WlTouch>(display, display.AllocID());       // 14
  display.RegisterObject(touch->ID(), touch);
  auto buffer = std::make_shared<WlBuffer>(display, display.AllocID());     // 15
  display.RegisterObject(buffer->ID(), buffer);
  Input input;
  pointer->SetEnterHandler([&](const PointerEnterEvent& e) { input.PointerEnter(e, true); });
  pointer->SetMotionHandler([&](const PointerMotionEvent& e) { input.PointerMotion(e); });
  pointer->SetButtonHandler([&](const PointerButtonEvent& e) { input.PointerButton(e); });
  pointer->SetAxisHandler([&](const PointerAxisEvent& e) { input.PointerAxis(e); });
  keyboard->SetKeyHandler([&](const KeyboardKeyEvent& e) { input.Key(e, true); });
  keyboard->SetModifiersHandler([&](const KeyboardModifiersEvent& e) { input.Modifiers(e); });
  touch->SetDownHandler([&](const TouchDownEvent& e) { input.TouchDown(e, true); });
  touch->SetUpHandler([&](const TouchUpEvent& e) { input.TouchUp(e); });
  touch->SetMotionHandler([&](const TouchMotionEvent& e) { input.TouchMotion(e); });
  touch->SetCancelHandler([&] { input.TouchCancel(); });

  // Write in slices so the socket never fills; dispatch after each, keep going on errors
  // that later bytes may follow (the connection reports, it does not crash).
  size_t off = 0;
  for (int rounds = 0; off < size && rounds < 1024; ++rounds) {
    size_t n = std::min<size_t>(size - off, 4096);
    ssize_t w = ::send(sv[1], data + off, n, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
    for (int i = 0; i < 64; ++i) {
      auto st = display.DispatchOne();
      if (!st || !display.HasPending()) break;
    }
  }
  ::close(sv[1]);
  for (int i = 0; i < 256; ++i) {
    if (!display.DispatchOne()) break;
  }
  (void)display.Close();
}

}  // namespace orvane::platform::wayland::fuzz
