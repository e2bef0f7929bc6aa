/*
 * Loads libwayland-client at run time, opens a connection with it and drives a toplevel window
 * through untyped proxies and request numbers. OpenLibwayland fetches the shared function table,
 * then setup and setupXdgRole bind the globals, attach listeners and wait for the first configure
 * before the handle is handed out. After that, PollEvents and PollToplevel go through
 * readAndDispatch, the library calls the functions in the listener tables, and those reach the
 * handle through the data pointer given to addListener. Configure sizes and serials meet in gate_,
 * which decides when an acknowledgement goes out. The callbacks and the last toplevel configure
 * are guarded by mu_ and are copied out before a callback runs.
 */
#include "orvane/internal/platform/wayland/libwayland.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::platform::wayland {

// The library functions the bridge calls, as typed pointers.
struct LibwaylandHandle::Functions {
  void* (*displayConnect)(const char*);
  void (*displayDisconnect)(void*);
  int (*displayFlush)(void*);
  int (*displayRoundtrip)(void*);
  int (*displayGetFd)(void*);
  int (*displayPrepareRead)(void*);
  int (*displayReadEvents)(void*);
  void (*displayCancelRead)(void*);
  int (*displayDispatchPending)(void*);
  void* (*displayCreateQueue)(void*);
  void (*eventQueueDestroy)(void*);
  void (*proxySetQueue)(void*, void*);
  int (*displayPrepareReadQueue)(void*, void*);
  int (*displayDispatchQueuePending)(void*, void*);
  // The array stands in for the library's wl_argument unions, one 8-byte slot per argument. The
  // interface describes the object the request creates, and is null when it creates none.
  void* (*proxyMarshal)(void*, uint32_t, uint64_t*, const cWlInterface*);
  // Takes the new object's version as well; the plain form above gives the new proxy the version
  // of its parent.
  void* (*proxyMarshalV)(void*, uint32_t, uint64_t*, const cWlInterface*, uint32_t);
  void (*proxyDestroy)(void*);
  int (*addListener)(void*, const void*, void*);
  uint32_t (*proxyGetID)(void*);
  // These are addresses of data the library exports, not functions, but they are looked up by
  // symbol name in the same way.
  const cWlInterface* registryInterface;
  const cWlInterface* compositorInterface;
  const cWlInterface* surfaceInterface;
  const cWlInterface* seatInterface;
  const cWlInterface* pointerInterface;
  const cWlInterface* keyboardInterface;
  const cWlInterface* touchInterface;
};

namespace {

// Every message's argument-type list: null entries, enough for the longest signature.
const cWlInterface* kNoTypes[8] = {};

// All messages share one types list, so it must have at least as many entries as the longest
// signature has arguments.
constexpr cWlMessage M(const char* name, const char* sig) { return cWlMessage{name, sig, kNoTypes}; }

// A request's position is its opcode, so the order is fixed by the protocol: get_xdg_surface is 2
// and pong is 3, the numbers the marshal calls use. In a signature n is a new id, o an object, u
// and i integers, s a string and a an array; a question mark allows null.
const cWlMessage kWmBaseRequests[] = {M("destroy", ""), M("create_positioner", "n"), M("get_xdg_surface", "no"),
                                      M("pong", "u")};
const cWlMessage kWmBaseEvents[] = {M("ping", "u")};
const cWlMessage kXdgSurfaceRequests[] = {M("destroy", ""), M("get_toplevel", "n"), M("get_popup", "n?oo"),
                                          M("set_window_geometry", "iiii"), M("ack_configure", "u")};
const cWlMessage kXdgSurfaceEvents[] = {M("configure", "u")};
// SetTitle, SetAppID, SetMaxSize, SetMinSize and sendFullscreen pass positions in this list as
// bare numbers: 2, 3, 7, 8, then 11 and 12. Moving an entry would change the meaning of those
// calls.
const cWlMessage kToplevelRequests[] = {
    M("destroy", ""),           M("set_parent", "?o"),  M("set_title", "s"),      M("set_app_id", "s"),
    M("show_window_menu", "ouii"), M("move", "ou"),     M("resize", "ouu"),       M("set_max_size", "ii"),
    M("set_min_size", "ii"),    M("set_maximized", ""), M("unset_maximized", ""), M("set_fullscreen", "?o"),
    M("unset_fullscreen", ""),  M("set_minimized", "")};
// A leading digit is the version that introduced the event: configure_bounds came with 4 and
// wm_capabilities with 5. Binding up to version 6 means both can arrive, so kToplevelListener has
// entries for them.
const cWlMessage kToplevelEvents[] = {M("configure", "iia"), M("close", ""), M("configure_bounds", "4ii"),
                                      M("wm_capabilities", "5a")};
const cWlMessage kDecorManagerRequests[] = {M("destroy", ""), M("get_toplevel_decoration", "no")};
const cWlMessage kDecorRequests[] = {M("destroy", ""), M("set_mode", "u"), M("unset_mode", "")};
const cWlMessage kDecorEvents[] = {M("configure", "u")};

// The counts are deduced from the arrays, so they cannot drift from the tables when a message is
// added.
template <size_t R, size_t E>
constexpr cWlInterface I(const char* name, int version, const cWlMessage (&req)[R], const cWlMessage (&ev)[E]) {
  return cWlInterface{name, version, static_cast<int>(R), req, static_cast<int>(E), ev};
}

// Version 6 is also the cap setupXdgRole binds with; raising one calls for the other, and for
// table entries for the newer events.
const cWlInterface kWmBase = I("xdg_wm_base", 6, kWmBaseRequests, kWmBaseEvents);
const cWlInterface kXdgSurface = I("xdg_surface", 6, kXdgSurfaceRequests, kXdgSurfaceEvents);
const cWlInterface kToplevel = I("xdg_toplevel", 6, kToplevelRequests, kToplevelEvents);
// Written out by hand because the manager has no events and an empty array cannot be passed to I.
// The 2 must match the length of kDecorManagerRequests.
const cWlInterface kDecorManager{"zxdg_decoration_manager_v1", 1, 2, kDecorManagerRequests, 0, nullptr};
const cWlInterface kDecor = I("zxdg_toplevel_decoration_v1", 1, kDecorRequests, kDecorEvents);

LibwaylandHandle* H(void* data) { return static_cast<LibwaylandHandle*>(data); }
// Wayland's fixed-point numbers have 8 fraction bits, so a raw 384 stands for 1.5.
double Fx(int32_t v) { return Fixed{v}.Float(); }

// Builds a record from the event's arguments and hands it to the callback in the given slot, if
// one is set. The arguments must come in the order of the record's fields, as they are
// brace-initialised by position.
template <class Record, class... Args>
void Emit(void* data, std::function<void(const Record&)> LibwaylandCallbacks::*slot, Args... args) {
  // callbacks() returns a copy made under the lock, so the call below runs unlocked and may itself
  // replace the callbacks.
  auto cb = H(data)->callbacks().*slot;
  if (cb) cb(Record{args...});
}

// Listener tables: one entry per event of the bound version, in event order.
void PingCb(void* data, void* wm, uint32_t serial) { H(data)->onPing(wm, serial); }
void SurfaceConfigureCb(void* data, void* s, uint32_t serial) { H(data)->onSurfaceConfigure(s, serial); }
void ToplevelConfigureCb(void* data, void*, int32_t w, int32_t h, cWlArray* states) {
  H(data)->onToplevelConfigure(w, h, states);
}
void ToplevelCloseCb(void* data, void*) { H(data)->onToplevelClose(); }
// Events that are ignored still need a function, because the library picks the table entry by the
// event's number and calls it.
void ToplevelBoundsCb(void*, void*, int32_t, int32_t) {}
void ToplevelCapsCb(void*, void*, cWlArray*) {}
void DecorConfigureCb(void*, void*, uint32_t) {}

// The library keeps the table's address rather than a copy, so the tables have static lifetime.
// Each signature must match the event's arguments, since the casts remove any compiler check.
const void* const kWmBaseListener[] = {reinterpret_cast<const void*>(&PingCb)};
const void* const kXdgSurfaceListener[] = {reinterpret_cast<const void*>(&SurfaceConfigureCb)};
const void* const kToplevelListener[] = {
    reinterpret_cast<const void*>(&ToplevelConfigureCb), reinterpret_cast<const void*>(&ToplevelCloseCb),
    reinterpret_cast<const void*>(&ToplevelBoundsCb), reinterpret_cast<const void*>(&ToplevelCapsCb)};
const void* const kDecorListener[] = {reinterpret_cast<const void*>(&DecorConfigureCb)};

void SeatCapsCb(void* data, void*, uint32_t caps) { H(data)->onSeatCapabilities(caps); }
void SeatNameCb(void*, void*, const char*) {}
const void* const kSeatListener[] = {reinterpret_cast<const void*>(&SeatCapsCb),
                                     reinterpret_cast<const void*>(&SeatNameCb)};

// The surface arguments of input events carry the library's wl_surface proxy; the
// records carry its object id (0 for none), which the platform compares with SurfaceID().
uint32_t SurfaceID(void* data, void* surface) { return H(data)->ProxyID(surface); }

// The coordinates are relative to the entered surface. A null surface gives the record id 0
// through ProxyID.
void PtrEnterCb(void* d, void*, uint32_t serial, void* s, int32_t x, int32_t y) {
  Emit<PointerEnterEvent>(d, &LibwaylandCallbacks::OnPointerEnter, serial, SurfaceID(d, s), Fx(x), Fx(y));
}
void PtrLeaveCb(void* d, void*, uint32_t serial, void* s) {
  Emit<PointerLeaveEvent>(d, &LibwaylandCallbacks::OnPointerLeave, serial, SurfaceID(d, s));
}
void PtrMotionCb(void* d, void*, uint32_t time, int32_t x, int32_t y) {
  Emit<PointerMotionEvent>(d, &LibwaylandCallbacks::OnPointerMotion, time, Fx(x), Fx(y));
}
void PtrButtonCb(void* d, void*, uint32_t serial, uint32_t time, uint32_t button, uint32_t state) {
  Emit<PointerButtonEvent>(d, &LibwaylandCallbacks::OnPointerButton, serial, time, button, state);
}
void PtrAxisCb(void* d, void*, uint32_t time, uint32_t axis, int32_t value) {
  Emit<PointerAxisEvent>(d, &LibwaylandCallbacks::OnPointerAxis, time, axis, Fx(value));
}
// Pointer events are passed on as they arrive instead of being gathered until the frame event, so
// the frame itself carries nothing to report.
void PtrFrameCb(void*, void*) {}
void PtrAxisSourceCb(void*, void*, uint32_t) {}
void PtrAxisStopCb(void*, void*, uint32_t, uint32_t) {}
void PtrAxisDiscreteCb(void*, void*, uint32_t, int32_t) {}
const void* const kPointerListener[] = {
    reinterpret_cast<const void*>(&PtrEnterCb),      reinterpret_cast<const void*>(&PtrLeaveCb),
    reinterpret_cast<const void*>(&PtrMotionCb),     reinterpret_cast<const void*>(&PtrButtonCb),
    reinterpret_cast<const void*>(&PtrAxisCb),       reinterpret_cast<const void*>(&PtrFrameCb),
    reinterpret_cast<const void*>(&PtrAxisSourceCb), reinterpret_cast<const void*>(&PtrAxisStopCb),
    reinterpret_cast<const void*>(&PtrAxisDiscreteCb)};

// The descriptor belongs to the receiver once the event is delivered, so leaving it open would
// leak one with each keymap.
void KbKeymapCb(void*, void*, uint32_t, int32_t fd, uint32_t) {
  if (fd >= 0) ::close(fd);  // the keymap is never read
}
// Entering is recorded but not reported through a callback; the platform can read it from
// KeyboardFocus(). The keys already held down are ignored.
void KbEnterCb(void* d, void*, uint32_t, void* s, cWlArray*) { H(d)->setKeyboardFocus(SurfaceID(d, s)); }
// The old focus is read before it is cleared, since the record names the surface noted at enter
// rather than the event's own argument. Clearing comes before the callback, so a callback that
// asks KeyboardFocus() already gets 0.
void KbLeaveCb(void* d, void*, uint32_t serial, void*) {
  const uint32_t had = H(d)->KeyboardFocus();
  H(d)->setKeyboardFocus(0);
  Emit<KeyboardLeaveEvent>(d, &LibwaylandCallbacks::OnKeyboardLeave, serial, had);
}
void KbKeyCb(void* d, void*, uint32_t serial, uint32_t time, uint32_t key, uint32_t state) {
  Emit<KeyboardKeyEvent>(d, &LibwaylandCallbacks::OnKey, serial, time, key, state);
}
void KbModifiersCb(void* d, void*, uint32_t serial, uint32_t dep, uint32_t lat, uint32_t lock, uint32_t group) {
  Emit<KeyboardModifiersEvent>(d, &LibwaylandCallbacks::OnModifiers, serial, dep, lat, lock, group);
}
void KbRepeatCb(void*, void*, int32_t, int32_t) {}
const void* const kKeyboardListener[] = {
    reinterpret_cast<const void*>(&KbKeymapCb), reinterpret_cast<const void*>(&KbEnterCb),
    reinterpret_cast<const void*>(&KbLeaveCb),  reinterpret_cast<const void*>(&KbKeyCb),
    reinterpret_cast<const void*>(&KbModifiersCb), reinterpret_cast<const void*>(&KbRepeatCb)};

void TouchDownCb(void* d, void*, uint32_t serial, uint32_t time, void* s, int32_t id, int32_t x, int32_t y) {
  Emit<TouchDownEvent>(d, &LibwaylandCallbacks::OnTouchDown, serial, time, SurfaceID(d, s), id, Fx(x), Fx(y));
}
void TouchUpCb(void* d, void*, uint32_t serial, uint32_t time, int32_t id) {
  Emit<TouchUpEvent>(d, &LibwaylandCallbacks::OnTouchUp, serial, time, id);
}
void TouchMotionCb(void* d, void*, uint32_t time, int32_t id, int32_t x, int32_t y) {
  Emit<TouchMotionEvent>(d, &LibwaylandCallbacks::OnTouchMotion, time, id, Fx(x), Fx(y));
}
void TouchFrameCb(void*, void*) {}
// Cancel has no arguments and its callback takes no record, so it cannot go through Emit.
void TouchCancelCb(void* d, void*) {
  auto cb = H(d)->callbacks().OnTouchCancel;
  if (cb) cb();
}
const void* const kTouchListener[] = {
    reinterpret_cast<const void*>(&TouchDownCb), reinterpret_cast<const void*>(&TouchUpCb),
    reinterpret_cast<const void*>(&TouchMotionCb), reinterpret_cast<const void*>(&TouchFrameCb),
    reinterpret_cast<const void*>(&TouchCancelCb)};

// The seat is bound at most at version 5, so no later event arrives past the tables.
constexpr uint32_t kMaxSeatVersion = 5;

base::Result<std::pair<std::shared_ptr<base::DynamicLibrary>, LibwaylandHandle::Functions*>> LoadFunctions();

}  // namespace

const cWlInterface& XdgWmBaseInterface() { return kWmBase; }
const cWlInterface& XdgSurfaceInterface() { return kXdgSurface; }
const cWlInterface& XdgToplevelInterface() { return kToplevel; }
const cWlInterface& ZxdgDecorationManagerInterface() { return kDecorManager; }
const cWlInterface& ZxdgToplevelDecorationInterface() { return kDecor; }

namespace {

// Serves function and data symbols alike, since both are just addresses cast to the field's type.
// A symbol found at a null address counts as an error, so a resolved field can be used without a
// check.
template <class F>
base::Status Resolve(const base::DynamicLibrary& lib, const char* name, F& out) {
  auto addr = lib.Symbol(name);
  if (!addr) return base::Errorf("wayland: symbol {} not found: {}", name, addr.error());
  if (*addr == nullptr) return base::Errorf("wayland: symbol {} is nil", name);
  out = reinterpret_cast<F>(*addr);
  return {};
}

// Loads the library once per process and gives every handle the same table. A failed attempt
// stores nothing, so the next call tries again from the start.
base::Result<std::pair<std::shared_ptr<base::DynamicLibrary>, LibwaylandHandle::Functions*>> LoadFunctions() {
  static std::mutex mu;
  static std::shared_ptr<base::DynamicLibrary> lib;
  static LibwaylandHandle::Functions fn;
  std::lock_guard lock(mu);
  // A set lib marks a finished load; the mutex makes sure that a second caller sees the full table
  // with it.
  if (lib != nullptr) return std::make_pair(lib, &fn);
  auto l = base::DynamicLibrary::Open("libwayland-client.so.0");
  if (!l) return base::Errorf("wayland: failed to load libwayland-client.so.0: {}", l.error());
  // Symbols go into a local table first, so one missing symbol cannot leave the shared table half
  // filled.
  LibwaylandHandle::Functions f{};
  const auto& L = **l;
  // The braced list is evaluated in full, left to right, before the loop looks at it. With several
  // symbols missing, the error returned is the first in this order.
  for (auto st : {Resolve(L, "wl_display_connect", f.displayConnect),
                  Resolve(L, "wl_display_disconnect", f.displayDisconnect),
                  Resolve(L, "wl_display_flush", f.displayFlush),
                  Resolve(L, "wl_proxy_marshal_array_constructor", f.proxyMarshal),
                  Resolve(L, "wl_proxy_marshal_array_constructor_versioned", f.proxyMarshalV),
                  Resolve(L, "wl_proxy_destroy", f.proxyDestroy), Resolve(L, "wl_proxy_add_listener", f.addListener),
                  Resolve(L, "wl_display_roundtrip", f.displayRoundtrip),
                  Resolve(L, "wl_display_get_fd", f.displayGetFd),
                  Resolve(L, "wl_display_prepare_read", f.displayPrepareRead),
                  Resolve(L, "wl_display_read_events", f.displayReadEvents),
                  Resolve(L, "wl_display_cancel_read", f.displayCancelRead),
                  Resolve(L, "wl_display_dispatch_pending", f.displayDispatchPending),
                  Resolve(L, "wl_display_create_queue", f.displayCreateQueue),
                  Resolve(L, "wl_event_queue_destroy", f.eventQueueDestroy),
                  Resolve(L, "wl_proxy_set_queue", f.proxySetQueue),
                  Resolve(L, "wl_display_prepare_read_queue", f.displayPrepareReadQueue),
                  Resolve(L, "wl_display_dispatch_queue_pending", f.displayDispatchQueuePending),
                  Resolve(L, "wl_proxy_get_id", f.proxyGetID),
                  Resolve(L, "wl_registry_interface", f.registryInterface),
                  Resolve(L, "wl_compositor_interface", f.compositorInterface),
                  Resolve(L, "wl_surface_interface", f.surfaceInterface),
                  Resolve(L, "wl_seat_interface", f.seatInterface),
                  Resolve(L, "wl_pointer_interface", f.pointerInterface),
                  Resolve(L, "wl_keyboard_interface", f.keyboardInterface),
                  Resolve(L, "wl_touch_interface", f.touchInterface)}) {
    if (!st) return std::unexpected(st.error());
  }
  fn = f;
  lib = *l;
  return std::make_pair(lib, &fn);
}

}  // namespace

// Returns a handle whose window has already been through its first configure, or an error with
// everything torn down. The caller has no callbacks in place yet; SetCallbacks makes up for the
// configure it missed.
base::Result<std::unique_ptr<LibwaylandHandle>> OpenLibwayland(const LibwaylandGlobals& globals) {
  auto fns = LoadFunctions();
  if (!fns) return std::unexpected(fns.error());
  // The handle's address becomes the listeners' data pointer, so the object must stay where it is;
  // it lives on the heap and cannot be copied.
  std::unique_ptr<LibwaylandHandle> h(new LibwaylandHandle());
  h->lib_ = fns->first;
  h->fn_ = fns->second;
  // setup stores each proxy in its field as soon as it exists, so Close can clean up from
  // whichever step failed.
  if (auto st = h->setup(globals); !st) {
    h->Close();  // proxies first, then the connection
    return std::unexpected(st.error());
  }
  return h;
}

LibwaylandHandle::~LibwaylandHandle() { Close(); }

// Sends a request that creates an object and returns its proxy. It fits the signatures n and no,
// with the new id first and at most one object after it.
base::Result<void*> LibwaylandHandle::marshalConstructor(void* proxy, uint32_t opcode, const cWlInterface* iface,
                                                         void* object) {
  // Slot 0 is a placeholder the library fills with the new id. For get_xdg_surface slot 1 holds
  // surface_; for get_toplevel it is null and the signature does not read it.
  uint64_t args[8] = {0, reinterpret_cast<uint64_t>(object)};
  void* p = fn_->proxyMarshal(proxy, opcode, args, iface);
  if (p == nullptr) return base::Errorf("wl_proxy_marshal_array_constructor returned NULL (opcode {})", opcode);
  return p;
}

// Binds a global by its number. The version is passed twice: in the arguments for the compositor,
// and to the library so that the proxy does not take the registry's version.
base::Result<void*> LibwaylandHandle::registryBind(uint32_t name, const cWlInterface* iface, uint32_t version) {
  // An untyped new id travels as interface name, version and id, so bind has four arguments
  // although its protocol description shows two.
  uint64_t args[8] = {name, reinterpret_cast<uint64_t>(iface->name), version, 0};
  void* p = fn_->proxyMarshalV(registry_, 0, args, iface, version);
  if (p == nullptr) return base::Errorf("registry bind failed for global {} version {}", name, version);
  return p;
}

// Queues a request that creates nothing. Slots not given are zero, which also serves as a null
// object, and values past the eighth are dropped.
void LibwaylandHandle::marshalVoid(void* proxy, uint32_t opcode, std::initializer_list<uint64_t> list) {
  uint64_t args[8] = {};
  std::copy_n(list.begin(), std::min<size_t>(list.size(), 8), args);
  fn_->proxyMarshal(proxy, opcode, args, nullptr);
}

// The handle itself is the data pointer that H casts back. A listener has to be in place before
// the proxy's first event is dispatched, or that event is lost.
base::Status LibwaylandHandle::addListener(void* proxy, const void* table) {
  int r = fn_->addListener(proxy, table, this);
  if (r < 0) return base::Errorf("wl_proxy_add_listener failed: {}", r);
  return {};
}

base::Status LibwaylandHandle::flush() {
  int r = fn_->displayFlush(display_);
  // EAGAIN means the socket is full for now; the unsent rest stays in the library's buffer for a
  // later flush, so it counts as success.
  if (r < 0 && errno != EAGAIN) return base::Errorf("wl_display_flush failed: {}", r);
  return {};
}

// Blocks until the compositor has processed everything sent so far, dispatching the default queue
// meanwhile. Listeners therefore run inside this call.
base::Status LibwaylandHandle::roundtrip() {
  int r = fn_->displayRoundtrip(display_);
  if (r < 0) return base::Errorf("wl_display_roundtrip failed: {}", r);
  return {};
}

// Connects and creates the bare surface, then leaves the window role to setupXdgRole. A step that
// fails returns at once, and OpenLibwayland does the cleaning up.
base::Status LibwaylandHandle::setup(const LibwaylandGlobals& g) {
  // A null name lets the library choose the display from the environment.
  display_ = fn_->displayConnect(nullptr);
  if (display_ == nullptr) return std::unexpected(base::NewError("wayland: wl_display_connect(NULL) returned NULL"));
  // The display is itself a proxy, and its request 1 is get_registry. No registry listener is
  // needed, because the global numbers come from the caller.
  auto reg = marshalConstructor(display_, 1, fn_->registryInterface);
  if (!reg) return base::Errorf("wayland: failed to get registry: {}", reg.error());
  registry_ = *reg;
  // The lower of the offered version and the cap is bound: an offer of 6 gives 4, an offer of 3
  // stays 3. Asking for more than is offered would be a protocol error.
  auto comp = registryBind(g.CompositorName, fn_->compositorInterface, std::min<uint32_t>(g.CompositorVersion, 4));
  if (!comp) return base::Errorf("wayland: failed to bind compositor: {}", comp.error());
  compositor_ = *comp;
  auto surf = marshalConstructor(compositor_, 0, fn_->surfaceInterface);
  if (!surf) return base::Errorf("wayland: failed to create surface: {}", surf.error());
  surface_ = *surf;
  if (auto st = flush(); !st) return base::Errorf("wayland: flush failed: {}", st.error());
  return setupXdgRole(g);
}

// Turns the surface into a toplevel and waits for its first configure. The order matters: role and
// listeners, then the optional state, then a commit without a buffer, then the round trip that
// brings the configure.
base::Status LibwaylandHandle::setupXdgRole(const LibwaylandGlobals& g) {
  auto wm = registryBind(g.XdgWmBaseName, &kWmBase, std::min<uint32_t>(g.XdgWmBaseVersion, 6));
  if (!wm) return base::Errorf("wayland: failed to bind xdg_wm_base: {}", wm.error());
  xdgWmBase_ = *wm;
  if (auto st = addListener(xdgWmBase_, kWmBaseListener); !st) {
    return base::Errorf("wayland: failed to add xdg_wm_base listener: {}", st.error());
  }
  auto xs = marshalConstructor(xdgWmBase_, 2, &kXdgSurface, surface_);
  if (!xs) return base::Errorf("wayland: failed to create xdg_surface: {}", xs.error());
  xdgSurface_ = *xs;
  if (auto st = addListener(xdgSurface_, kXdgSurfaceListener); !st) {
    return base::Errorf("wayland: failed to add xdg_surface listener: {}", st.error());
  }
  auto tl = marshalConstructor(xdgSurface_, 1, &kToplevel);
  if (!tl) return base::Errorf("wayland: failed to create xdg_toplevel: {}", tl.error());
  xdgToplevel_ = *tl;
  if (auto st = addListener(xdgToplevel_, kToplevelListener); !st) {
    return base::Errorf("wayland: failed to add xdg_toplevel listener: {}", st.error());
  }
  // Decoration and seat are extras, so their failures are not returned and the window works
  // without them.
  setupDecoration(g);
  setupSeat(g);
  // Asked for before the first commit, so that the first configure can already carry the
  // fullscreen size.
  if (g.Fullscreen) SetFullscreen(true);
  // This first commit has no buffer attached; it tells the compositor that the initial state is
  // complete and makes it send the configure.
  marshalVoid(surface_, 6);  // commit
  if (auto st = flush(); !st) return base::Errorf("wayland: flush before roundtrip failed: {}", st.error());
  if (auto st = roundtrip(); !st) return base::Errorf("wayland: roundtrip for xdg configure failed: {}", st.error());
  // An acknowledgement sent by onSurfaceConfigure during the round trip takes effect with a
  // commit, which this one provides.
  marshalVoid(surface_, 6);
  if (auto st = flush(); !st) return base::Errorf("wayland: flush after xdg setup failed: {}", st.error());
  // The toplevel's events get a queue of their own, which PollToplevel can take while a
  // graphics driver presents through this connection: they only change window state.
  toplevelQueue_ = fn_->displayCreateQueue(display_);
  if (toplevelQueue_ == nullptr) return std::unexpected(base::NewError("wayland: wl_display_create_queue failed"));
  // Done only now because the round trip dispatches just the default queue; moved earlier, the
  // first toplevel configure would have stayed undelivered.
  fn_->proxySetQueue(xdgToplevel_, toplevelQueue_);
  return {};
}

// Each failure just ends the attempt, leaving later fields null, and HasDecoration reports whether
// a decoration object was made.
void LibwaylandHandle::setupDecoration(const LibwaylandGlobals& g) {
  if (g.DecorationName == 0) return;
  auto mgr = registryBind(g.DecorationName, &kDecorManager, std::min<uint32_t>(g.DecorationVersion, 1));
  if (!mgr) return;
  decorManager_ = *mgr;
  auto dec = marshalConstructor(decorManager_, 1, &kDecor, xdgToplevel_);
  if (!dec) return;
  toplevelDecor_ = *dec;
  if (!addListener(toplevelDecor_, kDecorListener)) return;
  marshalVoid(toplevelDecor_, 1, {2});  // server-side
}

void LibwaylandHandle::setupSeat(const LibwaylandGlobals& g) {
  if (g.SeatName == 0) return;
  // An offer of 8 binds 5, and an offer of 2 stays 2. The result is kept because
  // onSeatCapabilities needs it to know whether release exists.
  seatVersion_ = std::min(g.SeatVersion, kMaxSeatVersion);
  auto seat = registryBind(g.SeatName, fn_->seatInterface, seatVersion_);
  if (!seat) return;
  seat_ = *seat;
  (void)addListener(seat_, kSeatListener);
}

// The event carries the full set of devices, not a change. If 3 (pointer and keyboard) is followed
// by 1, the pointer is left alone, the keyboard is released and touch, having no proxy, is
// skipped.
void LibwaylandHandle::onSeatCapabilities(uint32_t caps) {
  // A device is made when the seat offers it, and released when the seat no longer does,
  // so that one offered again later is made afresh.
  auto follow = [&](void*& slot, uint32_t bit, uint32_t getOpcode, uint32_t releaseOpcode,
                    const cWlInterface* iface, const void* table) {
    if ((caps & bit) == 0) {
      if (slot == nullptr) return;
      // The release request goes out before the proxy is destroyed, as it needs the proxy to be
      // sent on. Below version 3 just the local proxy goes.
      if (seatVersion_ >= 3) marshalVoid(slot, releaseOpcode);  // release came with version 3
      fn_->proxyDestroy(slot);
      slot = nullptr;
      return;
    }
    // An existing device is kept; making a second one would deliver its events twice.
    if (slot != nullptr) return;
    auto dev = marshalConstructor(seat_, getOpcode, iface);
    if (!dev) return;
    slot = *dev;
    (void)addListener(slot, table);
  };
  follow(pointer_, SeatCapabilityPointer, 0, pointerRelease, fn_->pointerInterface, kPointerListener);
  follow(keyboard_, SeatCapabilityKeyboard, 1, keyboardRelease, fn_->keyboardInterface, kKeyboardListener);
  follow(touch_, SeatCapabilityTouch, 2, touchRelease, fn_->touchInterface, kTouchListener);
  // A destroyed keyboard delivers no leave event, so without this the old surface would seem to
  // keep the focus. No leave callback is made here.
  if (keyboard_ == nullptr) setKeyboardFocus(0);
}

// Echoes the ping's serial with pong, request 3. It is only queued here; the flush at the end of
// PollEvents sends it.
void LibwaylandHandle::onPing(void* wm_base, uint32_t serial) { marshalVoid(wm_base, 3, {serial}); }

// Ends a configure sequence. The size it refers to reached gate_ through onToplevelConfigure,
// which therefore has to be dispatched first.
void LibwaylandHandle::onSurfaceConfigure(void* xdg_surface, uint32_t serial) {
  const auto answer = gate_.Configure(serial);
  if (answer == ConfigureGate::Answer::Hold) return;  // acknowledged with the frame of its size
  marshalVoid(xdg_surface, 4, {serial});              // ack_configure
  // An acknowledgement takes effect with the surface's next commit, so this answer supplies one at
  // once instead of leaving it to a later frame.
  if (answer == ConfigureGate::Answer::AckAndCommit) marshalVoid(surface_, 6);
}

// Must run before the driver's commit, because an acknowledgement applies to the commit after it;
// sent later, it would be tied to the following frame. Nothing is flushed here.
void LibwaylandHandle::FrameCommitting(int64_t width, int64_t height) {
  if (xdgSurface_ == nullptr) return;
  // The driver's commit that follows carries the acknowledgement.
  if (auto serial = gate_.Frame(width, height)) marshalVoid(xdgSurface_, 4, {*serial});
}

// The gate calls the function given to it only if a request is due again, and the flag then limits
// the flush to that case.
base::Status LibwaylandHandle::FrameCommitted() {
  if (xdgToplevel_ == nullptr) return {};
  bool sent = false;
  gate_.Committed([&](bool on) {
    sendFullscreen(on);
    sent = true;
  });
  return sent ? flush() : base::Status{};
}

void LibwaylandHandle::onToplevelConfigure(int32_t width, int32_t height, const cWlArray* states) {
  bool stateSized = false;
  if (states != nullptr && states->data != nullptr) {
    // The array's size is in bytes, so 8 bytes hold two states; a trailing piece shorter than four
    // bytes is ignored.
    const size_t n = states->size / sizeof(uint32_t);
    for (size_t i = 0; i < n; ++i) {
      uint32_t state = 0;
      // Copying the bytes makes no assumption about the alignment of the array's data.
      std::memcpy(&state, static_cast<const uint8_t*>(states->data) + i * sizeof(uint32_t), sizeof state);
      if (state == XdgToplevelStateFullscreen || state == XdgToplevelStateMaximized) stateSized = true;
    }
  }
  // The gate learns the size before the callback runs and before the xdg_surface configure that
  // closes this sequence.
  gate_.Toplevel(width, height);
  decltype(LibwaylandCallbacks::OnToplevelConfigure) cb;
  {
    // Storing the configure and copying the callback under one lock pairs with SetCallbacks: a
    // configure arriving at that moment is either replayed there or delivered here to the new
    // callback, not lost.
    std::lock_guard lock(mu_);
    lastToplevel_ = {width, height, stateSized};
    cb = callbacks_.OnToplevelConfigure;
  }
  if (cb) cb(width, height, stateSized);
}

void LibwaylandHandle::onToplevelClose() {
  auto cb = callbacks().OnClose;
  if (cb) cb();
}

// Returns a copy so that callers can invoke a callback without holding mu_, which a callback that
// re-enters the handle would otherwise deadlock on.
LibwaylandCallbacks LibwaylandHandle::callbacks() {
  std::lock_guard lock(mu_);
  return callbacks_;
}

// Replaces the whole set, then replays the last toplevel configure, if there was one, on the
// calling thread and outside the lock. A caller must be ready for that callback before this
// returns.
void LibwaylandHandle::SetCallbacks(LibwaylandCallbacks callbacks) {
  std::optional<std::tuple<int32_t, int32_t, bool>> last;
  decltype(LibwaylandCallbacks::OnToplevelConfigure) cb;
  {
    std::lock_guard lock(mu_);
    callbacks_ = std::move(callbacks);
    last = lastToplevel_;
    cb = callbacks_.OnToplevelConfigure;
  }
  // The first configure came during set-up, before there were callbacks: a fullscreen
  // window's size is in it.
  if (last && cb) cb(std::get<0>(*last), std::get<1>(*last), std::get<2>(*last));
}

void LibwaylandHandle::SetTitle(const std::string& text) {
  if (xdgToplevel_ == nullptr || text.empty()) return;
  // The library serialises the string within the marshal call, so the copy need not outlive this
  // function.
  std::string copy = text;
  marshalVoid(xdgToplevel_, 2, {reinterpret_cast<uint64_t>(copy.c_str())});
}

void LibwaylandHandle::SetAppID(const std::string& text) {
  if (xdgToplevel_ == nullptr || text.empty()) return;
  std::string copy = text;
  marshalVoid(xdgToplevel_, 3, {reinterpret_cast<uint64_t>(copy.c_str())});
}

void LibwaylandHandle::SetMinSize(int32_t width, int32_t height) {
  // The cast keeps the sign bits from spreading through the 8-byte slot: -1 becomes 4294967295,
  // whose low 32 bits are still -1. Like the maximum, the limit applies from the surface's next
  // commit, and 0 means no limit.
  if (xdgToplevel_ != nullptr) marshalVoid(xdgToplevel_, 8, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
}

void LibwaylandHandle::SetMaxSize(int32_t width, int32_t height) {
  if (xdgToplevel_ != nullptr) marshalVoid(xdgToplevel_, 7, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
}

// The gate receives the sending function along with the wish, and may hand the same request to
// FrameCommitted to be sent again.
void LibwaylandHandle::SetFullscreen(bool on) {
  if (xdgToplevel_ == nullptr) return;
  gate_.StateRequest(on, [this](bool f) { sendFullscreen(f); });
}

void LibwaylandHandle::sendFullscreen(bool on) {
  if (on) {
    marshalVoid(xdgToplevel_, 11, {0});  // set_fullscreen on no output in particular
  } else {
    marshalVoid(xdgToplevel_, 12);  // unset_fullscreen
  }
}

// Turns a null surface argument into 0, the id that stands for no surface, instead of passing it
// to the library.
uint32_t LibwaylandHandle::ProxyID(void* proxy) const {
  return proxy != nullptr ? fn_->proxyGetID(proxy) : 0;
}

int LibwaylandHandle::Fd() const { return display_ != nullptr ? fn_->displayGetFd(display_) : -1; }

// Follows the library's scheme for several readers: prepare, then read or cancel, then dispatch. A
// read sorts events into all queues, but just the chosen one is dispatched, plus the toplevel's
// when the default queue is asked for.
base::Status LibwaylandHandle::readAndDispatch(void* queue) {
  auto prepare = [&] {
    return queue == nullptr ? fn_->displayPrepareRead(display_) : fn_->displayPrepareReadQueue(display_, queue);
  };
  // The toplevel's configure precedes its xdg_surface's on the wire but lies in a queue of
  // its own: it is dispatched first, so that the surface's configure finds the size it
  // asks for (ConfigureGate).
  auto dispatch = [&] {
    if (queue == nullptr && toplevelQueue_ != nullptr && fn_->displayDispatchQueuePending(display_, toplevelQueue_) < 0) {
      return -1;
    }
    return queue == nullptr ? fn_->displayDispatchPending(display_)
                            : fn_->displayDispatchQueuePending(display_, queue);
  };
  // Preparing fails while the queue still holds events, so they are dispatched until it is empty.
  // An error in the loop needs no cancel, since no read is prepared then.
  while (prepare() != 0) {
    if (dispatch() < 0) return std::unexpected(base::NewError("wayland: library dispatch failed"));
  }
  // Only read when there is something: another reader (a driver presenting through this
  // connection) would otherwise keep read_events waiting until the socket has data.
  pollfd p{fn_->displayGetFd(display_), POLLIN, 0};
  // The zero timeout keeps this from blocking. A hung-up socket also counts as ready, so the read
  // below runs and reports the broken connection.
  if (::poll(&p, 1, 0) > 0) {
    if (fn_->displayReadEvents(display_) < 0) return std::unexpected(base::NewError("wayland: library read failed"));
  } else {
    // Each successful prepare must end in a read or a cancel; one left open would make other
    // readers of the connection wait for this thread.
    fn_->displayCancelRead(display_);
  }
  if (dispatch() < 0) return std::unexpected(base::NewError("wayland: library dispatch failed"));
  return {};
}

// Flushes before reading so that queued requests go out, and again afterwards for the pongs and
// acknowledgements the listeners queued. The first result is ignored because the last flush is
// checked.
base::Status LibwaylandHandle::PollEvents() {
  if (display_ == nullptr) return std::unexpected(base::NewError("wayland: library connection closed"));
  (void)fn_->displayFlush(display_);
  if (auto st = readAndDispatch(nullptr); !st) return st;
  if (fn_->displayFlush(display_) < 0 && errno != EAGAIN) {
    return std::unexpected(base::NewError("wayland: library flush failed"));
  }
  return {};
}

base::Status LibwaylandHandle::PollToplevel() {
  if (display_ == nullptr) return std::unexpected(base::NewError("wayland: library connection closed"));
  // Before the toplevel has its own queue there is nothing to take, and passing null on would
  // dispatch the default queue instead.
  if (toplevelQueue_ == nullptr) return {};
  return readAndDispatch(toplevelQueue_);
}

bool LibwaylandHandle::HasPending() {
  if (display_ == nullptr) return false;
  // A queue that has events refuses to prepare a read; one that prepares is empty, and
  // the read is cancelled again.
  if (toplevelQueue_ != nullptr) {
    // The toplevel's queue is checked first and its prepared read cancelled before the default
    // queue is tried, so no read stays open on any path. Nothing is read or dispatched.
    if (fn_->displayPrepareReadQueue(display_, toplevelQueue_) != 0) return true;
    fn_->displayCancelRead(display_);
  }
  if (fn_->displayPrepareRead(display_) != 0) return true;
  fn_->displayCancelRead(display_);
  return false;
}

// shutdown, unlike close, keeps the descriptor number taken, so a thread still polling it cannot
// end up on an unrelated file.
void LibwaylandHandle::CutConnection() {
  const int fd = Fd();
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

void LibwaylandHandle::Close() {
  if (fn_ == nullptr) return;
  // Children come before the objects they were made from: devices before the seat, the decoration
  // before the toplevel, the roles before the surface. Each field is cleared, which makes a second
  // call harmless.
  for (void** p : {&touch_, &keyboard_, &pointer_, &seat_, &toplevelDecor_, &decorManager_, &xdgToplevel_,
                   &xdgSurface_, &xdgWmBase_, &surface_, &compositor_, &registry_}) {
    if (*p != nullptr) {
      fn_->proxyDestroy(*p);
      *p = nullptr;
    }
  }
  // The queue goes after the toplevel proxy assigned to it and before the display it was created
  // on.
  if (toplevelQueue_ != nullptr) {
    fn_->eventQueueDestroy(toplevelQueue_);
    toplevelQueue_ = nullptr;
  }
  // Disconnecting closes the socket and frees the display, so pointers taken earlier from
  // Display() and Surface() are dangling from here on. A GPU surface made from them has to be gone
  // first.
  if (display_ != nullptr) {
    fn_->displayDisconnect(display_);
    display_ = nullptr;
  }
}

}  // namespace orvane::platform::wayland
