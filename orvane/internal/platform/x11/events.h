// Decoded X events: one record per layout, held in the Event variant.
//
//   auto ev = parseEvent(packet);
//   if (auto* c = std::get_if<ConfigureNotifyEvent>(&*ev)) resize(c->Width, c->Height);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "orvane/internal/platform/x11/wire.h"

namespace orvane::platform::x11 {

// Core protocol codes, compared after parseEvent has cleared the top bit. A code listed here need
// not have a record: those without a case in parseCore, such as EventSelectionRequest, arrive as
// UnknownEvent.
enum : uint8_t {
  EventKeyPress = 2,
  EventKeyRelease = 3,
  EventButtonPress = 4,
  EventButtonRelease = 5,
  EventMotionNotify = 6,
  EventEnterNotify = 7,
  EventLeaveNotify = 8,
  EventFocusIn = 9,
  EventFocusOut = 10,
  EventKeymapNotify = 11,
  EventExpose = 12,
  EventGraphicsExposure = 13,
  EventNoExposure = 14,
  EventVisibilityNotify = 15,
  EventCreateNotify = 16,
  EventDestroyNotify = 17,
  EventUnmapNotify = 18,
  EventMapNotify = 19,
  EventMapRequest = 20,
  EventReparentNotify = 21,
  EventConfigureNotify = 22,
  EventConfigureRequest = 23,
  EventGravityNotify = 24,
  EventResizeRequest = 25,
  EventCirculateNotify = 26,
  EventCirculateRequest = 27,
  EventPropertyNotify = 28,
  EventSelectionClear = 29,
  EventSelectionRequest = 30,
  EventSelectionNotify = 31,
  EventColormapNotify = 32,
  EventClientMessage = 33,
  EventMappingNotify = 34,
  EventGenericEvent = 35,
};

inline constexpr uint8_t XIMinorOpcodeSelectEvents = 46;
inline constexpr uint8_t XIMinorOpcodeQueryVersion = 47;
inline constexpr uint16_t XIAllDevices = 0;
inline constexpr uint16_t XIAllMasterDevices = 1;
// The three touch types are consecutive, and Platform::handleGenericEvent relies on that to accept
// them with one range test.
inline constexpr uint16_t XITouchBegin = 18;
inline constexpr uint16_t XITouchUpdate = 19;
inline constexpr uint16_t XITouchEnd = 20;
// Bit 17 of XIDeviceEvent::Flags.
inline constexpr uint32_t XITouchEmulatingPointer = 0x20000;

// Key, button and motion events share one layout.
struct InputEventFields {
  // The keycode for key events, the button number for button events.
  uint8_t Detail = 0;
  uint16_t Sequence = 0;
  Timestamp Time = 0;
  ResourceID Root = 0, Event = 0, Child = 0;
  // Root coordinates are relative to the root window, the others to the window named by Event.
  // They are signed because a grabbed pointer can lie left of or above that window.
  int16_t RootX = 0, RootY = 0, EventX = 0, EventY = 0;
  // Modifiers and buttons as they were just before the event, so a button press does not yet show
  // its own button.
  uint16_t State = 0;
};

struct KeyEvent : InputEventFields {
  bool SameScreen = false;
};
// Press and release add no fields; they are separate types so that the variant alternative alone
// tells them apart.
struct KeyPressEvent : KeyEvent {};
struct KeyReleaseEvent : KeyEvent {};
struct ButtonEvent : InputEventFields {
  bool SameScreen = false;
};
struct ButtonPressEvent : ButtonEvent {};
struct ButtonReleaseEvent : ButtonEvent {};
struct MotionNotifyEvent : InputEventFields {
  bool SameScreen = false;
};
struct CrossingEvent : InputEventFields {
  uint8_t Mode = 0;
  uint8_t SameScreenFocus = 0;
};
struct EnterNotifyEvent : CrossingEvent {};
struct LeaveNotifyEvent : CrossingEvent {};

// Not based on InputEventFields, because focus packets have no position, time or modifier state.
struct FocusEvent {
  uint8_t Detail = 0;
  uint16_t Sequence = 0;
  ResourceID Event = 0;
  uint8_t Mode = 0;
};
struct FocusInEvent : FocusEvent {};
struct FocusOutEvent : FocusEvent {};

struct ExposeEvent {
  uint16_t Sequence = 0;
  ResourceID Window = 0;
  // Count is the number of expose events still to follow for the window; 0 marks the last one.
  uint16_t X = 0, Y = 0, Width = 0, Height = 0, Count = 0;
};
// Event is the window the notification was reported to, Window the one it is about. readStructure
// fills these three fields by name, so records built by it must keep the names.
struct DestroyNotifyEvent {
  uint16_t Sequence = 0;
  ResourceID Event = 0, Window = 0;
};
struct UnmapNotifyEvent {
  uint16_t Sequence = 0;
  ResourceID Event = 0, Window = 0;
  bool FromConfigure = false;
};
struct MapNotifyEvent {
  uint16_t Sequence = 0;
  ResourceID Event = 0, Window = 0;
  bool OverrideRedirect = false;
};
struct ConfigureNotifyEvent {
  uint16_t Sequence = 0;
  // AboveSibling is 0 when the window is at the bottom of the stack.
  ResourceID Event = 0, Window = 0, AboveSibling = 0;
  int16_t X = 0, Y = 0;
  uint16_t Width = 0, Height = 0, BorderWidth = 0;
  bool OverrideRedirect = false;
};
struct PropertyNotifyEvent {
  uint16_t Sequence = 0;
  ResourceID Window = 0;
  // The type is qualified because the member of the same name hides it inside this struct.
  x11::Atom Atom = 0;
  Timestamp Time = 0;
  // 0 when the property got a new value, 1 when it was deleted.
  uint8_t State = 0;
};
struct SelectionClearEvent {
  uint16_t Sequence = 0;
  Timestamp Time = 0;
  ResourceID Owner = 0;
  x11::Atom Selection = 0;
};

// Declared only, since a reference is all this header needs; the member function's definition
// needs the full type.
struct StandardAtoms;

struct ClientMessageEvent {
  // Unit size of Data in bits: 8, 16 or 32. Data itself stays as raw bytes whatever the format.
  uint8_t Format = 0;
  uint16_t Sequence = 0;
  ResourceID Window = 0;
  x11::Atom Type = 0;
  std::array<uint8_t, 20> Data{};

  // The window manager's request to close the window.
  bool IsDeleteWindow(const StandardAtoms& atoms) const;
};
// MappingNotifyEvent::Request: what changed.
enum : uint8_t { MappingModifier = 0, MappingKeyboard = 1, MappingPointer = 2 };
struct MappingNotifyEvent {
  uint16_t Sequence = 0;
  // FirstKeycode and Count give the changed range and matter only when Request is MappingKeyboard.
  uint8_t Request = 0, FirstKeycode = 0, Count = 0;
};
// Data is an owned copy, so the record can outlive the packet buffer, and its offsets are those of
// the wire packet.
struct GenericEvent {
  uint8_t Extension = 0;
  uint16_t Sequence = 0;
  uint16_t EventType = 0;
  std::vector<uint8_t> Data;  // the whole event, head and extra data
};
struct UnknownEvent {
  uint8_t Type = 0;  // code without the sent-event bit
  // Starts at packet byte 1, so Data[0] is the byte after the code.
  std::array<uint8_t, 31> Data{};
};

using Event = std::variant<KeyPressEvent, KeyReleaseEvent, ButtonPressEvent, ButtonReleaseEvent, MotionNotifyEvent,
                           EnterNotifyEvent, LeaveNotifyEvent, FocusInEvent, FocusOutEvent, ExposeEvent,
                           DestroyNotifyEvent, UnmapNotifyEvent, MapNotifyEvent, ConfigureNotifyEvent,
                           PropertyNotifyEvent, SelectionClearEvent, ClientMessageEvent, MappingNotifyEvent,
                           GenericEvent, UnknownEvent>;

// Decodes a packet of at least 32 bytes; the code's top bit (sent by SendEvent) is ignored.
base::Result<Event> parseEvent(std::span<const uint8_t> packet);

// ---- XInput2 ----

struct XIExtension {
  // Matched against GenericEvent::Extension to tell this extension's events from others.
  uint8_t MajorOpcode = 0;
  uint8_t EventBase = 0;
  uint8_t ErrorBase = 0;
  uint16_t MajorVer = 0;
  uint16_t MinorVer = 0;
};

struct XIDeviceEvent {
  uint16_t EventType = 0;
  uint16_t Sequence = 0;
  uint16_t DeviceID = 0;
  Timestamp Time = 0;
  uint32_t Detail = 0;  // the touch identifier for touch events
  ResourceID Root = 0, Event = 0, Child = 0;
  double RootX = 0, RootY = 0, EventX = 0, EventY = 0;
  uint16_t SourceID = 0;
  uint32_t Flags = 0;
  uint32_t Mods = 0;
  // Stays empty when the event has no mask or announces more bytes than remain.
  std::vector<uint8_t> ButtonsMask;
  // Packed without gaps: an entry's index is its rank among the set bits of the valuator mask, not
  // the axis number.
  std::vector<double> AxisValues;
};

// Fails below 80 bytes. It does not check the extension or the event type, so the caller must
// filter on both first.
base::Result<XIDeviceEvent> ParseXIDeviceEvent(const GenericEvent& ev);

}  // namespace orvane::platform::x11
