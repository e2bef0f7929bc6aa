/*
 * Runs one X11 window over a protocol connection of its own, and opens a second connection through
 * Xlib whose display pointer GetHandle gives out for GPU rendering. Init connects, creates and
 * maps the window and then publishes the state. From then on PollEvents turns server events into a
 * queue of platform events, and BlitPixels reorders a frame's bytes to suit the root visual and
 * sends it. The connection, window and size are guarded by mu_, the event queue by eventMu_ and
 * the callbacks by callbackMu_. Destroy releases the server's resources before it closes the
 * connection that owns them.
 */
#include "orvane/internal/platform/x11/platform.h"

#include <poll.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "base/numeric.h"
#include "base/text.h"

namespace orvane::platform::x11 {

namespace {

std::string Hex(uintptr_t v) { return fmt::format("{:#x}", v); }

// The innermost error of a chain: what actually went wrong, without each layer's prefix.
base::Error rootCause(base::Error e) {
  // Follows the first cause at each level until an error has none; an error without causes comes
  // back unchanged.
  for (std::vector<base::Error> causes = e.Causes(); !causes.empty(); causes = e.Causes()) e = causes.front();
  return e;
}

// Loads Xlib at run time, so a machine without it still gets a window. Both symbols are looked up
// before the display is opened, so a failed lookup leaves no display open. The handle keeps the
// library alongside the pointers, because the close function lives in it.
base::Result<xlibHandle> openXlibDisplay() {
  using OpenFn = void* (*)(const char*);
  auto lib = base::DynamicLibrary::Open("libX11.so.6");
  if (!lib) return base::Errorf("x11: failed to load libX11.so.6: {}", lib.error());
  auto open_sym = (*lib)->Symbol("XOpenDisplay");
  if (!open_sym) return base::Errorf("x11: XOpenDisplay symbol not found: {}", open_sym.error());
  auto close_sym = (*lib)->Symbol("XCloseDisplay");
  if (!close_sym) return base::Errorf("x11: XCloseDisplay symbol not found: {}", close_sym.error());
  const char* env = std::getenv("DISPLAY");
  const std::string display = env != nullptr ? env : "";
  // A null name makes Xlib choose the display itself, so an unset and an empty DISPLAY are treated
  // alike.
  void* dpy = reinterpret_cast<OpenFn>(*open_sym)(display.empty() ? nullptr : display.c_str());
  if (dpy == nullptr) return base::Errorf("x11: XOpenDisplay({}) returned NULL", base::Quote(display));
  const auto ptr = reinterpret_cast<uintptr_t>(dpy);
  logger()->Info("XOpenDisplay succeeded", {{"DISPLAY", display}, {"display_ptr", Hex(ptr)}});
  return xlibHandle{*lib, ptr, reinterpret_cast<xlibHandle::CloseFn>(*close_sym)};
}

// Where each channel of an RGBA pixel goes in the 4 bytes of the server's pixel: the
// root visual's masks must each cover one whole byte, and the remaining byte takes alpha.
struct PixelLayout {
  // Byte offsets within a pixel in memory. The defaults describe the order blue, green, red,
  // alpha.
  int r = 2, g = 1, b = 0, a = 3;
};

// Finds the root visual, checks that its pixels are 32-bit TrueColor, and turns each colour mask
// into a byte offset. Other visuals are an error, since toServerLayout can only move whole bytes
// within 4-byte pixels.
base::Result<PixelLayout> rootPixelLayout(const SetupInfo& setup, const ScreenInfo& screen) {
  const VisualType* visual = nullptr;
  for (const DepthInfo& d : screen.Depths) {
    for (const VisualType& v : d.Visuals) {
      if (v.VisualID == screen.RootVisual) visual = &v;
    }
  }
  bool bpp32 = false;
  // Depth counts the significant bits, not the storage: a depth of 24 may be stored in 24 or 32
  // bits, and only the pixmap format tells which.
  for (const PixmapFormat& f : setup.PixmapFormats) bpp32 |= f.Depth == screen.RootDepth && f.BitsPerPixel == 32;
  if (visual == nullptr || visual->Class != VisualClassTrueColor || !bpp32) {
    return base::Errorf("x11: BlitPixels: root visual is not TrueColor at 32 bits per pixel");
  }
  // The offset in memory of the byte a mask covers, or -1 if it isn't exactly one aligned byte.
  // Mask 0xFF0000 has shift 16 and index 2: byte 2 when the server's images are least significant
  // byte first, byte 1 when they are not. A 10-bit mask such as 0x3FF00000 has shift 20 and is
  // refused.
  auto byte_of = [&](uint32_t mask) -> int {
    const int shift = std::countr_zero(mask);
    // The zero test must come first: a zero mask gives a shift of 32, and shifting a 32-bit value
    // by that much is undefined.
    if (mask == 0 || shift % 8 != 0 || mask != (0xFFu << shift)) return -1;
    const int index = shift / 8;
    return setup.ImageByteOrder == 0 ? index : 3 - index;
  };
  PixelLayout l{byte_of(visual->RedMask), byte_of(visual->GreenMask), byte_of(visual->BlueMask), 0};
  // The three offsets must differ, or channels would overwrite each other and the subtraction
  // below would not yield the free byte.
  if (l.r < 0 || l.g < 0 || l.b < 0 || l.r == l.g || l.g == l.b || l.r == l.b) {
    return base::Errorf("x11: BlitPixels: unsupported root visual masks");
  }
  // The four offsets 0 to 3 add up to 6, so what the colours leave is alpha's: with red 2, green 1
  // and blue 0, alpha gets 3.
  l.a = 6 - l.r - l.g - l.b;
  return l;
}

// Pixels moved into the server's byte positions, row by row: each source row holds
// `width` 4-byte pixels whose channels lie at the bytes `source` names, and the rows are
// packed in `out`. Each pixel is one little-endian word whose bytes are shifted to their
// places: the shifts are the same for every pixel, so the loop vectorises.
void toServerLayout(std::span<const uint8_t> pixels, size_t width, size_t height, size_t stride,
                    const PixelLayout& source, const PixelLayout& layout, uint8_t* __restrict out) {
  static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");
  const auto shift = [](int byte) { return 8u * static_cast<unsigned>(byte); };
  const unsigned r = shift(layout.r), g = shift(layout.g), b = shift(layout.b), a = shift(layout.a);
  const unsigned sr = shift(source.r), sg = shift(source.g), sb = shift(source.b), sa = shift(source.a);
  for (size_t y = 0; y < height; ++y) {
    // The restrict qualifiers promise that input and output don't overlap, so a frame cannot be
    // converted in place.
    const uint8_t* __restrict in = pixels.data() + y * stride;
    uint8_t* __restrict row = out + y * width * 4;
    for (size_t i = 0; i < width * 4; i += 4) {
      uint32_t p;
      // Copying through memcpy allows rows that are not aligned to 4 bytes, which a caller's
      // stride may produce.
      std::memcpy(&p, in + i, 4);
      // RGBA bytes 11 22 33 44 (hex) read as p = 0x44332211. With red going to byte 2, green to 1,
      // blue to 0 and alpha to 3, q is 0x44112233, stored as 33 22 11 44.
      const uint32_t q = (p >> sr & 0xFFu) << r | (p >> sg & 0xFFu) << g | (p >> sb & 0xFFu) << b |
                         (p >> sa & 0xFFu) << a;
      std::memcpy(row + i, &q, 4);
    }
  }
}

}  // namespace

// Closes the display at most once: display becomes 0 on each path that had one, so a second call
// returns at once.
void xlibHandle::close() {
  if (display == 0 || xCloseDisplay == nullptr) return;
  using NumberFn = int (*)(void*);
  // The lookup is optional. Without this function the state of the connection can't be tested, and
  // the display is closed the ordinary way.
  auto number = lib != nullptr ? lib->Lookup<NumberFn>("XConnectionNumber") : nullptr;
  if (number != nullptr) {
    pollfd p{number(reinterpret_cast<void*>(display)), POLLIN, 0};
    // A zero timeout only samples the socket. When the server has gone, XCloseDisplay is skipped,
    // because it would talk to the dead connection and Xlib's default I/O error handler ends the
    // process.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      display = 0;
      return;
    }
  }
  (void)xCloseDisplay(reinterpret_cast<void*>(display));
  display = 0;
}

// Reads the first usable Xft.dpi line of a resource database, or gives 0 if there is none.
// "Xft.dpi:\t144\n" yields 144. A line whose value is malformed or not positive is passed over,
// and the search goes on with the next.
double parseXftDPI(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto trim = [&](std::string_view s) {
    const size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  };
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    // Step past this line before judging it, so that the continue below can't loop on the same
    // text. The last line may lack a newline.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() < 8 || !line.starts_with("Xft.dpi:")) continue;
    const std::string_view value = trim(line.substr(8));
    double dpi = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    // The number must fill the whole value: "96dpi" stops early at the "d" and is rejected.
    // from_chars skips no leading spaces, which is why the value was trimmed.
    if (ec == std::errc() && ptr == value.data() + value.size() && dpi > 0) return dpi;
  }
  return 0;
}

// Chooses the scale from the configured DPI first, then from the monitor's physical size, and
// otherwise 1. Both sources must give a scale between 0.5 and 8 to be believed.
double scaleFromScreen(std::string_view resources, uint16_t width_px, uint16_t width_mm) {
  const double dpi = parseXftDPI(resources);
  // A configured DPI is used unrounded: 144 / 96 gives 1.5. One outside 48 to 768 is ignored, and
  // the physical size is tried instead.
  if (dpi > 0 && dpi / 96 >= 0.5 && dpi / 96 <= 8) return dpi / 96;
  // A server may report a width of 0 mm, which must not reach the division.
  if (width_mm != 0) {
    const double s = 25.4 * width_px / width_mm / 96;
    // The measured scale is only approximate, so it is ignored within 0.1 of 1 and otherwise
    // rounded to quarters. 3840 pixels over 600 mm give about 1.69, which becomes 1.75.
    if (s >= 0.5 && s <= 8 && std::abs(s - 1) > 0.1) return std::round(4 * s) / 4;
  }
  return 1;
}

// Takes no lock itself, because resourcesChanged calls it with mu_ held and InitWithConnection
// before the connection is shared. A failed property read leaves the resources empty, so the
// physical size decides.
double Platform::queryScaleFactor(Connection& conn) {
  const ScreenInfo* screen = conn.DefaultScreen();
  if (screen == nullptr) return 1;
  std::string resources;
  if (screen->Root != 0) {
    auto prop = conn.GetProperty(screen->Root, AtomResourceManager, 0, 0, 8192, false);
    if (prop) resources.assign(prop->Data.begin(), prop->Data.end());
  }
  return scaleFromScreen(resources, screen->WidthInPixels, screen->WidthInMillimeters);
}

base::Status Platform::Init(const Config& config) {
  // The connection's errors already say "x11: failed to connect to <address>".
  auto conn = Connect();
  if (!conn) return conn.error();
  // This call locks mu_ itself, so Init takes the lock only after it has returned.
  if (auto s = InitWithConnection(std::move(*conn), config); !s) return s;
  auto xlib = openXlibDisplay();
  // A missing Xlib is not a failure of Init: the window works and BlitPixels can draw, but
  // GetHandle returns zeros.
  if (!xlib) {
    std::fprintf(stderr, "orvane: warning: %s (GPU rendering unavailable)\n", xlib.error().Message().c_str());
  }
  std::lock_guard lock(mu_);
  if (xlib) xlib_ = std::move(*xlib);
  if (xlib_) {
    logger()->Info("x11 init complete", {{"window", Hex(window_)}, {"display", Hex(xlib_->display)}});
  } else {
    logger()->Warn("x11 init without xlib", {{"window", Hex(window_)}});
  }
  return base::Ok();
}

// Does all its work on the local connection and stores into the members only at the end, so a
// failed step leaves the platform's state as it was.
base::Status Platform::InitWithConnection(std::unique_ptr<Connection> conn, const Config& config) {
  // Each failing step closes the connection (the unique_ptr going out of scope).
  auto atoms = conn->InternStandardAtoms();
  // The atoms come first because the title, protocol and hint calls below need them.
  if (!atoms) return base::Errorf("x11: failed to intern atoms: {}", atoms.error());
  // The configured size is logical; the server counts pixels.
  const double scale = queryScaleFactor(*conn);
  // Logical size to pixels, kept within the protocol's 16 bits: 800 at scale 1.5 becomes 1200,
  // while 50000 at scale 2 would be 100000 and is held at 65535.
  auto pixels = [scale](int64_t logical) {
    return static_cast<uint16_t>(std::clamp<int64_t>(
        base::SaturatingCast<int64_t>(std::round(static_cast<double>(logical) * scale)), 0, 0xFFFF));
  };
  WindowConfig wc{config.Title,
                  pixels(config.Width),
                  pixels(config.Height),
                  0,
                  0,
                  config.Resizable,
                  config.Fullscreen};
  auto window = conn->CreateWindow(wc);
  if (!window) return base::Errorf("x11: failed to create window: {}", window.error());
  if (auto s = conn->SetWindowTitle(*window, config.Title, *atoms); !s) {
    return base::Errorf("x11: failed to set title: {}", s.error());
  }
  if (auto s = conn->SetWMProtocols(*window, *atoms); !s) {
    return base::Errorf("x11: failed to set WM protocols: {}", s.error());
  }
  if (auto s = conn->SetWMClass(*window, "orvane", "Orvane"); !s) {
    return base::Errorf("x11: failed to set WM class: {}", s.error());
  }
  (void)conn->SetWMPID(*window, *atoms);
  (void)conn->SetNetWMWindowType(*window, atoms->NetWMWindowTypeNormal, *atoms);
  // Tested before Resizable, so a frameless window of fixed size takes this branch alone. The
  // hints are set before mapping, as window managers usually read them when the window is mapped.
  if (config.Frameless) {
    (void)conn->SetMotifWMHints(*window, MotifWMHints{.Flags = MotifHintsDecorations}, *atoms);
  } else if (!config.Resizable) {
    // No resize handles and no maximize button.
    (void)conn->SetMotifWMHints(
        *window,
        MotifWMHints{.Flags = MotifHintsFunctions | MotifHintsDecorations,
                     .Functions = 0x0B,
                     .Decorations = MotifDecorBorder | MotifDecorTitle | MotifDecorMenu | MotifDecorMinimize},
        *atoms);
  }
  if (auto s = conn->MapWindow(*window); !s) return base::Errorf("x11: failed to map window: {}", s.error());
  // Xft.dpi may change while the window is open (a settings daemon, xrdb): the root's
  // property changes say when.
  const ResourceID root = conn->RootWindow();
  if (root != 0) {
    if (auto s = conn->SelectInput(root, EventMaskPropertyChange); !s) {
      logger()->Warn("resource database changes not followed", {{"error", s.error()}});
    }
  }
  std::optional<KeyboardMapping> keymap;
  // A missing keyboard mapping is tolerated: keymap stays empty and the window still opens.
  if (auto m = conn->GetKeyboardMapping(); m) keymap = std::move(*m);
  std::optional<XIExtension> xi;
  if (auto x = conn->InitXInput2(); !x) {
    logger()->Info("XInput2 touch not available", {{"error", x.error()}});
  } else if (auto s = conn->XISelectTouchEvents(*x, *window); !s) {
    logger()->Warn("failed to select touch events", {{"error", s.error()}});
  } else {
    xi = *x;
    logger()->Info("XInput2 touch enabled", {{"version", fmt::format("{}.{}", x->MajorVer, x->MinorVer)}});
  }
  if (config.Fullscreen) (void)conn->SetFullscreen(*window, true, *atoms);
  (void)conn->Sync();

  // Every fallible step is past. The members are now set together under mu_, so other threads see
  // either none of them or all.
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
  atoms_ = *atoms;
  window_ = *window;
  root_ = root;
  keymap_ = std::move(keymap);
  xi_ = xi;
  frameless_ = config.Frameless;
  // The size is kept in pixels, as clamped, not in the logical units of the configuration.
  // ConfigureNotify events are compared with it.
  width_ = wc.Width;
  height_ = wc.Height;
  configured_ = true;
  scaleFactor_.store(scale);
  const char* display = std::getenv("DISPLAY");
  displayName_ = display != nullptr ? display : "";
  if (scale != 1) logger()->Info("x11 DPI scale", {{"factor", scale}});
  return base::Ok();
}

void Platform::queueEvent(PlatformEvent ev) {
  std::lock_guard lock(eventMu_);
  events_.push_back(ev);
}

// Returns one event per call. Events already queued go first, without touching the connection;
// only an empty queue leads to a drain, after which the first new event is returned, or an empty
// one if nothing came.
PlatformEvent Platform::PollEvents() {
  {
    std::lock_guard lock(eventMu_);
    if (!events_.empty()) {
      PlatformEvent ev = events_.front();
      events_.pop_front();
      return ev;
    }
  }
  Connection* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    // mu_ is released before the drain because handleEvent locks it again. The bare pointer stays
    // in use meanwhile, so Destroy must not run during this call.
    conn = conn_.get();
  }
  // A steady stream never goes quiet for 1 ms; the drain stops after kMaxDrain events so
  // the caller gets to draw, and the rest is read on the next call.
  for (int i = 0; conn != nullptr && i < kMaxDrain; ++i) {
    auto ev = conn->PollEvent();
    if (!ev) {
      // An X error reports one failed request, not a broken connection, so it is logged and
      // reading goes on. It still counts towards kMaxDrain.
      if (const auto* xerr = base::As<XError>(ev.error())) {
        logger()->Warn("X error", {{"code", xerr->Code},
                                   {"sequence", xerr->Sequence},
                                   {"major", xerr->MajorOpcode},
                                   {"minor", xerr->MinorOpcode}});
        continue;
      }
      bool was_set = false;
      {
        std::lock_guard lock(mu_);
        // Keeps the first loss for Lost() and queues a close event only if closing was not yet
        // requested, so polling a dead connection again doesn't repeat it.
        was_set = shouldClose_;
        shouldClose_ = true;
        if (!lost_) {
          lost_ = base::Errorf("x11: lost the connection to display {}: {}", base::Quote(displayName_),
                               rootCause(ev.error()));
        }
      }
      if (!was_set) queueEvent({EventType::EventTypeClose, 0, 0});
      break;
    }
    if (!ev->has_value()) break;
    const PlatformEvent out = handleEvent(**ev);
    if (out.Type != EventType::EventTypeNone) queueEvent(out);
  }
  std::lock_guard lock(eventMu_);
  if (events_.empty()) return {};
  PlatformEvent ev = events_.front();
  events_.pop_front();
  return ev;
}

// Turns a server event into a platform event, or an empty one that PollEvents drops. It must be
// called without mu_: branches lock it as needed, or call methods that do. Input events go to
// their handlers and return nothing to queue.
PlatformEvent Platform::handleEvent(const Event& event) {
  return std::visit(
      [&](const auto& ev) -> PlatformEvent {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, MapNotifyEvent>) {
          std::lock_guard lock(mu_);
          configured_ = true;
        } else if constexpr (std::is_same_v<T, ConfigureNotifyEvent>) {
          std::lock_guard lock(mu_);
          // Moving a window also sends this event, so only a changed size counts as a resize.
          if (ev.Window == window_ && (ev.Width != width_ || ev.Height != height_)) {
            width_ = ev.Width;
            height_ = ev.Height;
            return {EventType::EventTypeResize, width_, height_};
          }
        } else if constexpr (std::is_same_v<T, ClientMessageEvent>) {
          std::lock_guard lock(mu_);
          if (ev.IsDeleteWindow(atoms_)) {
            shouldClose_ = true;
            return {EventType::EventTypeClose, 0, 0};
          }
        } else if constexpr (std::is_same_v<T, DestroyNotifyEvent>) {
          std::lock_guard lock(mu_);
          if (ev.Window == window_) {
            shouldClose_ = true;
            return {EventType::EventTypeClose, 0, 0};
          }
        } else if constexpr (std::is_same_v<T, ExposeEvent>) {
          // The last of a series (Count 0) asks for the one repaint.
          std::lock_guard lock(mu_);
          if (ev.Window == window_ && ev.Count == 0) return {EventType::EventTypeExpose, 0, 0};
        } else if constexpr (std::is_same_v<T, PropertyNotifyEvent>) {
          // No lock here, since resourcesChanged takes mu_ itself. The zero test keeps an unknown
          // root, stored as 0, from matching.
          if (ev.Atom == AtomResourceManager && ev.Window != 0 && ev.Window == root_) return resourcesChanged();
        } else if constexpr (std::is_same_v<T, MappingNotifyEvent>) {
          if (ev.Request == MappingKeyboard) keyboardMappingChanged();
        } else if constexpr (std::is_same_v<T, FocusOutEvent>) {
          handleFocusOut(ev);
        } else if constexpr (std::is_same_v<T, KeyPressEvent>) {
          handleKeyEvent(ev.Detail, ev.State, true);
        } else if constexpr (std::is_same_v<T, KeyReleaseEvent>) {
          handleKeyEvent(ev.Detail, ev.State, false);
        } else if constexpr (std::is_same_v<T, ButtonPressEvent>) {
          handleButtonPress(ev);
        } else if constexpr (std::is_same_v<T, ButtonReleaseEvent>) {
          handleButtonRelease(ev);
        } else if constexpr (std::is_same_v<T, MotionNotifyEvent>) {
          handleMotionNotify(ev);
        } else if constexpr (std::is_same_v<T, EnterNotifyEvent>) {
          handleEnterNotify(ev);
        } else if constexpr (std::is_same_v<T, LeaveNotifyEvent>) {
          handleLeaveNotify(ev);
        } else if constexpr (std::is_same_v<T, GenericEvent>) {
          handleGenericEvent(ev);
        }
        return {};
      },
      event);
}

// The root property holds all resources, so most changes leave the scale alone and report nothing.
// A new scale is reported as a resize with the same pixel size, which prompts the caller to lay
// out again.
PlatformEvent Platform::resourcesChanged() {
  std::lock_guard lock(mu_);
  if (conn_ == nullptr) return {};
  const double scale = queryScaleFactor(*conn_);
  if (scale == scaleFactor_.load()) return {};
  logger()->Info("x11 DPI scale changed", {{"from", scaleFactor_.load()}, {"to", scale}});
  scaleFactor_.store(scale);
  return {EventType::EventTypeResize, width_, height_};
}

void Platform::keyboardMappingChanged() {
  std::lock_guard lock(mu_);
  if (conn_ == nullptr) return;
  auto m = conn_->GetKeyboardMapping();
  // On failure the old mapping stays in use, which is better than having none.
  if (!m) {
    logger()->Warn("keyboard mapping not re-read", {{"error", m.error()}});
    return;
  }
  keymap_ = std::move(*m);
  logger()->Info("keyboard mapping changed");
}

// Tells whether PollEvents has work that waiting on Fd() would miss: events already translated, or
// already read from the socket. The two locks are taken one after the other, never together.
bool Platform::Pending() {
  {
    std::lock_guard lock(eventMu_);
    if (!events_.empty()) return true;
  }
  std::lock_guard lock(mu_);
  return conn_ != nullptr && conn_->HasQueuedEvents();
}

// Succeeds until PollEvents has recorded a lost connection, then returns that same error on each
// call.
base::Status Platform::Lost() {
  std::lock_guard lock(mu_);
  if (lost_) return std::unexpected(*lost_);
  return base::Ok();
}

bool Platform::ShouldClose() {
  std::lock_guard lock(mu_);
  return shouldClose_;
}

// Only raises the flag; the window itself goes away in Destroy.
void Platform::CloseWindow() {
  std::lock_guard lock(mu_);
  shouldClose_ = true;
}

std::pair<int64_t, int64_t> Platform::GetSize() {
  std::lock_guard lock(mu_);
  return {width_, height_};
}

// The window was created on the protocol connection, but window IDs belong to the server, so the
// ID also works with Xlib's display. Both values are 0 when there is no open Xlib display.
std::pair<uintptr_t, uintptr_t> Platform::GetHandle() {
  std::lock_guard lock(mu_);
  if (xlib_ && xlib_->display != 0) {
    logger()->Debug("GetHandle", {{"display", Hex(xlib_->display)}, {"window", Hex(window_)}});
    return {xlib_->display, window_};
  }
  logger()->Warn("GetHandle returning zero handles", {{"reason", "no xlib display"}});
  return {0, 0};
}

int Platform::Fd() {
  std::lock_guard lock(mu_);
  return conn_ ? conn_->Fd() : -1;
}

// The callback setters use callbackMu_ instead of mu_, so they don't wait for a blit or a server
// round trip that holds mu_.
void Platform::SetPointerCallback(PointerCallback cb) {
  std::unique_lock lock(callbackMu_);
  pointerCallback_ = std::move(cb);
}
void Platform::SetScrollCallback(ScrollCallback cb) {
  std::unique_lock lock(callbackMu_);
  scrollCallback_ = std::move(cb);
}
void Platform::SetKeyCallback(KeyCallback cb) {
  std::unique_lock lock(callbackMu_);
  keyboardCallback_ = std::move(cb);
}
void Platform::SetCharCallback(CharCallback cb) {
  std::unique_lock lock(callbackMu_);
  charCallback_ = std::move(cb);
}

base::Status Platform::BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height) {
  return BlitPixels(pixels, width, height, {});
}

base::Status Platform::BlitPixels(std::span<const uint8_t> pixels, int64_t width, int64_t height,
                                  const PixelRows& rows) {
  std::lock_guard lock(mu_);
  if (!conn_ || window_ == 0) return base::NewError("x11: BlitPixels: no connection or window");
  const ScreenInfo* screen = conn_->DefaultScreen();
  if (screen == nullptr) return base::NewError("x11: BlitPixels: no default screen");
  // Checked before the casts below: a negative size would turn into a huge unsigned one, and
  // PutImage takes 16-bit sizes.
  if (width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF) {
    return base::Errorf("x11: BlitPixels: size {}x{} out of range", width, height);
  }
  const size_t packed = static_cast<size_t>(width) * 4;
  // A stride of 0 means packed rows. A negative one becomes 0 and fails the next test for any
  // width above 0.
  const size_t stride = rows.Stride == 0 ? packed : static_cast<size_t>(std::max<int64_t>(rows.Stride, 0));
  if (stride < packed) {
    return base::Errorf("x11: BlitPixels: rows of {} bytes are {} bytes apart", packed, rows.Stride);
  }
  // The last row need not be padded out to the stride.
  const size_t need = height == 0 ? 0 : stride * static_cast<size_t>(height - 1) + packed;
  if (pixels.size() < need) {
    return base::Errorf("x11: BlitPixels: {} bytes for a {}x{} frame, need {}", pixels.size(), width, height, need);
  }
  auto layout = rootPixelLayout(*conn_->Setup(), *screen);
  if (!layout) return layout.error();
  // The graphics context is created with the first frame, reused for later ones and freed in
  // Destroy.
  if (blitGC_ == 0) {
    auto gc = conn_->CreateGC(window_);
    if (!gc) return base::Errorf("x11: BlitPixels: failed to create GC: {}", gc.error());
    blitGC_ = *gc;
  }
  // Where the caller's channels lie: in BGRA, red is byte 2 and blue byte 0.
  const PixelLayout source = rows.BGRA ? PixelLayout{2, 1, 0, 3} : PixelLayout{0, 1, 2, 3};
  blitPixels_.resize(packed * static_cast<size_t>(height));  // zero-fills only a frame larger than the last one
  toServerLayout(pixels, static_cast<size_t>(width), static_cast<size_t>(height), stride, source, *layout,
                 blitPixels_.data());
  if (auto s = conn_->PutImage(window_, blitGC_, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, 0,
                               screen->RootDepth, ImageFormatZPixmap, blitPixels_);
      !s) {
    return base::Errorf("x11: BlitPixels: {}", s.error());
  }
  return base::Ok();
}

// Can be called again, or after a failed Init: each resource is checked before release and cleared
// after. Later calls then find no connection, so Fd() gives -1 and BlitPixels an error.
void Platform::Destroy() {
  std::lock_guard lock(mu_);
  // Xlib's connection goes first, while the window its users were given still exists.
  if (xlib_) {
    xlib_->close();
    xlib_.reset();
  }
  if (conn_) {
    // Everything the server holds must be freed while the connection is open, since the requests
    // travel over it. Their results are ignored, so one failure doesn't stop the rest of the
    // teardown.
    if (blitGC_ != 0) (void)conn_->FreeGC(blitGC_);
    blitGC_ = 0;
    for (const auto& [shape, cursor] : cursorCache_) (void)conn_->FreeCursor(cursor);
    cursorCache_.clear();
    if (cursorFontID_ != 0) (void)conn_->CloseFont(cursorFontID_);
    cursorFontID_ = 0;
    if (window_ != 0) (void)conn_->DestroyWindow(window_);
    window_ = 0;
    (void)conn_->Close();
    conn_.reset();
  }
  atoms_ = {};
  keymap_.reset();
}

}  // namespace orvane::platform::x11
