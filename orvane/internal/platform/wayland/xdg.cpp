/*
 * Sends xdg-shell and decoration requests and passes their events to handlers. An XdgWmBase makes
 * an XdgSurface from a WlSurface, which in turn makes the XdgToplevel; each is registered with the
 * display under its id. The dispatch methods decode the arguments, store any state under the
 * object's mutex and call a copy of the handler after releasing it, so a handler may call back
 * into the object. ConfigureGate stands apart: it knows sizes and serials but no connection, and
 * tells its caller when to acknowledge and when to repeat a state request.
 */
#include "orvane/internal/platform/wayland/xdg.h"

#include <cstring>
#include <utility>

namespace orvane::platform::wayland {

std::vector<uint32_t> WordsOf(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Sends no request, so id must already name a bound xdg_wm_base.
std::shared_ptr<XdgWmBase> NewXdgWmBase(Display& display, ObjectID id) {
  auto b = std::make_shared<XdgWmBase>(display, id);
  display.RegisterObject(id, b);
  return b;
}

base::Status XdgWmBase::Destroy() {
  auto st = SendWords(display_, id_, xdgWmBaseDestroy);
  // The id is marked even when the send failed; the caller still gets the send's error.
  display_.MarkDestroyed(id_);
  return st;
}

base::Result<std::shared_ptr<XdgSurface>> XdgWmBase::GetXdgSurface(const std::shared_ptr<WlSurface>& surface) {
  // The client picks the id of the new object and sends it in the request. The object is
  // registered only once the send succeeded, so a failed request leaves no handler behind.
  ObjectID id = display_.AllocID();
  if (auto st = SendWords(display_, id_, xdgWmBaseGetXdgSurface, {id, surface->ID()}); !st) {
    return std::unexpected(st.error());
  }
  auto s = std::make_shared<XdgSurface>(display_, id, surface);
  display_.RegisterObject(id, s);
  return s;
}

base::Status XdgWmBase::Pong(uint32_t serial) { return SendWords(display_, id_, xdgWmBasePong, {serial}); }

// Replaces the handler for later events. A dispatch that has already copied the old one may still
// call it after this returns, so what the old handler captured must outlive that call.
void XdgWmBase::SetPingHandler(std::function<void(uint32_t)> h) {
  std::lock_guard lock(mu_);
  onPing_ = std::move(h);
}

base::Status XdgWmBase::dispatch(Message& msg) {
  if (msg.Opcode != xdgWmBaseEventPing) return {};
  Decoder d(msg.Args);
  auto serial = d.Uint32();
  if (!serial) return base::Errorf("wayland: xdg_wm_base.ping: failed to decode serial: {}", serial.error());
  // The pong goes out before the handler runs, so a slow handler cannot make the client look
  // unresponsive. A failed pong skips the handler.
  if (auto st = Pong(*serial); !st) return base::Errorf("wayland: xdg_wm_base.pong failed: {}", st.error());
  std::function<void(uint32_t)> cb;
  {
    std::lock_guard lock(mu_);
    cb = onPing_;
  }
  if (cb) cb(*serial);
  return {};
}

base::Status XdgSurface::Destroy() {
  auto st = SendWords(display_, id_, xdgSurfaceDestroy);
  display_.MarkDestroyed(id_);
  return st;
}

base::Result<std::shared_ptr<XdgToplevel>> XdgSurface::GetToplevel() {
  ObjectID id = display_.AllocID();
  if (auto st = SendWords(display_, id_, xdgSurfaceGetToplevel, {id}); !st) return std::unexpected(st.error());
  // The toplevel gets a plain pointer and does not keep this surface alive. The protocol also
  // wants the toplevel destroyed before its xdg_surface.
  auto t = std::make_shared<XdgToplevel>(display_, id, this);
  display_.RegisterObject(id, t);
  return t;
}

base::Status XdgSurface::AckConfigure(uint32_t serial) {
  return SendWords(display_, id_, xdgSurfaceAckConfigure, {serial});
}

void XdgSurface::SetConfigureHandler(std::function<void(uint32_t)> h) {
  std::lock_guard lock(mu_);
  onConfigure_ = std::move(h);
}

// Stays true from the first configure on; acknowledging does not reset it.
bool XdgSurface::Configured() {
  std::lock_guard lock(mu_);
  return configured_;
}

// The serial of the latest configure, acknowledged or not; 0 before the first one.
uint32_t XdgSurface::PendingSerial() {
  std::lock_guard lock(mu_);
  return pendingSerial_;
}

base::Status XdgSurface::dispatch(Message& msg) {
  if (msg.Opcode != xdgSurfaceEventConfigure) return {};
  Decoder d(msg.Args);
  auto serial = d.Uint32();
  if (!serial) return base::Errorf("wayland: xdg_surface.configure: failed to decode serial: {}", serial.error());
  std::function<void(uint32_t)> cb;
  {
    // State is stored before the handler runs, so the handler sees the new serial. Nothing is
    // acknowledged here: that is left to whoever calls AckConfigure.
    std::lock_guard lock(mu_);
    pendingSerial_ = *serial;
    configured_ = true;
    cb = onConfigure_;
  }
  if (cb) cb(*serial);
  return {};
}

base::Status XdgToplevel::Destroy() {
  auto st = SendWords(display_, id_, xdgToplevelDestroy);
  display_.MarkDestroyed(id_);
  return st;
}

// The title is kept only after a successful send, so a failed call leaves Title() at the previous
// one.
base::Status XdgToplevel::SetTitle(const std::string& title) {
  MessageBuilder b;
  b.PutString(title);
  if (auto st = display_.SendMessage(b.BuildMessage(id_, xdgToplevelSetTitle)); !st) return st;
  std::lock_guard lock(mu_);
  title_ = title;
  return {};
}

base::Status XdgToplevel::SetAppID(const std::string& app_id) {
  MessageBuilder b;
  b.PutString(app_id);
  if (auto st = display_.SendMessage(b.BuildMessage(id_, xdgToplevelSetAppID)); !st) return st;
  std::lock_guard lock(mu_);
  appID_ = app_id;
  return {};
}

base::Status XdgToplevel::SetMaxSize(int32_t width, int32_t height) {
  return SendWords(display_, id_, xdgToplevelSetMaxSize, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
}

base::Status XdgToplevel::SetMinSize(int32_t width, int32_t height) {
  return SendWords(display_, id_, xdgToplevelSetMinSize, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
}

// An output of 0 is the null object, which leaves the choice of output to the compositor.
base::Status XdgToplevel::SetFullscreen(ObjectID output) {
  return SendWords(display_, id_, xdgToplevelSetFullscreen, {output});
}

base::Status XdgToplevel::UnsetFullscreen() { return SendWords(display_, id_, xdgToplevelUnsetFullscreen, {}); }

// Only records the size. The xdg_surface configure that closes the sequence comes after it, so
// this has to run before Configure for the same sequence.
void ConfigureGate::Toplevel(int32_t width, int32_t height) {
  std::lock_guard lock(mu_);
  askedWidth_ = width;
  askedHeight_ = height;
}

ConfigureGate::Answer ConfigureGate::Configure(uint32_t serial) {
  std::lock_guard lock(mu_);
  // A commit without a frame (the one before the first) does not apply it either.
  if (shownWidth_ == 0 || shownHeight_ == 0) {
    // No frame has been shown yet, so there is no size to wait for, whatever was asked.
    held_.reset();
    unapplied_ = true;
    return Answer::AckAndCommit;
  }
  // One missing side is enough: 1920 by 0 counts as left to the client.
  const bool clientSized = askedWidth_ <= 0 || askedHeight_ <= 0;
  if (clientSized || (askedWidth_ == shownWidth_ && askedHeight_ == shownHeight_)) {
    held_.reset();
    unapplied_ = true;
    return Answer::Ack;
  }
  // With 800x600 shown and 1920x1080 asked under serial 7, Frame(800, 600) returns nothing and
  // Frame(1920, 1080) returns 7. The size is copied because a later Toplevel call may change the
  // asked one before its own serial arrives.
  held_ = serial;
  heldWidth_ = askedWidth_;
  heldHeight_ = askedHeight_;
  return Answer::Hold;
}

// Has to be called for every frame, not just while a serial is held, because Configure compares
// against the size recorded here.
std::optional<uint32_t> ConfigureGate::Frame(int64_t width, int64_t height) {
  std::lock_guard lock(mu_);
  shownWidth_ = width;
  shownHeight_ = height;
  if (!held_ || width != heldWidth_ || height != heldHeight_) return std::nullopt;
  unapplied_ = true;
  // Emptying held_ hands the serial out once, so later frames of the same size do not acknowledge
  // it again.
  return std::exchange(held_, std::nullopt);
}

// send runs with the mutex held, so it must not call back into this gate: the mutex is not
// recursive.
void ConfigureGate::StateRequest(bool fullscreen, const std::function<void(bool)>& send) {
  std::lock_guard lock(mu_);
  send(fullscreen);
  // Only the last request is kept: true and then false while a configure waits leaves false to be
  // repeated.
  if (unapplied_) again_ = fullscreen;
}

// For commits that carry a frame. The bare commit after AckAndCommit leaves the configure waiting,
// so calling this then would repeat the request too early.
void ConfigureGate::Committed(const std::function<void(bool)>& send) {
  std::lock_guard lock(mu_);
  unapplied_ = false;
  // Taking the value out first means the request is repeated once, not after each later commit.
  if (auto on = std::exchange(again_, std::nullopt)) send(*on);
}

void XdgToplevel::SetConfigureHandler(std::function<void(const XdgToplevelConfig&)> h) {
  std::lock_guard lock(mu_);
  onConfigure_ = std::move(h);
}

void XdgToplevel::SetCloseHandler(std::function<void()> h) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(h);
}

void XdgToplevel::SetConfigureBoundsHandler(std::function<void(const XdgToplevelBounds&)> h) {
  std::lock_guard lock(mu_);
  onConfigureBounds_ = std::move(h);
}

void XdgToplevel::SetWmCapabilitiesHandler(std::function<void(const std::vector<uint32_t>&)> h) {
  std::lock_guard lock(mu_);
  onWmCapabilities_ = std::move(h);
}

std::string XdgToplevel::Title() {
  std::lock_guard lock(mu_);
  return title_;
}

// All three arguments are decoded before the handler is called, so a truncated event never
// delivers a partial configuration. The result is not stored here; the handler is its only
// receiver.
base::Status XdgToplevel::handleConfigure(const Message& msg) {
  Decoder d(msg.Args);
  auto width = d.Int32();
  if (!width) return base::Errorf("wayland: xdg_toplevel.configure: failed to decode width: {}", width.error());
  auto height = d.Int32();
  if (!height) return base::Errorf("wayland: xdg_toplevel.configure: failed to decode height: {}", height.error());
  auto states = d.Array();
  if (!states) return base::Errorf("wayland: xdg_toplevel.configure: failed to decode states: {}", states.error());
  XdgToplevelConfig c;
  c.Width = *width;
  c.Height = *height;
  c.States = WordsOf(*states);
  for (uint32_t s : c.States) {
    switch (s) {
      case XdgToplevelStateMaximized: c.Maximized = true; break;
      case XdgToplevelStateFullscreen: c.Fullscreen = true; break;
      case XdgToplevelStateResizing: c.Resizing = true; break;
      case XdgToplevelStateActivated: c.Activated = true; break;
      case XdgToplevelStateTiledLeft: c.TiledLeft = true; break;
      case XdgToplevelStateTiledRight: c.TiledRight = true; break;
      case XdgToplevelStateTiledTop: c.TiledTop = true; break;
      case XdgToplevelStateTiledBottom: c.TiledBottom = true; break;
      // An unknown state sets no flag but remains in c.States for the handler.
      default: break;
    }
  }
  std::function<void(const XdgToplevelConfig&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = onConfigure_;
  }
  if (cb) cb(c);
  return {};
}

base::Status XdgToplevel::dispatch(Message& msg) {
  switch (msg.Opcode) {
    case xdgToplevelEventConfigure:
      return handleConfigure(msg);
    // The event is only a wish to close: nothing is destroyed until the owner calls Destroy.
    case xdgToplevelEventClose: {
      std::function<void()> cb;
      {
        std::lock_guard lock(mu_);
        cb = onClose_;
      }
      if (cb) cb();
      return {};
    }
    case xdgToplevelEventConfigureBounds: {
      Decoder d(msg.Args);
      auto w = d.Int32();
      if (!w) return base::Errorf("wayland: xdg_toplevel.configure_bounds: failed to decode width: {}", w.error());
      auto h = d.Int32();
      if (!h) return base::Errorf("wayland: xdg_toplevel.configure_bounds: failed to decode height: {}", h.error());
      std::function<void(const XdgToplevelBounds&)> cb;
      XdgToplevelBounds b{*w, *h};
      {
        std::lock_guard lock(mu_);
        // Bounds are kept even when no handler is set.
        bounds_ = b;
        cb = onConfigureBounds_;
      }
      if (cb) cb(b);
      return {};
    }
    case xdgToplevelEventWmCapabilities: {
      Decoder d(msg.Args);
      auto caps = d.Array();
      if (!caps) {
        return base::Errorf("wayland: xdg_toplevel.wm_capabilities: failed to decode capabilities: {}", caps.error());
      }
      std::vector<uint32_t> values = WordsOf(*caps);
      std::function<void(const std::vector<uint32_t>&)> cb;
      {
        std::lock_guard lock(mu_);
        // Each event replaces the whole list; nothing is merged with the earlier one.
        capabilities_ = values;
        cb = onWmCapabilities_;
      }
      if (cb) cb(values);
      return {};
    }
    default:
      return {};
  }
}

base::Status ZxdgDecorationManager::Destroy() { return SendWords(display_, id_, decorationManagerDestroy); }

// The decoration refers to the toplevel by id alone and does not keep it alive.
base::Result<std::shared_ptr<ZxdgToplevelDecoration>> ZxdgDecorationManager::GetToplevelDecoration(
    const XdgToplevel& toplevel) {
  ObjectID id = display_.AllocID();
  if (auto st = SendWords(display_, id_, decorationManagerGetToplevelDecoration, {id, toplevel.ID()}); !st) {
    return std::unexpected(st.error());
  }
  auto dec = std::make_shared<ZxdgToplevelDecoration>(display_, id);
  display_.RegisterObject(id, dec);
  return dec;
}

base::Status ZxdgToplevelDecoration::Destroy() {
  auto st = SendWords(display_, id_, toplevelDecorationDestroy);
  display_.MarkDestroyed(id_);
  return st;
}

// Asks for a mode without changing Mode(), which follows the compositor's configure event, and
// that may name another mode.
base::Status ZxdgToplevelDecoration::SetMode(uint32_t mode) {
  return SendWords(display_, id_, toplevelDecorationSetMode, {mode});
}

void ZxdgToplevelDecoration::SetConfigureHandler(std::function<void(uint32_t)> h) {
  std::lock_guard lock(mu_);
  onConfigure_ = std::move(h);
}

// 0 until the first configure event, which is neither of the two decoration modes.
uint32_t ZxdgToplevelDecoration::Mode() {
  std::lock_guard lock(mu_);
  return mode_;
}

base::Status ZxdgToplevelDecoration::dispatch(Message& msg) {
  if (msg.Opcode != toplevelDecorationEventConfigure) return {};
  Decoder d(msg.Args);
  auto mode = d.Uint32();
  if (!mode) return base::Errorf("wayland: zxdg_toplevel_decoration.configure: failed to decode mode: {}", mode.error());
  std::function<void(uint32_t)> cb;
  {
    std::lock_guard lock(mu_);
    // The value is stored as received, without a check against the known modes, so readers must
    // cope with others.
    mode_ = *mode;
    cb = onConfigure_;
  }
  if (cb) cb(*mode);
  return {};
}

}  // namespace orvane::platform::wayland
