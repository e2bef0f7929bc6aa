// The X11 wire client: one connection to an X server, its request layer (framing,
// sequence numbers, replies, errors, atoms, extensions), the window, property, image and
// keyboard requests, and event reading.
//
//   auto conn = x11::Connect();            // DISPLAY, authority file, setup
//   if (!conn) return conn.error();
//   auto atoms = (*conn)->InternStandardAtoms();
//
// Reading is single-threaded (the main thread); writes may come from any thread and are
// serialised by the connection's mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "orvane/internal/platform/x11/events.h"
#include "orvane/internal/platform/x11/wire.h"

namespace orvane::platform::x11 {

// The package logger; silent until SetLogger installs one (nullptr restores silence).
void SetLogger(std::shared_ptr<base::Logger> logger);
std::shared_ptr<base::Logger> logger();

// ---- Protocol constants ----

enum : uint8_t {
  OpcodeCreateWindow = 1, OpcodeChangeWindowAttributes, OpcodeGetWindowAttributes, OpcodeDestroyWindow,
  OpcodeDestroySubwindows, OpcodeChangeSaveSet, OpcodeReparentWindow, OpcodeMapWindow, OpcodeMapSubwindows,
  OpcodeUnmapWindow, OpcodeUnmapSubwindows, OpcodeConfigureWindow, OpcodeCirculateWindow, OpcodeGetGeometry,
  OpcodeQueryTree, OpcodeInternAtom, OpcodeGetAtomName, OpcodeChangeProperty, OpcodeDeleteProperty,
  OpcodeGetProperty, OpcodeListProperties, OpcodeSetSelectionOwner, OpcodeGetSelectionOwner,
  OpcodeConvertSelection, OpcodeSendEvent, OpcodeGrabPointer, OpcodeUngrabPointer, OpcodeGrabButton,
  OpcodeUngrabButton, OpcodeChangeActivePointerGrab, OpcodeGrabKeyboard, OpcodeUngrabKeyboard, OpcodeGrabKey,
  OpcodeUngrabKey, OpcodeAllowEvents, OpcodeGrabServer, OpcodeUngrabServer, OpcodeQueryPointer,
  OpcodeGetMotionEvents, OpcodeTranslateCoordinates, OpcodeWarpPointer, OpcodeSetInputFocus,
  OpcodeGetInputFocus, OpcodeQueryKeymap, OpcodeOpenFont, OpcodeCloseFont, OpcodeQueryFont,
  OpcodeQueryTextExtents, OpcodeListFonts, OpcodeListFontsWithInfo, OpcodeSetFontPath, OpcodeGetFontPath,
  OpcodeCreatePixmap, OpcodeFreePixmap, OpcodeCreateGC, OpcodeChangeGC, OpcodeCopyGC, OpcodeSetDashes,
  OpcodeSetClipRectangles, OpcodeFreeGC, OpcodeClearArea, OpcodeCopyArea, OpcodeCopyPlane, OpcodePolyPoint,
  OpcodePolyLine, OpcodePolySegment, OpcodePolyRectangle, OpcodePolyArc, OpcodeFillPoly,
  OpcodePolyFillRectangle, OpcodePolyFillArc, OpcodePutImage, OpcodeGetImage, OpcodePolyText8,
  OpcodePolyText16, OpcodeImageText8, OpcodeImageText16, OpcodeCreateColormap, OpcodeFreeColormap,
  OpcodeCopyColormapAndFree, OpcodeInstallColormap, OpcodeUninstallColormap, OpcodeListInstalledColormaps,
  OpcodeAllocColor, OpcodeAllocNamedColor, OpcodeAllocColorCells, OpcodeAllocColorPlanes, OpcodeFreeColors,
  OpcodeStoreColors, OpcodeStoreNamedColor, OpcodeQueryColors, OpcodeLookupColor, OpcodeCreateCursor,
  OpcodeCreateGlyphCursor, OpcodeFreeCursor, OpcodeRecolorCursor, OpcodeQueryBestSize, OpcodeQueryExtension,
  OpcodeListExtensions, OpcodeChangeKeyboardMapping, OpcodeGetKeyboardMapping, OpcodeChangeKeyboardControl,
  OpcodeGetKeyboardControl, OpcodeBell, OpcodeChangePointerControl, OpcodeGetPointerControl,
  OpcodeSetScreenSaver, OpcodeGetScreenSaver, OpcodeChangeHosts, OpcodeListHosts, OpcodeSetAccessControl,
  OpcodeSetCloseDownMode, OpcodeKillClient, OpcodeRotateProperties, OpcodeForceScreenSaver,
  OpcodeSetPointerMapping, OpcodeGetPointerMapping, OpcodeSetModifierMapping, OpcodeGetModifierMapping,
  OpcodeNoOperation = 127,
};

enum : uint8_t {
  ErrorRequest = 1, ErrorValue, ErrorWindow, ErrorPixmap, ErrorAtom, ErrorCursor, ErrorFont, ErrorMatch,
  ErrorDrawable, ErrorAccess, ErrorAlloc, ErrorColormap, ErrorGContext, ErrorIDChoice, ErrorName, ErrorLength,
  ErrorImplementation,
};

enum : Atom {
  AtomNone = 0, AtomPrimary, AtomSecondary, AtomArc, AtomAtom, AtomBitmap, AtomCardinal, AtomColormap,
  AtomCursor, AtomCutBuffer0, AtomCutBuffer1, AtomCutBuffer2, AtomCutBuffer3, AtomCutBuffer4,
  AtomCutBuffer5, AtomCutBuffer6, AtomCutBuffer7, AtomDrawable, AtomFont, AtomInteger, AtomPixmap,
  AtomPoint, AtomRectangle, AtomResourceManager, AtomRGBColorMap, AtomRGBBestMap, AtomRGBBlueMap,
  AtomRGBDefaultMap, AtomRGBGrayMap, AtomRGBGreenMap, AtomRGBRedMap, AtomString, AtomVisualID, AtomWindow,
  AtomWMCommand, AtomWMHints, AtomWMClientMachine, AtomWMIconName, AtomWMIconSize, AtomWMName,
  AtomWMNormalHints, AtomWMSizeHints, AtomWMZoomHints, AtomMinSpace, AtomNormSpace, AtomMaxSpace,
  AtomEndSpace, AtomSuperscriptX, AtomSuperscriptY, AtomSubscriptX, AtomSubscriptY, AtomUnderlinePosition,
  AtomUnderlineThickness, AtomStrikeoutAscent, AtomStrikeoutDescent, AtomItalicAngle, AtomXHeight,
  AtomQuadWidth, AtomWeight, AtomPointSize, AtomResolution, AtomCopyright, AtomNotice, AtomFontName,
  AtomFamilyName, AtomFullName, AtomCapHeight, AtomWMClass, AtomWMTransientFor,
};

enum : uint32_t {
  CWBackPixmap = 1, CWBackPixel = 2, CWBorderPixmap = 4, CWBorderPixel = 8, CWBitGravity = 16,
  CWWinGravity = 32, CWBackingStore = 64, CWBackingPlanes = 128, CWBackingPixel = 256,
  CWOverrideRedirect = 512, CWSaveUnder = 1024, CWEventMask = 2048, CWDontPropagate = 4096,
  CWColormap = 8192, CWCursor = 16384,
};

enum : uint32_t {
  EventMaskKeyPress = 1u << 0, EventMaskKeyRelease = 1u << 1, EventMaskButtonPress = 1u << 2,
  EventMaskButtonRelease = 1u << 3, EventMaskEnterWindow = 1u << 4, EventMaskLeaveWindow = 1u << 5,
  EventMaskPointerMotion = 1u << 6, EventMaskPointerMotionHint = 1u << 7, EventMaskButton1Motion = 1u << 8,
  EventMaskButton2Motion = 1u << 9, EventMaskButton3Motion = 1u << 10, EventMaskButton4Motion = 1u << 11,
  EventMaskButton5Motion = 1u << 12, EventMaskButtonMotion = 1u << 13, EventMaskKeymapState = 1u << 14,
  EventMaskExposure = 1u << 15, EventMaskVisibilityChange = 1u << 16, EventMaskStructureNotify = 1u << 17,
  EventMaskResizeRedirect = 1u << 18, EventMaskSubstructureNotify = 1u << 19,
  EventMaskSubstructureRedirect = 1u << 20, EventMaskFocusChange = 1u << 21,
  EventMaskPropertyChange = 1u << 22, EventMaskColormapChange = 1u << 23, EventMaskOwnerGrabButton = 1u << 24,
};

enum : uint8_t { PropModeReplace = 0, PropModePrepend = 1, PropModeAppend = 2 };
enum : uint8_t { ImageFormatBitmap = 0, ImageFormatXYPixmap = 1, ImageFormatZPixmap = 2 };
enum : uint16_t { WindowClassCopyFromParent = 0, WindowClassInputOutput = 1, WindowClassInputOnly = 2 };

enum : uint32_t {
  MotifHintsFunctions = 1, MotifHintsDecorations = 2, MotifHintsInputMode = 4, MotifHintsStatus = 8,
};
enum : uint32_t {
  MotifDecorAll = 1, MotifDecorBorder = 2, MotifDecorResizeH = 4, MotifDecorTitle = 8, MotifDecorMenu = 16,
  MotifDecorMinimize = 32, MotifDecorMaximize = 64,
};

// The largest reply or generic-event body accepted from the server. Nothing this client
// asks for comes near it; a larger length means a broken or hostile stream.
inline constexpr uint64_t kMaxExtraLength = 16u << 20;

// ---- Records ----

struct ExtensionInfo {
  bool Present = false;
  uint8_t MajorOpcode = 0;
  uint8_t FirstEvent = 0;
  uint8_t FirstError = 0;
};

struct StandardAtoms {
  Atom WMProtocols = 0;
  Atom WMDeleteWindow = 0;
  Atom WMTakeFocus = 0;
  Atom WMState = 0;
  Atom NetWMName = 0;
  Atom NetWMState = 0;
  Atom NetWMStateFullscreen = 0;
  Atom NetWMStateMaximizedVert = 0;
  Atom NetWMStateMaximizedHorz = 0;
  Atom NetWMWindowType = 0;
  Atom NetWMWindowTypeNormal = 0;
  Atom NetWMPID = 0;
  Atom UTF8String = 0;
  Atom MotifWMHints = 0;
};

struct WindowConfig {
  std::string Title;
  uint16_t Width = 0;
  uint16_t Height = 0;
  int16_t X = 0;
  int16_t Y = 0;
  bool Resizable = false;
  bool Fullscreen = false;
};

struct MotifWMHints {
  uint32_t Flags = 0;
  uint32_t Functions = 0;
  uint32_t Decorations = 0;
  int32_t InputMode = 0;
  uint32_t Status = 0;
};

struct KeyboardMapping {
  uint8_t MinKeycode = 0;
  uint8_t MaxKeycode = 0;
  int64_t KeysymsPerCode = 0;
  std::vector<Keysym> Keysyms;  // keycode-major

  // The keysym a press of keycode types under the core protocol's rules for the first two
  // columns, with Caps Lock turning letters (of any alphabet with case) to capitals and
  // Num Lock selecting the keypad's second column.
  Keysym KeycodeToKeysym(uint8_t keycode, bool shift, bool caps_lock, bool num_lock = false) const;
};

struct PropertyValue {
  std::vector<uint8_t> Data;
  Atom Type = 0;
  uint8_t Format = 0;
};

// An X error packet as an error value; it wraps ErrProtocolError.
class XError : public base::ErrorNode {
 public:
  uint8_t Code = 0;
  uint16_t Sequence = 0;
  uint32_t Resource = 0;
  uint16_t MinorOpcode = 0;
  uint8_t MajorOpcode = 0;

  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {ErrProtocolError}; }
  std::string_view TypeName() const override { return "x11.XError"; }
};

base::Error parseError(std::span<const uint8_t> packet);

namespace detail {
// Starts a request: opcode, request byte, and a length field that finishRequest fills.
Encoder beginRequest(uint8_t opcode, uint8_t data = 0);
// Pads to a multiple of 4 and writes the length in 4-byte units. A request too long for
// the 16-bit field gets 0 there; sendRequest refuses it before it is written.
std::vector<uint8_t> finishRequest(Encoder& e);
}  // namespace detail

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs the setup exchange over an already connected stream socket, which the
  // connection owns from then on (closed on failure too).
  static base::Result<std::unique_ptr<Connection>> ConnectFd(int fd, std::string_view host, int64_t display,
                                                              int64_t screen);

  base::Status Close();
  int Fd() const;
  const SetupInfo* Setup() const { return setup_ ? &*setup_ : nullptr; }
  const ScreenInfo* DefaultScreen() const;
  ResourceID RootWindow() const;

  ResourceID GenerateID();
  base::Result<ExtensionInfo> QueryExtension(std::string_view name);
  base::Status Sync();
  base::Result<Atom> InternAtom(std::string_view name, bool only_if_exists);
  base::Result<StandardAtoms> InternStandardAtoms();
  base::Status CloseFont(ResourceID font);
  base::Status FreeCursor(ResourceID cursor);

  base::Result<ResourceID> CreateWindow(const WindowConfig& config);
  base::Status MapWindow(ResourceID window);
  base::Status DestroyWindow(ResourceID window);
  // This client's event selection on a window (ChangeWindowAttributes of its event mask);
  // on the root window it sees, for instance, the resource database change.
  base::Status SelectInput(ResourceID window, uint32_t mask);
  base::Status ChangeProperty(ResourceID window, Atom property, Atom type, uint8_t format, uint8_t mode,
                              std::span<const uint8_t> data);
  base::Status SetWindowTitle(ResourceID window, std::string_view title, const StandardAtoms& atoms);
  base::Status SetWMProtocols(ResourceID window, const StandardAtoms& atoms);
  base::Status SetWMClass(ResourceID window, std::string_view instance, std::string_view class_name);
  base::Status SetWMPID(ResourceID window, const StandardAtoms& atoms);
  base::Status SetNetWMWindowType(ResourceID window, Atom type, const StandardAtoms& atoms);
  base::Status SetMotifWMHints(ResourceID window, const MotifWMHints& hints, const StandardAtoms& atoms);
  base::Status SetWindowBorderless(ResourceID window, const StandardAtoms& atoms);
  base::Status SetFullscreen(ResourceID window, bool on, const StandardAtoms& atoms);
  base::Status SendClientMessage(ResourceID window, ResourceID target, Atom type,
                                 const std::array<uint32_t, 5>& data);
  base::Result<PropertyValue> GetProperty(ResourceID window, Atom property, Atom type, uint32_t offset,
                                          uint32_t length, bool del);
  base::Result<ResourceID> CreateGC(ResourceID drawable);
  base::Status FreeGC(ResourceID gc);
  base::Status PutImage(ResourceID drawable, ResourceID gc, uint16_t width, uint16_t height, int16_t x, int16_t y,
                        uint8_t depth, uint8_t format, std::span<const uint8_t> pixels);
  base::Result<KeyboardMapping> GetKeyboardMapping();

  // Next event: one queued while a reply was awaited, else one read within 1 ms.
  // nullopt when nothing arrived or a stray reply was dropped. An X error packet is an
  // XError; any other error means the stream is unusable.
  base::Result<std::optional<Event>> PollEvent();
  // Whether PollEvent has packets read ahead during reply waits; they are no longer on
  // the socket, so polling its descriptor does not see them. Main thread only.
  bool HasQueuedEvents() const { return !queued_.empty(); }

  base::Result<XIExtension> InitXInput2();
  base::Status XISelectTouchEvents(const XIExtension& xi, ResourceID window);

 private:
  friend class ConnectionPeer;  // tests and fuzz targets reach the raw stream operations
  enum class ErrorMatch { kOwnSequence, kAnyError };

  explicit Connection(int fd, int64_t screen);
  base::Status performSetup(std::string_view host, std::string_view display_number);

  // Checks the request's size against the length field and the server's maximum,
  // then writes it whole; returns its sequence number's low 16 bits.
  base::Result<uint16_t> sendRequest(std::span<const uint8_t> request);
  // One request made of a header and a body sent as they lie, so that bulk data (image
  // rows) is not first copied into the header's buffer.
  base::Result<uint16_t> sendRequest(std::span<const uint8_t> header, std::span<const uint8_t> body);
  // Sends and reads until the request's reply. Events read meanwhile, and errors of
  // other requests, are queued for PollEvent; with kAnyError (Sync) any error ends the
  // wait, as it belongs to an earlier request.
  base::Result<std::vector<uint8_t>> sendRequestWithReply(std::span<const uint8_t> request,
                                                          ErrorMatch match = ErrorMatch::kOwnSequence);
  // Reads one whole response (blocking).
  base::Result<std::vector<uint8_t>> readResponse();
  base::Result<std::vector<uint8_t>> readPacket(bool poll, bool& got);
  base::Status readFull(uint8_t* out, size_t n);
  base::Result<std::vector<uint8_t>> readAdditional(std::vector<uint8_t> head);
  void queuePacket(std::vector<uint8_t> packet);
  base::Result<std::pair<uint16_t, uint16_t>> xiQueryVersion(uint8_t opcode, uint16_t major, uint16_t minor);
  size_t maxRequestUnits() const;
  uint32_t getNextSeq() { return nextSeq_.fetch_add(1) + 1; }

  int conn_ = -1;       // the socket; reads and writes
  int connFile_ = -1;   // a duplicate handed out for polling
  std::optional<SetupInfo> setup_;
  uint32_t resourceIDBase_ = 0;
  uint32_t resourceIDMask_ = 0;
  uint32_t resourceIDLast_ = 0;
  std::atomic<uint32_t> nextSeq_{0};
  std::mutex mu_;  // writes, closed_, resourceIDLast_
  bool closed_ = false;
  int64_t screenNum_ = 0;

  std::map<std::string, Atom, std::less<>> atomCache_;
  std::shared_mutex atomCacheLock_;
  std::map<std::string, ExtensionInfo, std::less<>> extensions_;
  std::shared_mutex extensionsLock_;

  // Reader-side state (main thread only).
  std::deque<std::vector<uint8_t>> queued_;  // events and foreign errors read during reply waits
  std::optional<base::Error> readErr_;       // a failed read leaves the stream unusable
};

base::Result<std::unique_ptr<Connection>> ConnectTo(std::string_view display);
base::Result<std::unique_ptr<Connection>> Connect();

}  // namespace orvane::platform::x11
