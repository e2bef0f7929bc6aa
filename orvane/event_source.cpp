/*
 * Platform events are passed synchronously to the callbacks registered for them. Pointer events
 * also feed the gesture recognizer, once OnGesture has made one. dispatchEndFrame must follow the
 * iteration's pointer events, since it condenses them into one gesture.
 */
#include "orvane/event_source.h"

#include "base/text.h"

namespace orvane {

void eventSourceAdapter::OnGesture(std::function<void(const hessel::GestureEvent&)> f) {
  onGesture_ = std::move(f);
  // A later call replaces the callback but keeps the recognizer and its state.
  if (gestureRecognizer_ == nullptr) gestureRecognizer_ = std::make_unique<input::GestureRecognizer>();
}

void eventSourceAdapter::dispatchPointerEvent(const hessel::PointerEvent& e) {
  if (onPointer_) onPointer_(e);
  if (gestureRecognizer_) gestureRecognizer_->HandlePointer(e);
  // Other pointer types stop here, so touch never reaches the mouse callbacks.
  if (e.PointerType != hessel::PointerType::Mouse) return;
  switch (e.Type) {
    case hessel::PointerEventType::PointerDown:
      if (onMousePress_) onMousePress_(input::HesselMouseButtonOf(e.Button), e.X, e.Y);
      break;
    case hessel::PointerEventType::PointerUp:
      if (onMouseRelease_) onMouseRelease_(input::HesselMouseButtonOf(e.Button), e.X, e.Y);
      break;
    case hessel::PointerEventType::PointerMove:
      if (onMouseMove_) onMouseMove_(e.X, e.Y);
      break;
    default:
      break;
  }
}

void eventSourceAdapter::dispatchScrollEventDetailed(const hessel::ScrollEvent& e) {
  if (onScrollEvent_) onScrollEvent_(e);
  if (onScroll_) onScroll_(e.DeltaX, e.DeltaY);
}

void eventSourceAdapter::dispatchKey(hessel::Key key, hessel::Modifiers mods, bool pressed) {
  if (pressed && onKeyPress_) onKeyPress_(key, mods);
  if (!pressed && onKeyRelease_) onKeyRelease_(key, mods);
}

void eventSourceAdapter::dispatchChar(int32_t codepoint) {
  if (!onTextInput_) return;
  std::string text;
  // A negative value would wrap to a huge char32_t, -1 to 0xFFFFFFFF, so it becomes the
  // replacement character.
  base::AppendRune(text, codepoint < 0 ? base::kReplacementChar : static_cast<char32_t>(codepoint));
  onTextInput_(text);
}

void eventSourceAdapter::dispatchEndFrame() {
  if (gestureRecognizer_ == nullptr || !onGesture_) return;
  // EndFrame runs whatever the pointer count; a result with fewer than two is dropped.
  auto ev = gestureRecognizer_->EndFrame();
  if (ev.NumPointers >= 2) onGesture_(ev);
}

}  // namespace orvane
