/*
 * Turns seat, pointer, keyboard and touch events into stored state and callbacks, and sends the
 * requests that create and release the input devices. A seat has to receive its capabilities event
 * first; after that its getters allocate an ID, send the request and register a device object
 * under that ID. Each dispatch decodes the arguments before it changes anything, updates state
 * under the object's mutex, and runs a handler only after the mutex is released. A handler may
 * therefore call back into the same object and will see the new state. Opcodes that are not
 * handled are accepted without an error.
 */
#include "orvane/internal/platform/wayland/seat.h"

#include <unistd.h>

#include <array>

#include "orvane/internal/platform/wayland/registry.h"
#include "orvane/internal/platform/wayland/xdg.h"

namespace orvane::platform::wayland {
namespace {

// Decodes N 32-bit arguments in order; a failure names the event and the argument.
template <size_t N>
base::Result<std::array<uint32_t, N>> Words(Decoder& d, std::string_view event,
                                            const std::array<std::string_view, N>& names) {
  std::array<uint32_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    auto v = d.Uint32();
    // Stops at the first bad argument and returns none of the words already read. Callers return
    // on this error before they touch their state, so a truncated event changes nothing.
    if (!v) return base::Errorf("wayland: {}: failed to decode {}: {}", event, names[i], v.error());
    out[i] = *v;
  }
  return out;
}

// Wayland's fixed type is signed 24.8, so the word has to become signed first: 0x00000180 stands
// for 1.5 and 0xFFFFFF80 for -0.5.
double FixedOf(uint32_t word) { return Fixed{static_cast<int32_t>(word)}.Float(); }
// Same bits read as two's complement: 0xFFFFFFFF becomes -1.
int32_t Signed(uint32_t word) { return static_cast<int32_t>(word); }

// Copies a callback under the object's lock, then calls it with none held.
template <class F, class... Args>
void Call(std::mutex& mu, const F& slot, Args&&... args) {
  // The slot comes in by reference so that it is first read under the lock; a by-value parameter
  // would be copied before the lock is taken. The mutex is not recursive, so callers must have
  // closed their own locked block before calling.
  F cb;
  {
    std::lock_guard lock(mu);
    cb = slot;
  }
  // Without a handler the copy is empty, and calling an empty std::function would throw. Because
  // cb is a copy, a handler may replace itself while it runs.
  if (cb) cb(std::forward<Args>(args)...);
}

}  // namespace

std::shared_ptr<WlSeat> NewWlSeat(Display& display, ObjectID id, uint32_t version) {
  auto s = std::make_shared<WlSeat>(display, id, version);
  // Registration needs a shared_ptr to the finished object, so it is done here and not in the
  // constructor.
  display.RegisterObject(id, s);
  return s;
}

uint32_t WlSeat::Capabilities() {
  std::lock_guard lock(mu_);
  return capabilities_;
}

std::string WlSeat::Name() {
  std::lock_guard lock(mu_);
  return name_;
}

// Only stores the handler. Capabilities that arrived earlier are not replayed, so a late caller
// should also read Capabilities().
void WlSeat::SetCapabilitiesHandler(std::function<void(uint32_t)> h) {
  std::lock_guard lock(mu_);
  onCapabilities_ = std::move(h);
}

base::Result<std::shared_ptr<WlPointer>> WlSeat::GetPointer() {
  // capabilities_ is 0 until the first capabilities event, so a call before that event fails here
  // too.
  if (!HasPointer()) return base::Errorf("wayland: seat {} does not have pointer capability", id_);
  ObjectID id = display_.AllocID();
  // The client picks the ID and sends it as the request's new_id argument. The object is
  // registered only if the send succeeded, so a failure leaves no handler behind.
  if (auto st = SendWords(display_, id_, seatGetPointer, {id}); !st) return std::unexpected(st.error());
  auto p = std::make_shared<WlPointer>(display_, id);
  display_.RegisterObject(id, p);
  return p;
}

base::Result<std::shared_ptr<WlKeyboard>> WlSeat::GetKeyboard() {
  if (!HasKeyboard()) return base::Errorf("wayland: seat {} does not have keyboard capability", id_);
  ObjectID id = display_.AllocID();
  if (auto st = SendWords(display_, id_, seatGetKeyboard, {id}); !st) return std::unexpected(st.error());
  // NewWlKeyboard does the registration, so unlike GetPointer and GetTouch there is no
  // RegisterObject call here.
  return NewWlKeyboard(display_, id);
}

base::Result<std::shared_ptr<WlTouch>> WlSeat::GetTouch() {
  if (!HasTouch()) return base::Errorf("wayland: seat {} does not have touch capability", id_);
  ObjectID id = display_.AllocID();
  if (auto st = SendWords(display_, id_, seatGetTouch, {id}); !st) return std::unexpected(st.error());
  auto t = std::make_shared<WlTouch>(display_, id);
  display_.RegisterObject(id, t);
  return t;
}

base::Status WlSeat::dispatch(Message& msg) {
  Decoder d(msg.Args);
  // Opcode 0 is capabilities and 1 is name. The new mask replaces the old one: going from 3 to 1
  // means the keyboard is gone, but a WlKeyboard already handed out is not touched.
  if (msg.Opcode == 0) {
    auto caps = d.Uint32();
    if (!caps) return base::Errorf("wayland: wl_seat.capabilities: failed to decode: {}", caps.error());
    std::function<void(uint32_t)> cb;
    {
      std::lock_guard lock(mu_);
      capabilities_ = *caps;
      // Copied under the same lock that stores the mask, then called after the lock is released.
      cb = onCapabilities_;
    }
    if (cb) cb(*caps);
  } else if (msg.Opcode == 1) {
    auto name = d.String();
    if (!name) return base::Errorf("wayland: wl_seat.name: failed to decode: {}", name.error());
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard lock(mu_);
      name_ = *name;
      cb = onName_;
    }
    if (cb) cb(*name);
  }
  return {};
}

base::Status WlPointer::Release() {
  auto st = SendWords(display_, id_, pointerRelease);
  // Done even when the send failed; the caller still gets the send's status.
  display_.MarkDestroyed(id_);
  return st;
}

// Returns 0, the null object ID, while the pointer is over none of this client's surfaces.
ObjectID WlPointer::EnteredSurface() {
  std::lock_guard lock(mu_);
  return enteredSurface_;
}

void WlPointer::SetEnterHandler(std::function<void(const PointerEnterEvent&)> h) {
  std::lock_guard lock(mu_);
  onEnter_ = std::move(h);
}
void WlPointer::SetLeaveHandler(std::function<void(const PointerLeaveEvent&)> h) {
  std::lock_guard lock(mu_);
  onLeave_ = std::move(h);
}
void WlPointer::SetMotionHandler(std::function<void(const PointerMotionEvent&)> h) {
  std::lock_guard lock(mu_);
  onMotion_ = std::move(h);
}
void WlPointer::SetButtonHandler(std::function<void(const PointerButtonEvent&)> h) {
  std::lock_guard lock(mu_);
  onButton_ = std::move(h);
}
void WlPointer::SetAxisHandler(std::function<void(const PointerAxisEvent&)> h) {
  std::lock_guard lock(mu_);
  onAxis_ = std::move(h);
}

base::Status WlPointer::dispatch(Message& msg) {
  Decoder d(msg.Args);
  switch (msg.Opcode) {
    case 0: {
      auto w = Words<4>(d, "wl_pointer.enter", {"serial", "surface", "surface_x", "surface_y"});
      if (!w) return std::unexpected(w.error());
      PointerEnterEvent e{(*w)[0], (*w)[1], FixedOf((*w)[2]), FixedOf((*w)[3])};
      {
        // State is stored before the callback, so an enter handler that calls EnteredSurface()
        // gets the new surface.
        std::lock_guard lock(mu_);
        enteredSurface_ = e.Surface;
        surfaceX_ = e.SurfaceX;
        surfaceY_ = e.SurfaceY;
        lastSerial_ = e.Serial;
      }
      Call(mu_, onEnter_, e);
      return {};
    }
    case 1: {
      auto w = Words<2>(d, "wl_pointer.leave", {"serial", "surface"});
      if (!w) return std::unexpected(w.error());
      PointerLeaveEvent e{(*w)[0], (*w)[1]};
      {
        std::lock_guard lock(mu_);
        // By the time the leave handler runs EnteredSurface() returns 0; the surface that was left
        // is in the event. The last position is kept.
        enteredSurface_ = 0;
        lastSerial_ = e.Serial;
      }
      Call(mu_, onLeave_, e);
      return {};
    }
    case 2: {
      auto w = Words<3>(d, "wl_pointer.motion", {"time", "surface_x", "surface_y"});
      if (!w) return std::unexpected(w.error());
      PointerMotionEvent e{(*w)[0], FixedOf((*w)[1]), FixedOf((*w)[2])};
      {
        // A motion event carries no serial, so lastSerial_ stays at the last enter, leave or
        // button.
        std::lock_guard lock(mu_);
        surfaceX_ = e.SurfaceX;
        surfaceY_ = e.SurfaceY;
      }
      Call(mu_, onMotion_, e);
      return {};
    }
    case 3: {
      auto w = Words<4>(d, "wl_pointer.button", {"serial", "time", "button", "state"});
      if (!w) return std::unexpected(w.error());
      PointerButtonEvent e{(*w)[0], (*w)[1], (*w)[2], (*w)[3]};
      {
        std::lock_guard lock(mu_);
        lastSerial_ = e.Serial;
      }
      Call(mu_, onButton_, e);
      return {};
    }
    case 4: {
      auto w = Words<3>(d, "wl_pointer.axis", {"time", "axis", "value"});
      if (!w) return std::unexpected(w.error());
      // Scrolling leaves no state behind; the event goes straight to the handler.
      Call(mu_, onAxis_, PointerAxisEvent{(*w)[0], (*w)[1], FixedOf((*w)[2])});
      return {};
    }
    // Decoded only so that a malformed event is reported; the value is then dropped. The same goes
    // for axis_stop and axis_discrete below.
    case 6: {
      auto v = d.Uint32();
      if (!v) return base::Errorf("wayland: wl_pointer.axis_source: failed to decode: {}", v.error());
      return {};
    }
    case 7: {
      auto w = Words<2>(d, "wl_pointer.axis_stop", {"time", "axis"});
      if (!w) return std::unexpected(w.error());
      return {};
    }
    case 8: {
      auto w = Words<2>(d, "wl_pointer.axis_discrete", {"axis", "discrete"});
      if (!w) return std::unexpected(w.error());
      return {};
    }
    default:  // frame and later events
      return {};
  }
}

std::shared_ptr<WlKeyboard> NewWlKeyboard(Display& display, ObjectID id) {
  auto k = std::make_shared<WlKeyboard>(display, id);
  display.RegisterObject(id, k);
  return k;
}

WlKeyboard::~WlKeyboard() {
  // Release sets the field to -1, so a descriptor it closed is not closed again here.
  if (keymapFD_ >= 0) ::close(keymapFD_);
}

base::Status WlKeyboard::Release() {
  auto st = SendWords(display_, id_, keyboardRelease);
  display_.MarkDestroyed(id_);
  std::lock_guard lock(mu_);
  if (keymapFD_ >= 0) ::close(keymapFD_);
  // Marks the descriptor as gone. Without this the destructor or a second Release would close a
  // number that may by then belong to another file.
  keymapFD_ = -1;
  return st;
}

ObjectID WlKeyboard::FocusedSurface() {
  std::lock_guard lock(mu_);
  return focusedSurface_;
}

// Returns -1 when there is no keymap. The keyboard keeps ownership: the next keymap event, Release
// or the destructor closes the descriptor, so a caller that needs it longer must duplicate it.
int WlKeyboard::KeymapFD() {
  std::lock_guard lock(mu_);
  return keymapFD_;
}

int32_t WlKeyboard::RepeatRate() {
  std::lock_guard lock(mu_);
  return repeatRate_;
}

int32_t WlKeyboard::RepeatDelay() {
  std::lock_guard lock(mu_);
  return repeatDelay_;
}

void WlKeyboard::SetKeyHandler(std::function<void(const KeyboardKeyEvent&)> h) {
  std::lock_guard lock(mu_);
  onKey_ = std::move(h);
}

void WlKeyboard::SetModifiersHandler(std::function<void(const KeyboardModifiersEvent&)> h) {
  std::lock_guard lock(mu_);
  onModifiers_ = std::move(h);
}

void WlKeyboard::SetLeaveHandler(std::function<void(const KeyboardLeaveEvent&)> h) {
  std::lock_guard lock(mu_);
  onLeave_ = std::move(h);
}

base::Status WlKeyboard::dispatch(Message& msg) {
  // Descriptors travel beside the message bytes, so the decoder also needs the FD list. The
  // pointer and touch events carry none.
  Decoder d(msg.Args, &msg.FDs);
  switch (msg.Opcode) {
    case 0: {
      auto format = d.Uint32();
      if (!format) return base::Errorf("wayland: wl_keyboard.keymap: failed to decode format: {}", format.error());
      // From here on this method owns the descriptor and has to close it on any error before it is
      // stored.
      auto fd = d.FD();
      if (!fd) return base::Errorf("wayland: wl_keyboard.keymap: failed to get fd: {}", fd.error());
      auto size = d.Uint32();
      if (!size) {
        ::close(*fd);
        return base::Errorf("wayland: wl_keyboard.keymap: failed to decode size: {}", size.error());
      }
      std::lock_guard lock(mu_);
      // The keymap is never read; keep only the latest descriptor.
      if (keymapFD_ >= 0) ::close(keymapFD_);
      keymapFD_ = *fd;
      keymapSize_ = *size;
      return {};
    }
    case 1: {
      auto w = Words<2>(d, "wl_keyboard.enter", {"serial", "surface"});
      if (!w) return std::unexpected(w.error());
      // The array of keys already held down is decoded as a check and then dropped. Enter has no
      // callback, so focus is learned from FocusedSurface().
      auto keys = d.Array();
      if (!keys) return base::Errorf("wayland: wl_keyboard.enter: failed to decode keys: {}", keys.error());
      std::lock_guard lock(mu_);
      lastSerial_ = (*w)[0];
      focusedSurface_ = (*w)[1];
      return {};
    }
    case 2: {
      auto w = Words<2>(d, "wl_keyboard.leave", {"serial", "surface"});
      if (!w) return std::unexpected(w.error());
      KeyboardLeaveEvent e{(*w)[0], 0};
      {
        std::lock_guard lock(mu_);
        lastSerial_ = (*w)[0];
        // Read before the reset: with focus on surface 12 the handler gets 12 while
        // FocusedSurface() already returns 0. A leave without an earlier enter reports 0.
        e.Surface = focusedSurface_;
        focusedSurface_ = 0;
      }
      Call(mu_, onLeave_, e);
      return {};
    }
    case 3: {
      auto w = Words<4>(d, "wl_keyboard.key", {"serial", "time", "key", "state"});
      if (!w) return std::unexpected(w.error());
      {
        std::lock_guard lock(mu_);
        lastSerial_ = (*w)[0];
      }
      // Key is passed on as the raw evdev code. XKB keycodes are 8 higher, so 30 has to be looked
      // up as 38 in the keymap.
      Call(mu_, onKey_, KeyboardKeyEvent{(*w)[0], (*w)[1], (*w)[2], (*w)[3]});
      return {};
    }
    case 4: {
      auto w = Words<5>(d, "wl_keyboard.modifiers", {"serial", "mods_depressed", "mods_latched", "mods_locked", "group"});
      if (!w) return std::unexpected(w.error());
      {
        std::lock_guard lock(mu_);
        lastSerial_ = (*w)[0];
      }
      // The masks and the group are forwarded unchanged and not kept, so a consumer has to
      // remember the latest event itself.
      Call(mu_, onModifiers_, KeyboardModifiersEvent{(*w)[0], (*w)[1], (*w)[2], (*w)[3], (*w)[4]});
      return {};
    }
    case 5: {
      auto w = Words<2>(d, "wl_keyboard.repeat_info", {"rate", "delay"});
      if (!w) return std::unexpected(w.error());
      std::lock_guard lock(mu_);
      // Both values are signed on the wire. The rate is in keys per second, with 0 turning repeat
      // off, and the delay is in milliseconds.
      repeatRate_ = Signed((*w)[0]);
      repeatDelay_ = Signed((*w)[1]);
      return {};
    }
    default:
      return {};
  }
}

base::Status WlTouch::Release() {
  auto st = SendWords(display_, id_, touchRelease);
  // As with the pointer, the object is marked destroyed whether or not the request could be sent.
  display_.MarkDestroyed(id_);
  return st;
}

void WlTouch::SetDownHandler(std::function<void(const TouchDownEvent&)> h) {
  std::lock_guard lock(mu_);
  onDown_ = std::move(h);
}
void WlTouch::SetUpHandler(std::function<void(const TouchUpEvent&)> h) {
  std::lock_guard lock(mu_);
  onUp_ = std::move(h);
}
void WlTouch::SetMotionHandler(std::function<void(const TouchMotionEvent&)> h) {
  std::lock_guard lock(mu_);
  onMotion_ = std::move(h);
}
void WlTouch::SetCancelHandler(std::function<void()> h) {
  std::lock_guard lock(mu_);
  onCancel_ = std::move(h);
}

base::Status WlTouch::dispatch(Message& msg) {
  Decoder d(msg.Args);
  switch (msg.Opcode) {
    case 0: {
      auto w = Words<6>(d, "wl_touch.down", {"serial", "time", "surface", "id", "x", "y"});
      if (!w) return std::unexpected(w.error());
      {
        std::lock_guard lock(mu_);
        lastSerial_ = (*w)[0];
      }
      // The contact ID ties down, motion and up together. Only down names the surface, so a
      // handler has to remember it by ID for the later events.
      Call(mu_, onDown_, TouchDownEvent{(*w)[0], (*w)[1], (*w)[2], Signed((*w)[3]), FixedOf((*w)[4]), FixedOf((*w)[5])});
      return {};
    }
    case 1: {
      auto w = Words<3>(d, "wl_touch.up", {"serial", "time", "id"});
      if (!w) return std::unexpected(w.error());
      {
        std::lock_guard lock(mu_);
        lastSerial_ = (*w)[0];
      }
      Call(mu_, onUp_, TouchUpEvent{(*w)[0], (*w)[1], Signed((*w)[2])});
      return {};
    }
    case 2: {
      auto w = Words<4>(d, "wl_touch.motion", {"time", "id", "x", "y"});
      if (!w) return std::unexpected(w.error());
      Call(mu_, onMotion_, TouchMotionEvent{(*w)[0], Signed((*w)[1]), FixedOf((*w)[2]), FixedOf((*w)[3])});
      return {};
    }
    // Cancel has no arguments and applies to the whole touch sequence, so there is nothing to
    // decode and no single contact to report. Opcode 3, frame, falls to the default case.
    case 4:
      Call(mu_, onCancel_);
      return {};
    default:  // frame, shape, orientation
      return {};
  }
}

}  // namespace orvane::platform::wayland
