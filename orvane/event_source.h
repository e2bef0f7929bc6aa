// Fans the platform's input callbacks out to callbacks an application registers, and
// condenses a frame's touch pointers into one gesture through the optional recognizer.
//
// Keys. OnKeyPress and OnKeyRelease get a hessel::Key: the physical key (its place on the
// keyboard, the same whatever layout is active); the layout's text for it comes through
// OnTextInput. App::inputState() keeps keys as orvane::input::Key, the framework's own
// numbering of the same keys (hessel::Key::Space is 53, input::Key::KeySpace 49); convert
// with input::hesselKeyToInputKey.
//
// Mouse buttons. Two orders are in use: hessel::MouseButton (OnMousePress/Release, and
// input::MouseButton) counts Left 0, Right 1, Middle 2; hessel::Button (PointerEvent::Button,
// OnPointer) counts Left 0, Middle 1, Right 2, X1 3, X2 4; hessel::Buttons is a bit set
// (Left 1, Right 2, Middle 4).
//
// Scrolling. Deltas are positive downwards (the wheel turned towards the user) and
// rightwards. On X11 they count lines, 1 per wheel notch; on Wayland they are the
// compositor's axis values, in logical pixels (commonly 10 to 15 per notch). OnScrollEvent's
// ScrollEvent::DeltaMode says which (Line or Pixel); OnScroll passes the numbers alone.
//
// Every callback runs on the main thread, inside the loop's event polling; none of them
// draws a frame by itself (call App::RequestRedraw).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hessel/input.h"
#include "orvane/input/input.h"

namespace orvane {

class App;

class eventSourceAdapter {
 public:
  using KeyFunc = std::function<void(hessel::Key, hessel::Modifiers)>;
  using MouseButtonFunc = std::function<void(hessel::MouseButton, double, double)>;

  explicit eventSourceAdapter(App* app) : app_(app) {}

  void OnKeyPress(KeyFunc f) { onKeyPress_ = std::move(f); }
  void OnKeyRelease(KeyFunc f) { onKeyRelease_ = std::move(f); }
  void OnTextInput(std::function<void(const std::string&)> f) { onTextInput_ = std::move(f); }
  void OnMouseMove(std::function<void(double, double)> f) { onMouseMove_ = std::move(f); }
  void OnMousePress(MouseButtonFunc f) { onMousePress_ = std::move(f); }
  void OnMouseRelease(MouseButtonFunc f) { onMouseRelease_ = std::move(f); }
  void OnScroll(std::function<void(double, double)> f) { onScroll_ = std::move(f); }
  void OnPointer(std::function<void(const hessel::PointerEvent&)> f) { onPointer_ = std::move(f); }
  void OnScrollEvent(std::function<void(const hessel::ScrollEvent&)> f) {
    onScrollEvent_ = std::move(f);
  }
  // Subscribing to gestures creates the recognizer.
  void OnGesture(std::function<void(const hessel::GestureEvent&)> f);

  void dispatchPointerEvent(const hessel::PointerEvent& e);
  void dispatchScrollEventDetailed(const hessel::ScrollEvent& e);
  void dispatchKey(hessel::Key key, hessel::Modifiers mods, bool pressed);
  void dispatchChar(int32_t codepoint);
  // Once per loop iteration, after the event drain.
  void dispatchEndFrame();

  App* app() const { return app_; }

 private:
  App* app_;
  KeyFunc onKeyPress_, onKeyRelease_;
  std::function<void(const std::string&)> onTextInput_;
  std::function<void(double, double)> onMouseMove_;
  MouseButtonFunc onMousePress_, onMouseRelease_;
  std::function<void(double, double)> onScroll_;
  std::function<void(const hessel::PointerEvent&)> onPointer_;
  std::function<void(const hessel::ScrollEvent&)> onScrollEvent_;
  std::function<void(const hessel::GestureEvent&)> onGesture_;
  std::unique_ptr<input::GestureRecognizer> gestureRecognizer_;
};

}  // namespace orvane
