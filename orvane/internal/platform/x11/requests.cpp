// Window, property, graphics-context, image and keyboard-mapping requests.
#include <unistd.h>

#include <algorithm>

#include "orvane/internal/platform/x11/connection.h"
#include "orvane/internal/platform/x11/keysym.h"

namespace orvane::platform::x11 {

using detail::beginRequest;
using detail::finishRequest;

namespace {

// The core events the window listens to: keys, buttons, motion, crossing, exposure,
// structure, focus and property changes (0x62807F).
constexpr uint32_t kWindowEventMask = EventMaskKeyPress | EventMaskKeyRelease | EventMaskButtonPress |
                                      EventMaskButtonRelease | EventMaskEnterWindow | EventMaskLeaveWindow |
                                      EventMaskPointerMotion | EventMaskExposure | EventMaskStructureNotify |
                                      EventMaskFocusChange | EventMaskPropertyChange;
// The low seven bits (0x7F) are the key, button, crossing and motion masks; 0x8000, 0x20000,
// 0x200000 and 0x400000 add exposure, structure, focus and property changes. A wrong constant
// stops the build here instead of silently losing events.
static_assert(kWindowEventMask == 0x62807F);

// Uses the Encoder's default LSBFirst order, so the word 1 becomes 01 00 00 00. ChangeProperty
// copies property data as it stands, so these bytes must already be in the connection's byte
// order.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  Encoder e;
  for (uint32_t w : words) e.PutUint32(w);
  return e.Take();
}

}  // namespace

// The client picks the window's ID itself and CreateWindow has no reply, so a returned ID means
// only that the request was sent. If the server rejects it, the error arrives later as a separate
// message.
base::Result<ResourceID> Connection::CreateWindow(const WindowConfig& config) {
  const ScreenInfo* screen = DefaultScreen();
  if (screen == nullptr) return base::NewError("x11: no default screen");
  const ResourceID id = GenerateID();
  // The depth travels in the header's second byte and has to suit the visual sent below; root
  // depth and root visual belong together.
  Encoder e = beginRequest(OpcodeCreateWindow, screen->RootDepth);
  e.PutUint32(id);
  e.PutUint32(screen->Root);
  e.PutInt16(config.X);
  e.PutInt16(config.Y);
  e.PutUint16(config.Width);
  e.PutUint16(config.Height);
  // Border width, in pixels.
  e.PutUint16(0);
  e.PutUint16(WindowClassInputOutput);
  e.PutUint32(screen->RootVisual);
  // The values after this mask must follow in ascending bit order: back pixel first, then event
  // mask. Adding an attribute means adding its bit here and its value at the matching place.
  e.PutUint32(CWBackPixel | CWEventMask);
  e.PutUint32(screen->BlackPixel);
  e.PutUint32(kWindowEventMask);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: CreateWindow failed: {}", s.error());
  return id;
}

// A window manager may intercept the mapping, so success does not mean the window is visible yet;
// the structure and exposure events selected in CreateWindow tell when it is.
base::Status Connection::MapWindow(ResourceID window) {
  Encoder e = beginRequest(OpcodeMapWindow);
  e.PutUint32(window);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: MapWindow failed: {}", s.error());
  return base::Ok();
}

base::Status Connection::DestroyWindow(ResourceID window) {
  Encoder e = beginRequest(OpcodeDestroyWindow);
  e.PutUint32(window);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: DestroyWindow failed: {}", s.error());
  return base::Ok();
}

// The mask replaces what this client had selected on the window and is not merged with it. Pass
// the bits from CreateWindow again if they are still wanted.
base::Status Connection::SelectInput(ResourceID window, uint32_t mask) {
  Encoder e = beginRequest(OpcodeChangeWindowAttributes);
  e.PutUint32(window);
  e.PutUint32(CWEventMask);
  e.PutUint32(mask);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: ChangeWindowAttributes failed: {}", s.error());
  return base::Ok();
}

// The caller supplies data as a whole number of format-sized units, and for formats 16 and 32
// already in the connection's byte order, because nothing is swapped here.
base::Status Connection::ChangeProperty(ResourceID window, Atom property, Atom type, uint8_t format, uint8_t mode,
                                        std::span<const uint8_t> data) {
  // Also keeps the division below valid: format / 8 can then only be 1, 2 or 4, never 0.
  if (format != 8 && format != 16 && format != 32) return base::Errorf("x11: invalid property format {}", format);
  Encoder e = beginRequest(OpcodeChangeProperty, mode);
  e.PutUint32(window);
  e.PutUint32(property);
  e.PutUint32(type);
  e.PutUint8(format);
  e.PutPadN(3);
  // The length counts units, not bytes: the 20 bytes of five 32-bit Motif words give 20 / 4 = 5.
  e.PutUint32(static_cast<uint32_t>(data.size() / (format / 8)));
  e.PutBytes(data);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: ChangeProperty failed: {}", s.error());
  return base::Ok();
}

namespace {
// The span borrows the string's memory, so the string must live until the request has been sent.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

// Writes the core property first, so the window gets a title even where the two newer atoms are 0.
// The second write carries the same bytes under the UTF-8 type; if the first write fails, it is
// not tried.
base::Status Connection::SetWindowTitle(ResourceID window, std::string_view title, const StandardAtoms& atoms) {
  if (auto s = ChangeProperty(window, AtomWMName, AtomString, 8, PropModeReplace, AsBytes(title)); !s) return s;
  if (atoms.NetWMName == 0 || atoms.UTF8String == 0) return base::Ok();
  return ChangeProperty(window, atoms.NetWMName, atoms.UTF8String, 8, PropModeReplace, AsBytes(title));
}

// Announces that the window takes part in the delete protocol, so that the window manager asks by
// client message when the user closes it instead of cutting off the client.
base::Status Connection::SetWMProtocols(ResourceID window, const StandardAtoms& atoms) {
  return ChangeProperty(window, atoms.WMProtocols, AtomAtom, 32, PropModeReplace, Words({atoms.WMDeleteWindow}));
}

// The property holds both strings back to back, each with its own terminating NUL: "a" and "B"
// give the four bytes 61 00 42 00. The last NUL is part of the value.
base::Status Connection::SetWMClass(ResourceID window, std::string_view instance, std::string_view class_name) {
  std::string value;
  value.append(instance).push_back('\0');
  value.append(class_name).push_back('\0');
  return ChangeProperty(window, AtomWMClass, AtomString, 8, PropModeReplace, AsBytes(value));
}

// An atom of 0 means the name is not known, and the hint is then skipped with success, as in the
// other optional setters below.
base::Status Connection::SetWMPID(ResourceID window, const StandardAtoms& atoms) {
  if (atoms.NetWMPID == 0) return base::Ok();
  return ChangeProperty(window, atoms.NetWMPID, AtomCardinal, 32, PropModeReplace,
                        Words({static_cast<uint32_t>(getpid())}));
}

base::Status Connection::SetNetWMWindowType(ResourceID window, Atom type, const StandardAtoms& atoms) {
  if (atoms.NetWMWindowType == 0) return base::Ok();
  return ChangeProperty(window, atoms.NetWMWindowType, AtomAtom, 32, PropModeReplace, Words({type}));
}

// The same atom serves as property name and as property type. The five words must stay in this
// order, since readers find them by position; InputMode is signed and is sent with its bits
// unchanged.
base::Status Connection::SetMotifWMHints(ResourceID window, const MotifWMHints& h, const StandardAtoms& atoms) {
  if (atoms.MotifWMHints == 0) return base::Ok();
  return ChangeProperty(window, atoms.MotifWMHints, atoms.MotifWMHints, 32, PropModeReplace,
                        Words({h.Flags, h.Functions, h.Decorations, static_cast<uint32_t>(h.InputMode), h.Status}));
}

// Sets only Flags, which says that the Decorations field counts. Decorations keeps the type's
// default, and the hint means "no decorations" only as long as that default is 0.
base::Status Connection::SetWindowBorderless(ResourceID window, const StandardAtoms& atoms) {
  return SetMotifWMHints(window, MotifWMHints{.Flags = MotifHintsDecorations}, atoms);
}

// The window manager owns this state once a window is mapped, so the change is asked for by a
// message to the root window and not written as a property. The words are the action (1 adds, 0
// removes), the state atom, and an unused second state.
base::Status Connection::SetFullscreen(ResourceID window, bool on, const StandardAtoms& atoms) {
  if (atoms.NetWMState == 0 || atoms.NetWMStateFullscreen == 0) return base::Ok();
  return SendClientMessage(window, RootWindow(), atoms.NetWMState,
                           {on ? 1u : 0u, atoms.NetWMStateFullscreen, 0, 0, 0});
}

// Wraps a 32-byte event in a SendEvent request: target is where the event is delivered, window is
// the one the message is about. The event's fields add up to 1 + 1 + 2 + 4 + 4 + 20 = 32 bytes,
// the fixed size of a core event.
base::Status Connection::SendClientMessage(ResourceID window, ResourceID target, Atom type,
                                           const std::array<uint32_t, 5>& data) {
  Encoder e = beginRequest(OpcodeSendEvent, 0);
  e.PutUint32(target);
  // Delivery goes to clients that selected one of these masks on the target; a window manager
  // holds the redirect mask on the root window.
  e.PutUint32(EventMaskSubstructureNotify | EventMaskSubstructureRedirect);
  // The top bit marks an event as sent by a client and not generated by the server.
  e.PutUint8(EventClientMessage | 0x80);
  // Says how to read the data: as five 32-bit words.
  e.PutUint8(32);
  // Sequence number of the event, which the server fills in on delivery.
  e.PutUint16(0);
  e.PutUint32(window);
  e.PutUint32(type);
  for (uint32_t w : data) e.PutUint32(w);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: SendEvent failed: {}", s.error());
  return base::Ok();
}

// Offset and length count 4-byte units whatever the property's format, so a length of 1024 fetches
// at most 4096 bytes. With del set, the server deletes the property only if the type matched and
// nothing was left unread.
base::Result<PropertyValue> Connection::GetProperty(ResourceID window, Atom property, Atom type, uint32_t offset,
                                                    uint32_t length, bool del) {
  Encoder e = beginRequest(OpcodeGetProperty, del ? 1 : 0);
  e.PutUint32(window);
  e.PutUint32(property);
  e.PutUint32(type);
  e.PutUint32(offset);
  e.PutUint32(length);
  auto reply = sendRequestWithReply(finishRequest(e));
  if (!reply) return base::Errorf("x11: GetProperty failed: {}", reply.error());
  if (reply->size() < 32) return base::Errorf("x11: GetProperty reply too short ({} bytes)", reply->size());
  PropertyValue out;
  // The reply has the format in byte 1, the type at bytes 8 to 11, the count of bytes left over at
  // 12 to 15 (skipped) and the number of units at 16 to 19. The value starts at byte 32.
  out.Format = (*reply)[1];
  Decoder d(*reply);
  (void)d.Skip(8);
  out.Type = d.Uint32().value_or(0);
  (void)d.Skip(4);
  const uint64_t count = d.Uint32().value_or(0);
  // A property that does not exist has type 0. One whose type differs from the requested type
  // comes back with its real type and no data. Both are successes with empty Data, so callers
  // should look at Type.
  if (out.Type == 0 || count == 0) return out;
  // An unknown format gives a unit of 0, and so empty Data.
  const uint64_t unit = out.Format == 8 ? 1 : out.Format == 16 ? 2 : out.Format == 32 ? 4 : 0;
  // Computed in 64 bits, because a 32-bit count times 4 could wrap and slip past the size check
  // below.
  const uint64_t bytes = count * unit;
  if (reply->size() < 32 + bytes) return base::NewError("x11: GetProperty reply data truncated");
  out.Data.assign(reply->begin() + 32, reply->begin() + 32 + static_cast<ptrdiff_t>(bytes));
  return out;
}

// The drawable fixes the root and depth the context can be used with.
base::Result<ResourceID> Connection::CreateGC(ResourceID drawable) {
  const ResourceID id = GenerateID();
  Encoder e = beginRequest(OpcodeCreateGC);
  e.PutUint32(id);
  e.PutUint32(drawable);
  // An empty value mask: no attribute values follow and the server's defaults apply.
  e.PutUint32(0);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: CreateGC failed: {}", s.error());
  return id;
}

base::Status Connection::FreeGC(ResourceID gc) {
  Encoder e = beginRequest(OpcodeFreeGC);
  e.PutUint32(gc);
  if (auto s = sendRequest(finishRequest(e)); !s) return base::Errorf("x11: FreeGC failed: {}", s.error());
  return base::Ok();
}

// Sends the image as horizontal bands, each a complete PutImage request with as many whole rows as
// fit. Bytes beyond the needed size are ignored.
base::Status Connection::PutImage(ResourceID drawable, ResourceID gc, uint16_t width, uint16_t height, int16_t x,
                                  int16_t y, uint8_t depth, uint8_t format, std::span<const uint8_t> pixels) {
  if (width == 0 || height == 0) return base::Ok();
  // Rows are packed 4-byte pixels, so the server must store this depth at 32 bits.
  const SetupInfo* setup = Setup();
  // Without setup data this is false as well, so an unconnected call ends in the error below.
  const bool depth_is_32bpp =
      setup != nullptr && std::any_of(setup->PixmapFormats.begin(), setup->PixmapFormats.end(),
                                      [&](const PixmapFormat& f) { return f.Depth == depth && f.BitsPerPixel == 32; });
  if (!depth_is_32bpp) return base::Errorf("x11: PutImage: depth {} is not stored at 32 bits per pixel", depth);
  const size_t row = size_t{width} * 4;
  const size_t need = row * height;
  if (pixels.size() < need) {
    return base::Errorf("x11: PutImage: {} bytes for a {}x{} image, need {}", pixels.size(), width, height, need);
  }
  // The server's limit is in 4-byte units, and 24 bytes of it go to the request header built
  // below. A limit of 65535 units leaves 262140 - 24 = 262116 bytes for pixels.
  const size_t max_data = maxRequestUnits() * 4 - 24;
  // A row is never split, so one that does not fit cannot be sent at all. This check also makes
  // the band hold at least one row.
  if (row > max_data) {
    return base::Errorf("x11: PutImage: a row of {} bytes exceeds one request's {} bytes", row, max_data);
  }
  const size_t rows_per_band = std::max<size_t>(1, max_data / row);
  // For 800x600 a row is 3200 bytes and 262116 / 3200 gives 81 rows per band: seven full bands
  // cover 567 rows and the last one carries 33.
  for (size_t first = 0; first < height; first += rows_per_band) {
    const size_t rows = std::min<size_t>(rows_per_band, height - first);
    Encoder e = beginRequest(OpcodePutImage, format);
    e.PutUint32(drawable);
    e.PutUint32(gc);
    e.PutUint16(width);
    e.PutUint16(static_cast<uint16_t>(rows));
    e.PutInt16(x);
    e.PutInt16(static_cast<int16_t>(y + static_cast<int>(first)));
    // Left pad, which must be 0 for images in Z format.
    e.PutUint8(0);
    e.PutUint8(depth);
    e.PutUint16(0);
    // Rows of 4-byte pixels need no padding; the length field counts header and rows.
    const std::span<const uint8_t> band = pixels.subspan(first * row, rows * row);
    // Done by hand in place of finishRequest, because the pixels are never put in the Encoder and
    // its size alone would be too small. A band of 81 rows of 3200 bytes gives (24 + 259200) / 4 =
    // 64806.
    e.PatchUint16(2, static_cast<uint16_t>((e.Size() + band.size()) / 4));
    // Header and pixels go as two pieces. If a later band fails, the earlier ones have already
    // been sent, so the drawable may show part of the new image.
    if (auto s = sendRequest(e.Bytes(), band); !s) {
      return base::Errorf("x11: PutImage failed at row {}: {}", first, s.error());
    }
  }
  return base::Ok();
}

base::Result<KeyboardMapping> Connection::GetKeyboardMapping() {
  const SetupInfo* setup = Setup();
  if (setup == nullptr) return base::NewError("x11: not connected");
  // Protocol keycodes start at 8 or above, so even the widest range, 8 to 255, gives 248 and fits
  // the byte.
  const uint8_t count = static_cast<uint8_t>(setup->MaxKeycode - setup->MinKeycode + 1);
  Encoder e = beginRequest(OpcodeGetKeyboardMapping);
  e.PutUint8(setup->MinKeycode);
  e.PutUint8(count);
  e.PutUint16(0);
  auto reply = sendRequestWithReply(finishRequest(e));
  if (!reply) return base::Errorf("x11: GetKeyboardMapping failed: {}", reply.error());
  if (reply->size() < 32) return base::NewError("x11: GetKeyboardMapping reply too short");
  KeyboardMapping m;
  m.MinKeycode = setup->MinKeycode;
  m.MaxKeycode = setup->MaxKeycode;
  m.KeysymsPerCode = (*reply)[1];
  // Filled with 0 (NoSymbol) first, so that if the reply ends early the remaining slots read as
  // empty and the table keeps its full size.
  m.Keysyms.assign(size_t{count} * static_cast<size_t>(m.KeysymsPerCode), 0);
  Decoder d(*reply);
  (void)d.Skip(32);
  for (Keysym& k : m.Keysyms) {
    auto v = d.Uint32();
    if (!v) break;
    k = *v;
  }
  return m;
}

// Looks at the first two keysyms of a key only. For a key with "a" and "A", Shift or Caps Lock
// alone gives "A" and both together give "a"; for "1" and "!", Caps Lock changes nothing and Shift
// gives "!".
Keysym KeyboardMapping::KeycodeToKeysym(uint8_t keycode, bool shift, bool caps_lock, bool num_lock) const {
  // Returned for a keycode outside the table. A key inside it with an empty list returns 0
  // instead, so callers can meet both values.
  constexpr Keysym kNoSymbol = 0xFFFFFF;
  if (keycode < MinKeycode || keycode > MaxKeycode || KeysymsPerCode <= 0) return kNoSymbol;
  // The table is flat, one run of KeysymsPerCode entries per key: keycode 38 with a minimum of 8
  // and 7 per code starts at 30 * 7 = 210.
  const size_t first = size_t{static_cast<uint8_t>(keycode - MinKeycode)} * static_cast<size_t>(KeysymsPerCode);
  if (first >= Keysyms.size()) return kNoSymbol;
  const Keysym plain = Keysyms[first];
  // A second column of NoSymbol (0) means the first again, as the core protocol reads a
  // keycode's list: the server's own mapping gives the space bar "space NoSymbol".
  Keysym shifted = KeysymsPerCode > 1 && first + 1 < Keysyms.size() ? Keysyms[first + 1] : 0;
  if (shifted == 0) shifted = plain;
  // With Num Lock on, a keypad key types its second keysym (a digit, say), and with Shift
  // its first (the cursor key).
  if (num_lock && IsKeypadKeysym(shifted)) return shift ? plain : shifted;
  // Caps Lock shifts a letter, a key whose second keysym is the capital of its first, and
  // Shift then takes it back to the small letter.
  const char32_t small = KeysymToRune(plain);
  // Compares characters, not keysym numbers. "1" has no capital, so the pair "1" and "!" is no
  // letter and Caps Lock leaves it alone.
  const bool letter = plain != shifted && small != 0 && UpperRune(small) != small && UpperRune(small) == KeysymToRune(shifted);
  if (!shift && !caps_lock) return plain;
  if (!shift) return letter ? shifted : plain;
  if (!caps_lock) return shifted;
  return letter ? plain : shifted;
}

// ---- XInput2 ----

base::Result<std::pair<uint16_t, uint16_t>> Connection::xiQueryVersion(uint8_t opcode, uint16_t major,
                                                                       uint16_t minor) {
  // Requests of an extension share its major opcode, which the server assigns at run time; the
  // minor opcode in the second byte picks the request.
  Encoder e = beginRequest(opcode, XIMinorOpcodeQueryVersion);
  e.PutUint16(major);
  e.PutUint16(minor);
  auto reply = sendRequestWithReply(finishRequest(e));
  if (!reply) return reply.error();
  // The version sits in bytes 8 to 11, right after the part skipped below.
  if (reply->size() < 12) return base::NewError("xinput2: XIQueryVersion reply too short");
  Decoder d(*reply);
  (void)d.Skip(8);
  const uint16_t server_major = d.Uint16().value_or(0);
  const uint16_t server_minor = d.Uint16().value_or(0);
  return std::pair{server_major, server_minor};
}

// The order matters: QueryExtension yields the major opcode needed to ask for the version. The
// result is what XISelectTouchEvents takes.
base::Result<XIExtension> Connection::InitXInput2() {
  auto ext = QueryExtension("XInputExtension");
  if (!ext) return base::Errorf("xinput2: QueryExtension failed: {}", ext.error());
  if (!ext->Present) return base::NewError("xinput2: extension not available");
  XIExtension xi{ext->MajorOpcode, ext->FirstEvent, ext->FirstError, 0, 0};
  // Touch events came with version 2.2, so that is what the client announces.
  auto version = xiQueryVersion(xi.MajorOpcode, 2, 2);
  if (!version) return base::Errorf("xinput2: XIQueryVersion failed: {}", version.error());
  xi.MajorVer = version->first;
  xi.MinorVer = version->second;
  // 2.1 is refused; 2.2 and 3.0 pass.
  if (xi.MajorVer < 2 || (xi.MajorVer == 2 && xi.MinorVer < 2)) {
    return base::Errorf("xinput2: server version {}.{} < 2.2, touch not supported", xi.MajorVer, xi.MinorVer);
  }
  return xi;
}

base::Status Connection::XISelectTouchEvents(const XIExtension& xi, ResourceID window) {
  Encoder e = beginRequest(xi.MajorOpcode, XIMinorOpcodeSelectEvents);
  e.PutUint32(window);
  // One mask entry follows, then two bytes of padding.
  e.PutUint16(1);
  e.PutUint16(0);
  e.PutUint16(XIAllMasterDevices);
  // Mask length in 4-byte units; one word is enough because the touch event numbers are below 32.
  e.PutUint16(1);
  // The bit position is the event number. The protocol wants the three touch events selected
  // together and rejects a partial set.
  e.PutUint32(1u << XITouchBegin | 1u << XITouchUpdate | 1u << XITouchEnd);
  if (auto s = sendRequest(finishRequest(e)); !s) return s.error();
  return base::Ok();
}

}  // namespace orvane::platform::x11
