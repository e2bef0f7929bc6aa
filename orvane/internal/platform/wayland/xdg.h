// xdg-shell (xdg_wm_base, xdg_surface, xdg_toplevel) and xdg-decoration objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/internal/platform/wayland/registry.h"

namespace orvane::platform::wayland {

inline constexpr uint32_t XdgToplevelStateMaximized = 1;
inline constexpr uint32_t XdgToplevelStateFullscreen = 2;
inline constexpr uint32_t XdgToplevelStateResizing = 3;
inline constexpr uint32_t XdgToplevelStateActivated = 4;
inline constexpr uint32_t XdgToplevelStateTiledLeft = 5;
inline constexpr uint32_t XdgToplevelStateTiledRight = 6;
inline constexpr uint32_t XdgToplevelStateTiledTop = 7;
inline constexpr uint32_t XdgToplevelStateTiledBottom = 8;
inline constexpr uint32_t XdgToplevelWmCapabilityWindowMenu = 1;
inline constexpr uint32_t XdgToplevelWmCapabilityMaximize = 2;
inline constexpr uint32_t XdgToplevelWmCapabilityFullscreen = 3;
inline constexpr uint32_t XdgToplevelWmCapabilityMinimize = 4;
inline constexpr uint32_t DecorationModeClientSide = 1;
inline constexpr uint32_t DecorationModeServerSide = 2;
inline constexpr uint32_t XdgToplevelResizeEdgeNone = 0;
inline constexpr uint32_t XdgToplevelResizeEdgeTop = 1;
inline constexpr uint32_t XdgToplevelResizeEdgeBottom = 2;
inline constexpr uint32_t XdgToplevelResizeEdgeLeft = 4;
inline constexpr uint32_t XdgToplevelResizeEdgeTopLeft = 5;
inline constexpr uint32_t XdgToplevelResizeEdgeBottomLeft = 6;
inline constexpr uint32_t XdgToplevelResizeEdgeRight = 8;
inline constexpr uint32_t XdgToplevelResizeEdgeTopRight = 9;
inline constexpr uint32_t XdgToplevelResizeEdgeBottomRight = 10;

inline constexpr Opcode xdgWmBaseDestroy = 0;
inline constexpr Opcode xdgWmBaseCreatePositioner = 1;
inline constexpr Opcode xdgWmBaseGetXdgSurface = 2;
inline constexpr Opcode xdgWmBasePong = 3;
inline constexpr Opcode xdgWmBaseEventPing = 0;
inline constexpr Opcode xdgSurfaceDestroy = 0;
inline constexpr Opcode xdgSurfaceGetToplevel = 1;
inline constexpr Opcode xdgSurfaceGetPopup = 2;
inline constexpr Opcode xdgSurfaceSetWindowGeometry = 3;
inline constexpr Opcode xdgSurfaceAckConfigure = 4;
inline constexpr Opcode xdgSurfaceEventConfigure = 0;
inline constexpr Opcode xdgToplevelDestroy = 0;
inline constexpr Opcode xdgToplevelSetParent = 1;
inline constexpr Opcode xdgToplevelSetTitle = 2;
inline constexpr Opcode xdgToplevelSetAppID = 3;
inline constexpr Opcode xdgToplevelShowWindowMenu = 4;
inline constexpr Opcode xdgToplevelMove = 5;
inline constexpr Opcode xdgToplevelResize = 6;
inline constexpr Opcode xdgToplevelSetMaxSize = 7;
inline constexpr Opcode xdgToplevelSetMinSize = 8;
inline constexpr Opcode xdgToplevelSetMaximized = 9;
inline constexpr Opcode xdgToplevelUnsetMaximized = 10;
inline constexpr Opcode xdgToplevelSetFullscreen = 11;
inline constexpr Opcode xdgToplevelUnsetFullscreen = 12;
inline constexpr Opcode xdgToplevelSetMinimized = 13;
inline constexpr Opcode xdgToplevelEventConfigure = 0;
inline constexpr Opcode xdgToplevelEventClose = 1;
inline constexpr Opcode xdgToplevelEventConfigureBounds = 2;
inline constexpr Opcode xdgToplevelEventWmCapabilities = 3;
inline constexpr Opcode decorationManagerDestroy = 0;
inline constexpr Opcode decorationManagerGetToplevelDecoration = 1;
inline constexpr Opcode toplevelDecorationDestroy = 0;
inline constexpr Opcode toplevelDecorationSetMode = 1;
inline constexpr Opcode toplevelDecorationUnsetMode = 2;
inline constexpr Opcode toplevelDecorationEventConfigure = 0;

struct XdgToplevelConfig {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint32_t> States;
  bool Maximized = false;
  bool Fullscreen = false;
  bool Resizing = false;
  bool Activated = false;
  bool TiledLeft = false;
  bool TiledRight = false;
  bool TiledTop = false;
  bool TiledBottom = false;
};

struct XdgToplevelBounds {
  int32_t Width = 0;
  int32_t Height = 0;
};

class XdgSurface;
class XdgToplevel;

// When an xdg_surface configure may be acknowledged. The compositor applies an
// acknowledged configure with the surface's next commit and checks that commit's buffer
// against it: a buffer larger than a fullscreen or maximized size is a protocol error that
// ends the connection. So a configure that asks for another size than the frames shown is
// held until a frame of that size is about to be committed, and acknowledged just before
// that commit. One that leaves the size to the client or to the frames shown is
// acknowledged at once and carried by the next frame's commit (a commit of its own could
// slip in while a frame of another size is being attached); only before the first frame
// does it get a commit of its own, which maps the window. A newer configure replaces a
// held one (its serial acknowledges the older ones too). Any thread.
class ConfigureGate {
 public:
  // xdg_toplevel.configure: the size asked for, 0 by 0 leaving it to the client.
  void Toplevel(int32_t width, int32_t height);
  enum class Answer : uint8_t { Hold, Ack, AckAndCommit };
  // xdg_surface.configure: what to do with `serial` now.
  Answer Configure(uint32_t serial);
  // Before a frame of width x height pixels is committed: the held serial it answers,
  // which the caller acknowledges before the commit.
  std::optional<uint32_t> Frame(int64_t width, int64_t height);
  // Sends, by `send`, a request for the toplevel's fullscreen state. The compositor
  // applies an acknowledged configure with the next frame's commit and may judge a
  // request that comes in between against the state from before it (weston then sees
  // nothing to change and drops it): such a request is sent again after that commit.
  void StateRequest(bool fullscreen, const std::function<void(bool)>& send);
  // After a frame's commit, which applied what was acknowledged: sends again, by `send`,
  // the last state request that came while an acknowledged configure waited for it.
  void Committed(const std::function<void(bool)>& send);

 private:
  std::mutex mu_;  // also held while a state request is sent, which keeps them in order
  int32_t askedWidth_ = 0, askedHeight_ = 0;  // the last toplevel configure's size
  int64_t shownWidth_ = 0, shownHeight_ = 0;  // the last committed frame's size; 0 before any
  std::optional<uint32_t> held_;
  int32_t heldWidth_ = 0, heldHeight_ = 0;
  bool unapplied_ = false;    // a configure acknowledged, its frame not committed yet
  std::optional<bool> again_;  // the state request to send again after that commit
};

class XdgWmBase : public ObjectHandler {
 public:
  XdgWmBase(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "xdg_wm_base"; }
  base::Status Destroy();
  base::Result<std::shared_ptr<XdgSurface>> GetXdgSurface(const std::shared_ptr<WlSurface>& surface);
  base::Status Pong(uint32_t serial);
  void SetPingHandler(std::function<void(uint32_t)> h);
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::mutex mu_;
  std::function<void(uint32_t)> onPing_;
};
std::shared_ptr<XdgWmBase> NewXdgWmBase(Display& display, ObjectID id);

class XdgSurface : public ObjectHandler {
 public:
  XdgSurface(Display& display, ObjectID id, std::shared_ptr<WlSurface> surface)
      : display_(display), id_(id), surface_(std::move(surface)) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "xdg_surface"; }
  base::Status Destroy();
  base::Result<std::shared_ptr<XdgToplevel>> GetToplevel();
  base::Status AckConfigure(uint32_t serial);
  void SetConfigureHandler(std::function<void(uint32_t)> h);
  bool Configured();
  uint32_t PendingSerial();
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::shared_ptr<WlSurface> surface_;
  std::mutex mu_;
  std::function<void(uint32_t)> onConfigure_;
  uint32_t pendingSerial_ = 0;
  bool configured_ = false;
};

class XdgToplevel : public ObjectHandler {
 public:
  XdgToplevel(Display& display, ObjectID id, XdgSurface* xdg_surface)
      : display_(display), id_(id), xdgSurface_(xdg_surface) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "xdg_toplevel"; }
  base::Status Destroy();
  base::Status Close() { return Destroy(); }
  base::Status SetTitle(const std::string& title);
  base::Status SetAppID(const std::string& app_id);
  base::Status SetMaxSize(int32_t width, int32_t height);
  base::Status SetMinSize(int32_t width, int32_t height);
  base::Status SetFullscreen(ObjectID output);
  base::Status UnsetFullscreen();
  void SetConfigureHandler(std::function<void(const XdgToplevelConfig&)> h);
  void SetCloseHandler(std::function<void()> h);
  void SetConfigureBoundsHandler(std::function<void(const XdgToplevelBounds&)> h);
  void SetWmCapabilitiesHandler(std::function<void(const std::vector<uint32_t>&)> h);
  std::string Title();
  base::Status dispatch(Message& msg) override;

 private:
  base::Status handleConfigure(const Message& msg);

  Display& display_;
  ObjectID id_;
  XdgSurface* xdgSurface_;
  std::mutex mu_;
  std::function<void(const XdgToplevelConfig&)> onConfigure_;
  std::function<void()> onClose_;
  std::function<void(const XdgToplevelBounds&)> onConfigureBounds_;
  std::function<void(const std::vector<uint32_t>&)> onWmCapabilities_;
  std::string title_;
  std::string appID_;
  XdgToplevelBounds bounds_;
  std::vector<uint32_t> capabilities_;
};

class ZxdgToplevelDecoration;

class ZxdgDecorationManager {
 public:
  ZxdgDecorationManager(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  base::Status Destroy();
  base::Result<std::shared_ptr<ZxdgToplevelDecoration>> GetToplevelDecoration(const XdgToplevel& toplevel);

 private:
  Display& display_;
  ObjectID id_;
};
inline std::shared_ptr<ZxdgDecorationManager> NewZxdgDecorationManager(Display& display, ObjectID id) {
  return std::make_shared<ZxdgDecorationManager>(display, id);
}

class ZxdgToplevelDecoration : public ObjectHandler {
 public:
  ZxdgToplevelDecoration(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "zxdg_toplevel_decoration_v1"; }
  base::Status Destroy();
  base::Status SetMode(uint32_t mode);
  void SetConfigureHandler(std::function<void(uint32_t)> h);
  uint32_t Mode();
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::mutex mu_;
  uint32_t mode_ = 0;
  std::function<void(uint32_t)> onConfigure_;
};

// The uint32 values of an array argument, four bytes each; trailing bytes are ignored.
std::vector<uint32_t> WordsOf(const std::vector<uint8_t>& bytes);

}  // namespace orvane::platform::wayland
