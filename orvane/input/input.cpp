/*
 * Translates hessel key and button codes, holds keyboard and mouse state for per-frame queries,
 * and turns the pointers that are down into zoom, rotation and pan. Events write the current state
 * and UpdateFrame copies it to the previous one, so a difference between the two is a change since
 * the last update. GestureRecognizer gathers pointers in HandlePointer and sums them up in
 * EndFrame. Keyboard, mouse and recognizer methods take their object's mutex, so events and
 * queries may come from different threads.
 */
#include "orvane/input/input.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::input {
namespace {

using H = hessel::Key;

// hessel::Key -> Key, by name.
constexpr auto kKeyTable = [] {
  // The index is the numeric hessel::Key, so each key set below must be under 104. The table is
  // built at compile time, where an index past the end stops the build.
  std::array<Key, 104> t{};
  t.fill(Key::KeyUnknown);
  auto set = [&](H h, Key k) { t[static_cast<size_t>(h)] = k; };
  // These loops need both enums to number each run without gaps. Letters fill Key 23 to 48, digits
  // 13 to 22, function keys 1 to 12 and numpad digits 84 to 93; renumbering Key means changing
  // these starts.
  for (int i = 0; i < 26; ++i) set(static_cast<H>(static_cast<int>(H::A) + i), static_cast<Key>(23 + i));
  for (int i = 0; i < 10; ++i) set(static_cast<H>(static_cast<int>(H::k0) + i), static_cast<Key>(13 + i));
  for (int i = 0; i < 12; ++i) set(static_cast<H>(static_cast<int>(H::F1) + i), static_cast<Key>(1 + i));
  for (int i = 0; i < 10; ++i) set(static_cast<H>(static_cast<int>(H::Numpad0) + i), static_cast<Key>(84 + i));
  set(H::Escape, Key::KeyEscape), set(H::Tab, Key::KeyTab), set(H::Backspace, Key::KeyBackspace);
  set(H::Enter, Key::KeyEnter), set(H::Space, Key::KeySpace), set(H::Insert, Key::KeyInsert);
  set(H::Delete, Key::KeyDelete), set(H::Home, Key::KeyHome), set(H::End, Key::KeyEnd);
  set(H::PageUp, Key::KeyPageUp), set(H::PageDown, Key::KeyPageDown), set(H::Left, Key::KeyLeft);
  set(H::Right, Key::KeyRight), set(H::Up, Key::KeyUp), set(H::Down, Key::KeyDown);
  set(H::LeftShift, Key::KeyShiftLeft), set(H::RightShift, Key::KeyShiftRight);
  set(H::LeftControl, Key::KeyControlLeft), set(H::RightControl, Key::KeyControlRight);
  set(H::LeftAlt, Key::KeyAltLeft), set(H::RightAlt, Key::KeyAltRight);
  set(H::LeftSuper, Key::KeySuperLeft), set(H::RightSuper, Key::KeySuperRight);
  set(H::Minus, Key::KeyMinus), set(H::Equal, Key::KeyEqual), set(H::LeftBracket, Key::KeyLeftBracket);
  set(H::RightBracket, Key::KeyRightBracket), set(H::Backslash, Key::KeyBackslash);
  set(H::Semicolon, Key::KeySemicolon), set(H::Apostrophe, Key::KeyApostrophe), set(H::Grave, Key::KeyGrave);
  set(H::Comma, Key::KeyComma), set(H::Period, Key::KeyPeriod), set(H::Slash, Key::KeySlash);
  set(H::NumpadDecimal, Key::KeyNumpadDecimal), set(H::NumpadDivide, Key::KeyNumpadDivide);
  set(H::NumpadMultiply, Key::KeyNumpadMultiply), set(H::NumpadSubtract, Key::KeyNumpadSubtract);
  set(H::NumpadAdd, Key::KeyNumpadAdd), set(H::NumpadEnter, Key::KeyNumpadEnter);
  set(H::CapsLock, Key::KeyCapsLock), set(H::ScrollLock, Key::KeyScrollLock), set(H::NumLock, Key::KeyNumLock);
  set(H::PrintScreen, Key::KeyPrintScreen), set(H::Pause, Key::KeyPause);
  return t;
}();

hessel::PinchType classifyPinchType(double w, double h, size_t n) {
  if (n < 2) return hessel::PinchType::None;
  // One side must be more than three times the other: 100 by 30 is Horizontal, since 100 > 90,
  // while 90 by 30 is still Proportional.
  if (w > 3 * h) return hessel::PinchType::Horizontal;
  if (h > 3 * w) return hessel::PinchType::Vertical;
  return hessel::PinchType::Proportional;
}

}  // namespace

Key hesselKeyToInputKey(hessel::Key key) {
  auto i = static_cast<size_t>(key);
  return i < kKeyTable.size() ? kKeyTable[i] : Key::KeyUnknown;
}

// A button without a case becomes Left, so callers should ask only for events that do carry a
// button, as updateMouseStateFromPointer does with its down and up tests.
MouseButton MouseButtonOf(hessel::Button b) {
  switch (b) {
    case hessel::Button::Middle: return MouseButton::MouseButtonMiddle;
    case hessel::Button::Right: return MouseButton::MouseButtonRight;
    case hessel::Button::X1: return MouseButton::MouseButton4;
    case hessel::Button::X2: return MouseButton::MouseButton5;
    default: return MouseButton::MouseButtonLeft;
  }
}

hessel::MouseButton HesselMouseButtonOf(hessel::Button b) {
  switch (b) {
    case hessel::Button::Middle: return hessel::MouseButton::Middle;
    case hessel::Button::Right: return hessel::MouseButton::Right;
    case hessel::Button::X1: return hessel::MouseButton::k4;
    case hessel::Button::X2: return hessel::MouseButton::k5;
    default: return hessel::MouseButton::Left;
  }
}

void KeyboardState::SetKey(Key key, bool pressed) {
  auto i = static_cast<size_t>(key);
  // A key outside the array is dropped here, and Down and WasDown answer false for it.
  if (i >= current_.size()) return;
  std::unique_lock lock(mu_);
  current_[i] = pressed;
}

// Makes Down and WasDown agree until the next SetKey. Calling it between a key event and the code
// that looks for the change would hide that change.
void KeyboardState::UpdateFrame() {
  std::unique_lock lock(mu_);
  previous_ = current_;
}

bool KeyboardState::Down(Key key) const {
  auto i = static_cast<size_t>(key);
  std::shared_lock lock(mu_);
  return i < current_.size() && current_[i];
}

bool KeyboardState::WasDown(Key key) const {
  auto i = static_cast<size_t>(key);
  std::shared_lock lock(mu_);
  return i < previous_.size() && previous_[i];
}

void MouseState::SetPosition(float x, float y) {
  std::unique_lock lock(mu_);
  x_ = x, y_ = y;
}

void MouseState::SetButton(MouseButton button, bool pressed) {
  auto i = static_cast<size_t>(button);
  if (i >= current_.size()) return;
  std::unique_lock lock(mu_);
  current_[i] = pressed;
}

// Replaces the stored amount rather than adding to it.
void MouseState::SetScroll(float x, float y) {
  std::unique_lock lock(mu_);
  scrollX_ = x, scrollY_ = y;
}

void MouseState::UpdateFrame() {
  std::unique_lock lock(mu_);
  previous_ = current_;
  prevX_ = x_, prevY_ = y_;
  // Scroll is an amount for one frame and would repeat if kept; position and buttons last until
  // the next event.
  scrollX_ = scrollY_ = 0;
}

bool MouseState::Down(MouseButton button) const {
  auto i = static_cast<size_t>(button);
  std::shared_lock lock(mu_);
  return i < current_.size() && current_[i];
}

std::pair<float, float> MouseState::Position() const {
  std::shared_lock lock(mu_);
  return {x_, y_};
}

std::pair<float, float> MouseState::Scroll() const {
  std::shared_lock lock(mu_);
  return {scrollX_, scrollY_};
}

void State::updateMouseStateFromPointer(const hessel::PointerEvent& e) {
  mouse_.SetPosition(static_cast<float>(e.X), static_cast<float>(e.Y));
  // Touch and pen move the position too, but only a real mouse changes the button state.
  if (e.PointerType != hessel::PointerType::Mouse) return;
  if (e.Type == hessel::PointerEventType::PointerDown) mouse_.SetButton(MouseButtonOf(e.Button), true);
  if (e.Type == hessel::PointerEventType::PointerUp) mouse_.SetButton(MouseButtonOf(e.Button), false);
}

void GestureRecognizer::HandlePointer(const hessel::PointerEvent& e) {
  std::lock_guard lock(mu_);
  lastTimestamp_ = e.Timestamp;
  switch (e.Type) {
    case hessel::PointerEventType::PointerDown:
      // The previous position starts equal to the current one, so a new pointer brings no movement
      // of its own.
      activePointers_[e.PointerID] = {e.PointerID, e.X, e.Y, e.X, e.Y};
      // Tells EndFrame to skip the deltas. With pointers at x = 0 and 10 the center is 5; a third
      // at 50 moves it to 20, a jump that no finger made.
      touchesChanged_ = true;
      break;
    case hessel::PointerEventType::PointerUp:
    case hessel::PointerEventType::PointerCancel:
      activePointers_.erase(e.PointerID);
      touchesChanged_ = true;
      break;
    case hessel::PointerEventType::PointerMove: {
      auto it = activePointers_.find(e.PointerID);
      // A move without an earlier down, such as a hovering mouse, is not in the map and is
      // ignored.
      if (it != activePointers_.end()) {
        it->second.PrevX = it->second.X;
        it->second.PrevY = it->second.Y;
        it->second.X = e.X;
        it->second.Y = e.Y;
      }
      break;
    }
    default:
      break;
  }
}

hessel::GestureEvent GestureRecognizer::EndFrame() {
  std::lock_guard lock(mu_);
  hessel::GestureEvent ev;
  ev.NumPointers = static_cast<int64_t>(activePointers_.size());
  // Neutral values: zoom multiplies, so no change is 1, while the other deltas add.
  ev.ZoomDelta = 1;
  ev.ZoomDelta2D = {1, 1};
  ev.Timestamp = lastTimestamp_;
  if (activePointers_.size() < 2) {
    // Drops the baseline, so the next gesture does not measure from where this one ended.
    gestureState_.reset();
    touchesChanged_ = false;
    return ev;
  }
  double n = static_cast<double>(activePointers_.size());
  hessel::Point c;
  // Infinite starting bounds let the first pointer set each minimum and maximum.
  double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
  double pminX = minX, pmaxX = -minX, pminY = minX, pmaxY = -minX;
  for (const auto& [id, p] : activePointers_) {
    c.X += p.X / n;
    c.Y += p.Y / n;
    minX = std::min(minX, p.X), maxX = std::max(maxX, p.X), minY = std::min(minY, p.Y), maxY = std::max(maxY, p.Y);
    pminX = std::min(pminX, p.PrevX), pmaxX = std::max(pmaxX, p.PrevX);
    pminY = std::min(pminY, p.PrevY), pmaxY = std::max(pmaxY, p.PrevY);
  }
  double distance = 0;
  // A second pass, because the mean distance needs the finished center.
  for (const auto& [id, p] : activePointers_) distance += std::hypot(p.X - c.X, p.Y - c.Y) / n;
  const auto& first = activePointers_.begin()->second;  // the lowest identifier
  double angle = std::atan2(first.Y - c.Y, first.X - c.X);
  ev.Center = c;
  ev.PinchType = classifyPinchType(maxX - minX, maxY - minY, activePointers_.size());
  // The first frame of a gesture, or one after a pointer joined or left, only stores a baseline.
  // Example: pointers at (0, 0) and (100, 0) give center 50 and distance 50; when the second
  // reaches (120, 0) they are 60 and 60, so the zoom is 1.2 and the translation 10.
  if (gestureState_ && !touchesChanged_) {
    // Pointers that all sat on one point have distance 0; the zoom then stays 1 instead of
    // dividing by it.
    if (gestureState_->prevDistance > 0) ev.ZoomDelta = distance / gestureState_->prevDistance;
    ev.RotationDelta = angle - gestureState_->prevAngle;
    ev.TranslationDelta = {c.X - gestureState_->prevCenter.X, c.Y - gestureState_->prevCenter.Y};
    double pw = pmaxX - pminX, ph = pmaxY - pminY;
    ev.ZoomDelta2D = {pw > 0 ? (maxX - minX) / pw : 1, ph > 0 ? (maxY - minY) / ph : 1};
  }
  gestureState_ = Gesture{c, distance, angle};
  touchesChanged_ = false;
  // Without this, a pointer that rests during the next frame would report its old movement again.
  for (auto& [id, p] : activePointers_) {
    p.PrevX = p.X;
    p.PrevY = p.Y;
  }
  return ev;
}

// The last timestamp is kept, so an EndFrame right after this reports it with zero pointers and
// neutral deltas.
void GestureRecognizer::Reset() {
  std::lock_guard lock(mu_);
  activePointers_.clear();
  gestureState_.reset();
  touchesChanged_ = false;
}

}  // namespace orvane::input
