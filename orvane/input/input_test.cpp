/*
 * Checks the input layer without a window: key code mapping, per-frame keyboard and mouse state,
 * and gesture recognition. Events are built by hand and fed straight in, then a frame is ended
 * with Update or EndFrame and the result compared. The order matters, because later expectations
 * build on the state that earlier steps left in the same object.
 */
#include "orvane/input/input.h"

#include <gtest/gtest.h>

namespace orvane::input {
namespace {

TEST(KeyMapping, ByNameNotByNumber) {
  struct Case {
    hessel::Key from;
    Key to;
  } cases[] = {
      {hessel::Key::Space, Key::KeySpace},   {hessel::Key::A, Key::KeyA},         {hessel::Key::k0, Key::Key0},
      {hessel::Key::k9, Key::Key9},          {hessel::Key::F12, Key::KeyF12},     {hessel::Key::Numpad7, Key::KeyNumpad7},
      {hessel::Key::LeftShift, Key::KeyShiftLeft}, {hessel::Key::Pause, Key::KeyPause},
      {hessel::Key::Unknown, Key::KeyUnknown}, {static_cast<hessel::Key>(999), Key::KeyUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(hesselKeyToInputKey(c.from), c.to) << static_cast<int>(c.from);
  // The two numberings disagree: casting Space's 53 straight to the framework's enum would give
  // KeyTab, since KeySpace is 49.
  EXPECT_EQ(static_cast<int>(hessel::Key::Space), 53);
  EXPECT_EQ(static_cast<int>(Key::KeySpace), 49);
}

TEST(State, FramesAndPointers) {
  State s;
  s.Mouse().SetScroll(1, 2);
  s.Mouse().SetScroll(3, 4);
  // The second SetScroll replaces the first; summing would give (4, 6).
  EXPECT_EQ(s.Mouse().Scroll(), std::make_pair(3.0f, 4.0f));
  s.Update();
  EXPECT_EQ(s.Mouse().Scroll(), std::make_pair(0.0f, 0.0f));

  hessel::PointerEvent touch;
  touch.Type = hessel::PointerEventType::PointerDown;
  touch.PointerType = hessel::PointerType::Touch;
  touch.X = 5;
  touch.Y = 6;
  s.updateMouseStateFromPointer(touch);
  EXPECT_EQ(s.Mouse().Position(), std::make_pair(5.0f, 6.0f));
  EXPECT_FALSE(s.Mouse().Down(MouseButton::MouseButtonLeft));
  // The copy keeps the press type and position, so only the pointer type and button differ from
  // the touch, which left the buttons alone.
  hessel::PointerEvent mouse = touch;
  mouse.PointerType = hessel::PointerType::Mouse;
  mouse.Button = hessel::Button::X1;
  s.updateMouseStateFromPointer(mouse);
  EXPECT_TRUE(s.Mouse().Down(MouseButton::MouseButton4));

  s.Keyboard().SetKey(Key::KeyA, true);
  // 500 lies past the 104-entry key arrays, so it must not be used as an index.
  s.Keyboard().SetKey(static_cast<Key>(500), true);  // ignored
  s.Update();
  EXPECT_TRUE(s.Keyboard().WasDown(Key::KeyA));
}

hessel::PointerEvent P(hessel::PointerEventType type, int64_t id, double x, double y) {
  hessel::PointerEvent e;
  e.Type = type;
  e.PointerID = id;
  e.X = x;
  e.Y = y;
  e.PointerType = hessel::PointerType::Touch;
  return e;
}

TEST(Gestures, ZoomAndPinchTypes) {
  using T = hessel::PointerEventType;
  GestureRecognizer g;
  g.HandlePointer(P(T::PointerDown, 2, 0, 0));
  g.HandlePointer(P(T::PointerDown, 3, 10, 0));
  auto first = g.EndFrame();
  EXPECT_EQ(first.NumPointers, 2);
  // Two fingers have just landed with no earlier distance to compare, so the deltas are neutral:
  // factor 1, angle 0.
  EXPECT_EQ(first.ZoomDelta, 1);
  EXPECT_EQ(first.RotationDelta, 0);
  EXPECT_EQ(first.ZoomDelta2D.X, 1);
  g.HandlePointer(P(T::PointerMove, 2, -5, 0));
  g.HandlePointer(P(T::PointerMove, 3, 15, 0));
  auto second = g.EndFrame();
  // The gap grows from 10 (0 to 10) to 20 (-5 to 15), and 20 / 10 = 2.
  EXPECT_DOUBLE_EQ(second.ZoomDelta, 2);
  EXPECT_DOUBLE_EQ(second.ZoomDelta2D.X, 2);
  EXPECT_EQ(second.PinchType, hessel::PinchType::Horizontal);

  struct Case {
    double w, h;
    hessel::PinchType want;
  } cases[] = {{100, 20, hessel::PinchType::Horizontal},
               {100, 40, hessel::PinchType::Proportional},
               {20, 100, hessel::PinchType::Vertical}};
  for (const auto& c : cases) {
    GestureRecognizer r;
    r.HandlePointer(P(T::PointerDown, 1, 0, 0));
    r.HandlePointer(P(T::PointerDown, 2, c.w, 0));
    // The third finger gives the group its height: 100x20 is 5:1 and counts as horizontal, 100x40
    // is 2.5:1 and stays proportional.
    r.HandlePointer(P(T::PointerDown, 3, c.w / 2, c.h));
    EXPECT_EQ(r.EndFrame().PinchType, c.want) << c.w << "x" << c.h;
  }
  // Pointers 2 and 3 are still down in g, so cancelling one leaves a single finger and no pinch.
  g.HandlePointer(P(T::PointerCancel, 2, 0, 0));
  auto single = g.EndFrame();
  EXPECT_EQ(single.NumPointers, 1);
  EXPECT_EQ(single.PinchType, hessel::PinchType::None);
}

}  // namespace
}  // namespace orvane::input
