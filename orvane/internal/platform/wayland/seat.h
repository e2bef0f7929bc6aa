// The seat and its input devices: wl_seat, wl_pointer, wl_keyboard and wl_touch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/internal/platform/wayland/display.h"

namespace orvane::platform::wayland {

// Capabilities are bits in one mask: 3 means pointer and keyboard, 5 pointer and touch.
inline constexpr uint32_t SeatCapabilityPointer = 1;
inline constexpr uint32_t SeatCapabilityKeyboard = 2;
inline constexpr uint32_t SeatCapabilityTouch = 4;
inline constexpr uint32_t PointerButtonStateReleased = 0;
inline constexpr uint32_t PointerButtonStatePressed = 1;
inline constexpr uint32_t PointerAxisVerticalScroll = 0;
inline constexpr uint32_t PointerAxisHorizontalScroll = 1;
inline constexpr uint32_t PointerAxisSourceWheel = 0;
inline constexpr uint32_t PointerAxisSourceFinger = 1;
inline constexpr uint32_t PointerAxisSourceContinuous = 2;
inline constexpr uint32_t PointerAxisSourceWheelTilt = 3;
inline constexpr uint32_t KeyboardKeymapFormatNoKeymap = 0;
inline constexpr uint32_t KeyboardKeymapFormatXKBV1 = 1;
inline constexpr uint32_t KeyStateReleased = 0;
inline constexpr uint32_t KeyStatePressed = 1;
// These are Linux evdev button codes; BTN_LEFT is 0x110, which is 272. The compositor sends them
// unchanged in wl_pointer.button.
inline constexpr uint32_t ButtonLeft = 272;
inline constexpr uint32_t ButtonRight = 273;
inline constexpr uint32_t ButtonMiddle = 274;
inline constexpr uint32_t ButtonSide = 275;
inline constexpr uint32_t ButtonExtra = 276;

inline constexpr Opcode seatGetPointer = 0;
inline constexpr Opcode seatGetKeyboard = 1;
inline constexpr Opcode seatGetTouch = 2;
// The pointer's release is 1 because set_cursor takes request 0 on wl_pointer; keyboard and touch
// have no request before release.
inline constexpr Opcode pointerRelease = 1;
inline constexpr Opcode keyboardRelease = 0;
inline constexpr Opcode touchRelease = 0;

struct PointerEnterEvent {
  uint32_t Serial = 0;
  ObjectID Surface = 0;
  // Relative to the surface's top left corner, in surface units and not buffer pixels, with a
  // fractional part.
  double SurfaceX = 0, SurfaceY = 0;
};
struct PointerLeaveEvent {
  uint32_t Serial = 0;
  ObjectID Surface = 0;
};
struct PointerMotionEvent {
  // Milliseconds from an unspecified starting point. The counter wraps at 32 bits, so use only
  // differences between events, taken in unsigned arithmetic.
  uint32_t Time = 0;
  double SurfaceX = 0, SurfaceY = 0;
};
struct PointerButtonEvent {
  uint32_t Serial = 0, Time = 0, Button = 0, State = 0;
};
struct PointerAxisEvent {
  uint32_t Time = 0, Axis = 0;
  // Uses the same coordinate space as motion, so a positive value on the vertical axis scrolls
  // down.
  double Value = 0;
};
struct KeyboardKeymapEvent {
  uint32_t Format = 0;
  // -1 marks an absent descriptor because 0 is a valid one.
  int FD = -1;
  uint32_t Size = 0;
};
struct KeyboardEnterEvent {
  uint32_t Serial = 0;
  ObjectID Surface = 0;
  std::vector<uint32_t> Keys;
};
struct KeyboardLeaveEvent {
  uint32_t Serial = 0;
  ObjectID Surface = 0;
};
struct KeyboardKeyEvent {
  uint32_t Serial = 0, Time = 0, Key = 0, State = 0;
};
struct KeyboardModifiersEvent {
  // The three Mods fields are bit masks whose meaning comes from the keymap; Group is the index of
  // the active layout.
  uint32_t Serial = 0, ModsDepressed = 0, ModsLatched = 0, ModsLocked = 0, Group = 0;
};
struct KeyboardRepeatInfo {
  int32_t Rate = 0, Delay = 0;
};
struct TouchDownEvent {
  uint32_t Serial = 0, Time = 0;
  ObjectID Surface = 0;
  // Unique only among the contacts that are down at the moment; a number may be used again after
  // its up event.
  int32_t ID = 0;
  double X = 0, Y = 0;
};
// Carries no position: the contact ended where its last down or motion event put it.
struct TouchUpEvent {
  uint32_t Serial = 0, Time = 0;
  int32_t ID = 0;
};
struct TouchMotionEvent {
  uint32_t Time = 0;
  int32_t ID = 0;
  double X = 0, Y = 0;
};

class WlPointer;
class WlKeyboard;
class WlTouch;

// Reports which input devices exist and creates the objects for them. It keeps no reference to the
// devices it returns, and each Get call asks the compositor for a new object.
class WlSeat : public ObjectHandler {
 public:
  WlSeat(Display& display, ObjectID id, uint32_t version) : display_(display), id_(id), version_(version) {}
  ObjectID ID() const { return id_; }
  uint32_t Version() const { return version_; }
  std::string_view Interface() const override { return "wl_seat"; }
  uint32_t Capabilities();
  // Each Has call takes the lock on its own. To test several bits of one consistent mask, call
  // Capabilities() once.
  bool HasPointer() { return (Capabilities() & SeatCapabilityPointer) != 0; }
  bool HasKeyboard() { return (Capabilities() & SeatCapabilityKeyboard) != 0; }
  bool HasTouch() { return (Capabilities() & SeatCapabilityTouch) != 0; }
  std::string Name();
  void SetCapabilitiesHandler(std::function<void(uint32_t)> h);
  base::Result<std::shared_ptr<WlPointer>> GetPointer();
  base::Result<std::shared_ptr<WlKeyboard>> GetKeyboard();
  base::Result<std::shared_ptr<WlTouch>> GetTouch();
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  uint32_t version_;
  // Guards the fields below it. Those above are set in the constructor and not changed, so they
  // are read without the lock.
  std::mutex mu_;
  // Stays 0 until the first capabilities event, and until then the three getters refuse.
  uint32_t capabilities_ = 0;
  std::string name_;
  std::function<void(uint32_t)> onCapabilities_;
  std::function<void(const std::string&)> onName_;
};
std::shared_ptr<WlSeat> NewWlSeat(Display& display, ObjectID id, uint32_t version);

// Follows one wl_pointer: which surface it is over, its last position and the newest serial. It
// must be registered under its ID for dispatch to be reached.
class WlPointer : public ObjectHandler {
 public:
  WlPointer(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "wl_pointer"; }
  base::Status Release();
  ObjectID EnteredSurface();
  void SetEnterHandler(std::function<void(const PointerEnterEvent&)> h);
  void SetLeaveHandler(std::function<void(const PointerLeaveEvent&)> h);
  void SetMotionHandler(std::function<void(const PointerMotionEvent&)> h);
  void SetButtonHandler(std::function<void(const PointerButtonEvent&)> h);
  void SetAxisHandler(std::function<void(const PointerAxisEvent&)> h);
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::mutex mu_;
  // 0 means no surface; enter sets it and leave clears it.
  ObjectID enteredSurface_ = 0;
  // Updated by enter and motion. Leave does not reset it, so it is current only while
  // enteredSurface_ is not 0.
  double surfaceX_ = 0, surfaceY_ = 0;
  uint32_t lastSerial_ = 0;
  std::function<void(const PointerEnterEvent&)> onEnter_;
  std::function<void(const PointerLeaveEvent&)> onLeave_;
  std::function<void(const PointerMotionEvent&)> onMotion_;
  std::function<void(const PointerButtonEvent&)> onButton_;
  std::function<void(const PointerAxisEvent&)> onAxis_;
};

// Follows keyboard focus and repeat settings and owns the keymap descriptor. The mutex member
// makes the class non-copyable, so two objects cannot close the same descriptor.
class WlKeyboard : public ObjectHandler {
 public:
  WlKeyboard(Display& display, ObjectID id) : display_(display), id_(id) {}
  ~WlKeyboard() override;
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "wl_keyboard"; }
  // Sends release and closes the kept keymap descriptor.
  base::Status Release();
  ObjectID FocusedSurface();
  int KeymapFD();
  int32_t RepeatRate();
  int32_t RepeatDelay();
  void SetKeyHandler(std::function<void(const KeyboardKeyEvent&)> h);
  void SetModifiersHandler(std::function<void(const KeyboardModifiersEvent&)> h);
  // Called at wl_keyboard.leave with the surface that had the focus (whatever the event
  // names, which is null once that surface is destroyed).
  void SetLeaveHandler(std::function<void(const KeyboardLeaveEvent&)> h);
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::mutex mu_;
  ObjectID focusedSurface_ = 0;
  uint32_t lastSerial_ = 0;
  int keymapFD_ = -1;
  // Byte length of the keymap behind keymapFD_, stored together with it under the lock.
  uint32_t keymapSize_ = 0;
  // Used until a repeat_info event arrives: 25 keys per second, one every 40 ms, starting 400 ms
  // after the press.
  int32_t repeatRate_ = 25;
  int32_t repeatDelay_ = 400;
  std::function<void(const KeyboardKeyEvent&)> onKey_;
  std::function<void(const KeyboardModifiersEvent&)> onModifiers_;
  std::function<void(const KeyboardLeaveEvent&)> onLeave_;
};
std::shared_ptr<WlKeyboard> NewWlKeyboard(Display& display, ObjectID id);

// Passes touch events on without tracking contacts; only the last serial is kept, so matching
// events by ID is left to the handlers.
class WlTouch : public ObjectHandler {
 public:
  WlTouch(Display& display, ObjectID id) : display_(display), id_(id) {}
  ObjectID ID() const { return id_; }
  std::string_view Interface() const override { return "wl_touch"; }
  base::Status Release();
  void SetDownHandler(std::function<void(const TouchDownEvent&)> h);
  void SetUpHandler(std::function<void(const TouchUpEvent&)> h);
  void SetMotionHandler(std::function<void(const TouchMotionEvent&)> h);
  void SetCancelHandler(std::function<void()> h);
  base::Status dispatch(Message& msg) override;

 private:
  Display& display_;
  ObjectID id_;
  std::mutex mu_;
  // Set by down and up; motion and cancel carry no serial.
  uint32_t lastSerial_ = 0;
  std::function<void(const TouchDownEvent&)> onDown_;
  std::function<void(const TouchUpEvent&)> onUp_;
  std::function<void(const TouchMotionEvent&)> onMotion_;
  std::function<void()> onCancel_;
};

}  // namespace orvane::platform::wayland
