/*
 * Turns raw X11 event packets into the typed records of the Event variant. parseEvent checks the
 * length, strips the sent-event bit and either keeps a generic event whole or hands the packet to
 * parseCore, which picks a layout by code. The parsers read fields in wire order through a Reader,
 * so the order of the statements is the layout. Extension device data takes a second step: the
 * caller passes a GenericEvent to ParseXIDeviceEvent, which decodes the bytes stored in it.
 * Nothing here keeps state between packets.
 */
#include "orvane/internal/platform/x11/events.h"

#include <bit>
#include <cstring>

#include "orvane/internal/platform/x11/connection.h"

namespace orvane::platform::x11 {

namespace {

// Every field lies inside the 32-byte packet parseEvent has checked, so the reads
// below cannot fail; value_or keeps them total anyway.
struct Reader {
  Decoder d;
  explicit Reader(std::span<const uint8_t> p) : d(p) {}
  uint8_t U8() { return d.Uint8().value_or(0); }
  uint16_t U16() { return d.Uint16().value_or(0); }
  int16_t I16() { return d.Int16().value_or(0); }
  uint32_t U32() { return d.Uint32().value_or(0); }
  int32_t I32() { return d.Int32().value_or(0); }
  void Skip(size_t n) { (void)d.Skip(n); }
};

// Fields at 1..29 of key, button, motion and crossing events.
void readInput(Reader& r, InputEventFields& f) {
  r.Skip(1);
  f.Detail = r.U8();
  f.Sequence = r.U16();
  f.Time = r.U32();
  f.Root = r.U32();
  f.Event = r.U32();
  f.Child = r.U32();
  f.RootX = r.I16();
  f.RootY = r.I16();
  f.EventX = r.I16();
  f.EventY = r.I16();
  f.State = r.U16();
}

// readInput stops at offset 30, which is where the same-screen byte of key, button and motion
// packets sits.
template <class T>
T parsePointerLike(std::span<const uint8_t> p) {
  T ev;
  Reader r(p);
  readInput(r, ev);
  ev.SameScreen = r.U8() != 0;
  return ev;
}

// Same head as the pointer events, but bytes 30 and 31 are the mode and a flags byte that is kept
// undecoded.
template <class T>
T parseCrossingEvent(std::span<const uint8_t> p) {
  T ev;
  Reader r(p);
  readInput(r, ev);
  ev.Mode = r.U8();
  ev.SameScreenFocus = r.U8();
  return ev;
}

// Focus packets carry no time or position, so the event window follows the sequence at offset 4
// and the mode is at 8.
template <class T>
T parseFocusEvent(std::span<const uint8_t> p) {
  T ev;
  Reader r(p);
  r.Skip(1);
  ev.Detail = r.U8();
  ev.Sequence = r.U16();
  ev.Event = r.U32();
  ev.Mode = r.U8();
  return ev;
}

// Sequence, event window and window: the head of the structure notifications.
template <class T>
T readStructure(Reader& r) {
  // The reader must already stand at offset 2; it is left at 12, where the caller goes on with the
  // fields of its own event.
  T e;
  e.Sequence = r.U16();
  e.Event = r.U32();
  e.Window = r.U32();
  return e;
}

Event parseCore(uint8_t code, std::span<const uint8_t> p) {
  Reader r(p);
  // Passes the code and byte 1, so the cases that use r begin at the sequence number. The helpers
  // given p build their own Reader from offset 0.
  r.Skip(2);
  switch (code) {
    case EventKeyPress: return parsePointerLike<KeyPressEvent>(p);
    case EventKeyRelease: return parsePointerLike<KeyReleaseEvent>(p);
    case EventButtonPress: return parsePointerLike<ButtonPressEvent>(p);
    case EventButtonRelease: return parsePointerLike<ButtonReleaseEvent>(p);
    case EventMotionNotify: return parsePointerLike<MotionNotifyEvent>(p);
    case EventEnterNotify: return parseCrossingEvent<EnterNotifyEvent>(p);
    case EventLeaveNotify: return parseCrossingEvent<LeaveNotifyEvent>(p);
    case EventFocusIn: return parseFocusEvent<FocusInEvent>(p);
    case EventFocusOut: return parseFocusEvent<FocusOutEvent>(p);
    case EventExpose: {
      ExposeEvent e;
      e.Sequence = r.U16();
      e.Window = r.U32();
      e.X = r.U16();
      e.Y = r.U16();
      e.Width = r.U16();
      e.Height = r.U16();
      e.Count = r.U16();
      return e;
    }
    case EventDestroyNotify: return readStructure<DestroyNotifyEvent>(r);
    case EventUnmapNotify: {
      auto e = readStructure<UnmapNotifyEvent>(r);
      e.FromConfigure = r.U8() != 0;
      return e;
    }
    case EventMapNotify: {
      auto e = readStructure<MapNotifyEvent>(r);
      e.OverrideRedirect = r.U8() != 0;
      return e;
    }
    case EventConfigureNotify: {
      auto e = readStructure<ConfigureNotifyEvent>(r);
      e.AboveSibling = r.U32();
      e.X = r.I16();
      e.Y = r.I16();
      e.Width = r.U16();
      e.Height = r.U16();
      e.BorderWidth = r.U16();
      e.OverrideRedirect = r.U8() != 0;
      return e;
    }
    case EventPropertyNotify: {
      PropertyNotifyEvent e;
      e.Sequence = r.U16();
      e.Window = r.U32();
      e.Atom = r.U32();
      e.Time = r.U32();
      e.State = r.U8();
      return e;
    }
    case EventSelectionClear: {
      SelectionClearEvent e;
      e.Sequence = r.U16();
      e.Time = r.U32();
      e.Owner = r.U32();
      e.Selection = r.U32();
      return e;
    }
    case EventClientMessage: {
      ClientMessageEvent e;
      // The shared reader has already passed byte 1, so it is taken from the packet directly.
      e.Format = p[1];
      e.Sequence = r.U16();
      e.Window = r.U32();
      e.Type = r.U32();
      // The payload is bytes 12 to 31, exactly the 20 bytes of Data; a larger array would read
      // past a 32-byte packet.
      std::memcpy(e.Data.data(), p.data() + 12, e.Data.size());
      return e;
    }
    case EventMappingNotify: {
      MappingNotifyEvent e;
      e.Sequence = r.U16();
      e.Request = r.U8();
      e.FirstKeycode = r.U8();
      e.Count = r.U8();
      return e;
    }
    // Codes without a case land here, such as EventKeymapNotify (11). The bytes after the code are
    // kept raw: 1 + 31 = 32.
    default: {
      UnknownEvent e;
      e.Type = code;
      std::memcpy(e.Data.data(), p.data() + 1, e.Data.size());
      return e;
    }
  }
}

}  // namespace

base::Result<Event> parseEvent(std::span<const uint8_t> packet) {
  if (packet.size() < 32) return base::NewError("x11: event buffer too short");
  // The top bit marks events sent by a client: 0xA1 (161) becomes 33, EventClientMessage.
  const uint8_t code = packet[0] & 0x7F;
  if (code == EventGenericEvent) {
    GenericEvent g;
    Reader r(packet);
    r.Skip(1);
    g.Extension = r.U8();
    g.Sequence = r.U16();
    // Steps over the length word; the event type follows at offset 8.
    r.Skip(4);
    g.EventType = r.U16();
    g.Data.assign(packet.begin(), packet.end());
    return Event(std::move(g));
  }
  return parseCore(code, packet);
}

bool ClientMessageEvent::IsDeleteWindow(const StandardAtoms& atoms) const {
  if (Type != atoms.WMProtocols) return false;
  uint32_t first = 0;
  std::memcpy(&first, Data.data(), 4);
  return first == atoms.WMDeleteWindow;
}

base::Result<XIDeviceEvent> ParseXIDeviceEvent(const GenericEvent& ev) {
  const std::span<const uint8_t> p = ev.Data;
  // The reads and skips down to the one after Mods add up to exactly 80, so only the variable tail
  // needs further length checks.
  if (p.size() < 80) return base::Errorf("xinput2: device event too short ({} bytes)", p.size());
  Reader r(p);
  XIDeviceEvent out;
  r.Skip(2);
  out.Sequence = r.U16();
  r.Skip(4);
  out.EventType = r.U16();
  out.DeviceID = r.U16();
  out.Time = r.U32();
  out.Detail = r.U32();
  out.Root = r.U32();
  out.Event = r.U32();
  out.Child = r.U32();
  // 16.16 fixed point.
  out.RootX = r.I32() / 65536.0;
  // For example 0x00018000 is 98304, which gives 1.5. The signed read keeps positions left of or
  // above the origin negative.
  out.RootY = r.I32() / 65536.0;
  out.EventX = r.I32() / 65536.0;
  out.EventY = r.I32() / 65536.0;
  // Mask lengths count 4-byte units, so 2 on the wire means 8 bytes.
  const size_t buttons_len = size_t{r.U16()} * 4;
  const size_t valuators_len = size_t{r.U16()} * 4;
  out.SourceID = r.U16();
  r.Skip(2);
  out.Flags = r.U32();
  // Skips the base, latched and locked modifiers; Mods takes the effective set.
  r.Skip(12);
  out.Mods = r.U32();
  r.Skip(4);
  if (buttons_len != 0 && buttons_len <= r.d.Remaining()) out.ButtonsMask = r.d.Bytes(buttons_len).value_or(std::vector<uint8_t>{});
  std::vector<uint8_t> valuators;
  if (valuators_len != 0 && valuators_len <= r.d.Remaining()) valuators = r.d.Bytes(valuators_len).value_or(std::vector<uint8_t>{});
  size_t axes = 0;
  // Each set bit announces one 8-byte value: a mask byte of 0x03 adds two axes, 16 bytes.
  for (uint8_t b : valuators) axes += static_cast<size_t>(std::popcount(b));
  // The mask may claim more axes than the event carries; only values that are there
  // are read (32.32 fixed point).
  axes = std::min(axes, r.d.Remaining() / 8);
  out.AxisValues.reserve(axes);
  for (size_t i = 0; i < axes; ++i) {
    const int32_t integral = r.I32();
    const uint32_t fraction = r.U32();
    // The fraction is unsigned and always adds upwards: -1 with 0x80000000 is -0.5, not -1.5.
    out.AxisValues.push_back(integral + fraction / 4294967296.0);
  }
  return out;
}

}  // namespace orvane::platform::x11
