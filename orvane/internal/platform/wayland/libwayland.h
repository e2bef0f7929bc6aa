// The bridge to the Wayland client library: a second connection to the compositor, made
// with the system's client library opened at run time, whose wl_display and wl_surface
// are the native handles a GPU surface is made from.
//
// The bridge binds the globals the wire client's registry learnt (by numeric name and
// version), gives its surface the xdg toplevel role, and keeps its listeners for good: it
// answers pings, acknowledges configures (one that changes the size with the first frame
// of that size, see ConfigureGate), and reports the toplevel's configure and close, and seat input when a seat was bound, through the callbacks below.
// The window platform dispatches it with PollEvents (PollToplevel while a frame is drawn)
// and waits on Fd.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/dynamic_library.h"
#include "base/error.h"
#include "orvane/internal/platform/wayland/seat.h"
#include "orvane/internal/platform/wayland/xdg.h"

namespace orvane::platform::wayland {

// The client library's published interface description records.
struct cWlMessage {
  const char* name;
  const char* signature;
  const struct cWlInterface** types;
};
struct cWlInterface {
  const char* name;
  int version;
  int method_count;
  const cWlMessage* methods;
  int event_count;
  const cWlMessage* events;
};
// The library's array argument.
struct cWlArray {
  size_t size;
  size_t alloc;
  void* data;
};

// What the library connection reports; each callback runs inside PollEvents (or the
// set-up round trip) on the calling thread, with no lock of the handle held.
struct LibwaylandCallbacks {
  // The size asked for (0 by 0: the client's choice) and whether the compositor sizes the
  // window itself (fullscreen or maximized).
  std::function<void(int32_t width, int32_t height, bool stateSized)> OnToplevelConfigure;
  std::function<void()> OnClose;
  std::function<void(const PointerEnterEvent&)> OnPointerEnter;
  std::function<void(const PointerLeaveEvent&)> OnPointerLeave;
  std::function<void(const PointerMotionEvent&)> OnPointerMotion;
  std::function<void(const PointerButtonEvent&)> OnPointerButton;
  std::function<void(const PointerAxisEvent&)> OnPointerAxis;
  std::function<void(const KeyboardKeyEvent&)> OnKey;
  std::function<void(const KeyboardModifiersEvent&)> OnModifiers;
  // The surface that had the keyboard focus, as for the wire keyboard's leave handler.
  std::function<void(const KeyboardLeaveEvent&)> OnKeyboardLeave;
  std::function<void(const TouchDownEvent&)> OnTouchDown;
  std::function<void(const TouchUpEvent&)> OnTouchUp;
  std::function<void(const TouchMotionEvent&)> OnTouchMotion;
  std::function<void()> OnTouchCancel;
};

// Globals to bind on the library connection; a name of 0 means absent.
struct LibwaylandGlobals {
  uint32_t CompositorName = 0, CompositorVersion = 0;
  uint32_t XdgWmBaseName = 0, XdgWmBaseVersion = 0;
  uint32_t DecorationName = 0, DecorationVersion = 0;
  uint32_t SeatName = 0, SeatVersion = 0;
  // The toplevel asks for fullscreen before its first commit.
  bool Fullscreen = false;
};

class LibwaylandHandle {
 public:
  ~LibwaylandHandle();
  LibwaylandHandle(const LibwaylandHandle&) = delete;
  LibwaylandHandle& operator=(const LibwaylandHandle&) = delete;

  void* Display() const { return display_; }
  void* Surface() const { return surface_; }
  // The object id of the library's surface, as input records carry it.
  uint32_t SurfaceID() const { return ProxyID(surface_); }
  uint32_t ProxyID(void* proxy) const;
  bool HasDecoration() const { return toplevelDecor_ != nullptr; }
  bool HasSeat() const { return seat_ != nullptr; }
  // The object id of the surface that has the library seat's keyboard focus; 0 for none.
  uint32_t KeyboardFocus() const { return keyboardFocus_.load(); }
  void setKeyboardFocus(uint32_t id) { keyboardFocus_.store(id); }

  // Queue a request on the toplevel (not flushed); nothing for an empty text.
  void SetTitle(const std::string& text);
  void SetAppID(const std::string& text);
  void SetMinSize(int32_t width, int32_t height);
  void SetMaxSize(int32_t width, int32_t height);
  // Asks for fullscreen (on) or the window's own size (off), through the ConfigureGate.
  void SetFullscreen(bool on);
  // Sends what was queued (any thread).
  base::Status Flush() { return flush(); }
  // Render thread, before the graphics driver commits a frame of width x height pixels to
  // the surface: acknowledges the configure that asked for that size, if one waits.
  void FrameCommitting(int64_t width, int64_t height);
  // Render thread, after the graphics driver committed that frame: sends again, and
  // flushes, a fullscreen request that came before the commit applied an acknowledged
  // configure (ConfigureGate::StateRequest).
  base::Status FrameCommitted();

  void SetCallbacks(LibwaylandCallbacks callbacks);
  // The library connection's descriptor, for the platform's poll; -1 when closed.
  int Fd() const;
  // Reads what the socket has without blocking, dispatches it and flushes.
  base::Status PollEvents();
  // Reads what the socket has without blocking and dispatches only the toplevel's events
  // (configure and close), leaving every other event queued, in order, for PollEvents.
  // Sends nothing, so it may run while a graphics driver presents through the connection.
  base::Status PollToplevel();
  // Whether events wait in the toplevel's or the default queue: another reader (a graphics
  // driver presenting through the connection) may have taken them off the socket, and a
  // wait on Fd would not wake for them.
  bool HasPending();
  // Shuts the connection's socket down (any thread): a wait on it, in this library or in
  // a graphics driver presenting through it, ends at once with an error. The descriptor
  // stays open until Close.
  void CutConnection();
  // Destroys the proxies (no protocol destroy requests) and disconnects. Idempotent.
  void Close();

  // Listener entry points (plain C-callable functions reach the handle through these).
  void onPing(void* wm_base, uint32_t serial);
  void onSurfaceConfigure(void* xdg_surface, uint32_t serial);
  void onToplevelConfigure(int32_t width, int32_t height, const cWlArray* states);
  void onToplevelClose();
  void onSeatCapabilities(uint32_t caps);
  LibwaylandCallbacks callbacks();

  // The library's functions as typed pointers (defined in the implementation).
  struct Functions;

 private:
  friend base::Result<std::unique_ptr<LibwaylandHandle>> OpenLibwayland(const LibwaylandGlobals&);
  LibwaylandHandle() = default;

  base::Status setup(const LibwaylandGlobals& g);
  base::Status setupXdgRole(const LibwaylandGlobals& g);
  void setupDecoration(const LibwaylandGlobals& g);
  void setupSeat(const LibwaylandGlobals& g);
  base::Result<void*> marshalConstructor(void* proxy, uint32_t opcode, const cWlInterface* iface,
                                         void* object = nullptr);
  base::Result<void*> registryBind(uint32_t name, const cWlInterface* iface, uint32_t version);
  void marshalVoid(void* proxy, uint32_t opcode, std::initializer_list<uint64_t> args = {});
  base::Status addListener(void* proxy, const void* table);
  base::Status flush();
  void sendFullscreen(bool on);  // set_fullscreen or unset_fullscreen, queued
  base::Status roundtrip();
  // Reads without blocking into the queues and dispatches `queue` (null: the default one).
  base::Status readAndDispatch(void* queue);

  std::shared_ptr<base::DynamicLibrary> lib_;
  const Functions* fn_ = nullptr;
  void* display_ = nullptr;
  void* surface_ = nullptr;
  void* registry_ = nullptr;
  void* compositor_ = nullptr;
  void* xdgWmBase_ = nullptr;
  void* xdgSurface_ = nullptr;
  void* xdgToplevel_ = nullptr;
  void* toplevelQueue_ = nullptr;  // the toplevel's own event queue
  void* decorManager_ = nullptr;
  void* toplevelDecor_ = nullptr;
  void* seat_ = nullptr;
  void* pointer_ = nullptr;
  void* keyboard_ = nullptr;
  void* touch_ = nullptr;
  uint32_t seatVersion_ = 0;
  std::atomic<uint32_t> keyboardFocus_{0};
  mutable std::mutex mu_;
  ConfigureGate gate_;
  LibwaylandCallbacks callbacks_;
  // The toplevel's last configure, for callbacks set after it.
  std::optional<std::tuple<int32_t, int32_t, bool>> lastToplevel_;
};

base::Result<std::unique_ptr<LibwaylandHandle>> OpenLibwayland(const LibwaylandGlobals& globals);

// The declarations of the interfaces the library does not carry (exposed for tests).
const cWlInterface& XdgWmBaseInterface();
const cWlInterface& XdgSurfaceInterface();
const cWlInterface& XdgToplevelInterface();
const cWlInterface& ZxdgDecorationManagerInterface();
const cWlInterface& ZxdgToplevelDecorationInterface();

}  // namespace orvane::platform::wayland
