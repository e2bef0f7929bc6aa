/*
 * Checks the key tables and Input's event translation without a compositor or a window. Each Input
 * test attaches a Recorder, feeds hand-written events straight to the handlers and compares the
 * recorded calls. Callbacks run before the handler returns, so the results can be checked at once.
 * The cases cover the gate on pointer events, the life of a touch, and the rules for keys and
 * characters.
 */
#include "orvane/internal/platform/wayland/input.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::platform::wayland {
namespace {

using hessel::Buttons;
using hessel::Key;
using hessel::PointerEventType;

// The callbacks capture this, so a Recorder must stay where it was built and outlive the last
// event fed to its Input.
struct Recorder {
  explicit Recorder(Input& in) {
    in.SetPointerCallback([this](const hessel::PointerEvent& e) { pointer.push_back(e); });
    in.SetScrollCallback([this](const hessel::ScrollEvent& e) { scroll.push_back(e); });
    in.SetKeyCallback([this](Key k, hessel::Modifiers m, bool p) { keys.push_back({k, m, p}); });
    in.SetCharCallback([this](int32_t c) { chars.push_back(c); });
  }
  struct KeyCall {
    Key key;
    hessel::Modifiers mods;
    bool pressed;
  };
  std::vector<hessel::PointerEvent> pointer;
  std::vector<hessel::ScrollEvent> scroll;
  std::vector<KeyCall> keys;
  std::vector<int32_t> chars;
};

// Each row gives a code and its lock states with the expected key and character; a character of 0
// means the key types nothing. Codes 99 and 500 cover a gap inside the key table and a code beyond
// both tables.
TEST(EvdevTables, KeysAndCharacters) {
  struct Case {
    uint32_t code;
    bool shift, caps, num;
    Key key;
    int32_t rune;
  } cases[] = {
      {30, false, false, false, Key::A, 'a'},   {30, true, false, false, Key::A, 'A'},
      {30, true, true, false, Key::A, 'a'},     {30, false, true, false, Key::A, 'A'},
      {2, true, false, false, Key::k1, '!'},    {11, false, true, false, Key::k0, '0'},
      {96, false, false, false, Key::Enter, 0}, {99, false, false, false, Key::Unknown, 0},
      {57, true, false, false, Key::Space, ' '}, {53, true, false, false, Key::Slash, '?'},
      {14, false, false, false, Key::Backspace, 0}, {126, false, false, false, Key::RightSuper, 0},
      {500, false, false, false, Key::Unknown, 0},
      // The keypad's digits and point under Num Lock; without it, or with Shift, their
      // cursor keys, which type nothing. Its operators type whatever the locks.
      {71, false, false, true, Key::Numpad7, '7'}, {71, false, false, false, Key::Numpad7, 0},
      {71, true, false, true, Key::Numpad7, 0},    {71, true, false, false, Key::Numpad7, '7'},
      {83, false, false, true, Key::NumpadDecimal, '.'}, {83, false, false, false, Key::NumpadDecimal, 0},
      {78, false, false, false, Key::NumpadAdd, '+'}, {98, true, false, false, Key::NumpadDivide, '/'},
      {55, false, false, true, Key::NumpadMultiply, '*'}, {74, false, false, false, Key::NumpadSubtract, '-'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evdevToKey(c.code), c.key) << c.code;
    EXPECT_EQ(evdevKeycodeToRune(c.code, c.shift, c.caps, c.num), c.rune)
        << c.code << " shift " << c.shift << " num " << c.num;
  }
  // 0x45 sets bits 0, 2 and 6 (Shift, Control, Super) and 0x12 sets bits 1 and 4 (Caps Lock, Num
  // Lock). The expected 59 is 111011 in binary, with five bits for the five modifiers.
  EXPECT_EQ(static_cast<int>(ModifiersFromMasks(0x45, 0x12)), 59);
}

TEST(Input, PointerNeedsToBeInsideTheSurface) {
  Input in;
  Recorder r(in);
  in.PointerMotion({1, 5, 5});
  in.PointerButton({1, 1, ButtonLeft, 1});
  in.PointerAxis({1, 0, 3});
  // An enter for another surface must not open the gate, so the motion after it is dropped as
  // well.
  in.PointerEnter({1, 9, 1, 1}, false);
  in.PointerMotion({1, 5, 5});
  EXPECT_TRUE(r.pointer.empty());
  EXPECT_TRUE(r.scroll.empty());

  in.PointerEnter({1, 9, 1, 2}, true);
  // Buttons is the held set after each step: Left is 1 and X1 is 8, so both give 9. Code 277 has
  // no mapping, so its press reports None and an empty set but still has pressure 0.5.
  struct Step {
    uint32_t code, state;
    hessel::Button button;
    uint8_t buttons;
    float pressure;
  } steps[] = {
      {272, 1, hessel::Button::Left, 1, 0.5f}, {275, 1, hessel::Button::X1, 9, 0.5f},
      {275, 0, hessel::Button::X1, 1, 0.5f},   {272, 0, hessel::Button::Left, 0, 0.0f},
      {277, 1, hessel::Button::None, 0, 0.5f},
  };
  for (const auto& s : steps) in.PointerButton({2, 3, s.code, s.state});
  // One enter and five button steps. ASSERT stops the test here if events are missing, since the
  // loop below indexes them.
  ASSERT_EQ(r.pointer.size(), 6u);
  EXPECT_EQ(r.pointer[0].Type, PointerEventType::PointerEnter);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& e = r.pointer[i + 1];
    EXPECT_EQ(e.Type, steps[i].state == 1 ? PointerEventType::PointerDown : PointerEventType::PointerUp) << i;
    EXPECT_EQ(e.Button, steps[i].button) << i;
    EXPECT_EQ(static_cast<int>(e.Buttons), steps[i].buttons) << i;
    EXPECT_EQ(e.Pressure, steps[i].pressure) << i;
    // Button events carry no position, so this is the X from the enter.
    EXPECT_EQ(e.X, 1);
    EXPECT_EQ(e.PointerID, 1);
  }
  in.PointerAxis({1, PointerAxisHorizontalScroll, 10.5});
  ASSERT_EQ(r.scroll.size(), 1u);
  EXPECT_EQ(r.scroll[0].DeltaX, 10.5);
  EXPECT_EQ(r.scroll[0].DeltaY, 0);
  EXPECT_EQ(r.scroll[0].DeltaMode, hessel::ScrollDeltaMode::Pixel);
}

TEST(Input, TouchesEndWhereTheyWereLastSeen) {
  Input in;
  Recorder r(in);
  in.TouchDown({1, 1, 9, 0, 10, 20}, true);
  in.TouchDown({2, 1, 9, 1, 30, 40}, true);
  // Moves touch 0 from (10, 20) to (11, 21), which is where its release must be reported.
  in.TouchMotion({1, 0, 11, 21});
  in.TouchUp({3, 1, 0});
  ASSERT_EQ(r.pointer.size(), 4u);
  // Touch IDs 0 and 1 become pointers 2 and 3, and just the first is primary.
  EXPECT_EQ(r.pointer[0].PointerID, 2);
  EXPECT_TRUE(r.pointer[0].IsPrimary);
  EXPECT_EQ(r.pointer[1].PointerID, 3);
  EXPECT_FALSE(r.pointer[1].IsPrimary);
  EXPECT_EQ(r.pointer[3].Type, PointerEventType::PointerUp);
  EXPECT_EQ(r.pointer[3].X, 11);
  EXPECT_EQ(r.pointer[3].Y, 21);

  // A cancel ends every touch still down, once each.
  in.TouchCancel();
  // Touch 0 has already ended, so the cancel adds one event, for touch 1 at its down position.
  ASSERT_EQ(r.pointer.size(), 5u);
  EXPECT_EQ(r.pointer[4].Type, PointerEventType::PointerCancel);
  EXPECT_EQ(r.pointer[4].PointerID, 3);
  EXPECT_EQ(r.pointer[4].X, 30);
  // The first cancel emptied the list of touches, so this one must add nothing.
  in.TouchCancel();
  EXPECT_EQ(r.pointer.size(), 5u);
}

TEST(Input, KeysNeedFocusAndGiveCharactersOnPressOnly) {
  Input in;
  Recorder r(in);
  // Without focus the press is dropped entirely, so it adds to neither list.
  in.Key({1, 1, 30, KeyStatePressed}, false);
  EXPECT_TRUE(r.keys.empty());
  in.Modifiers({1, 1, 0, 0, 0});  // Shift
  in.Key({1, 1, 30, KeyStatePressed}, true);
  in.Key({1, 1, 30, KeyStateReleased}, true);
  // Mask 4 is bit 2 and replaces the Shift set before, so the next press carries Control alone.
  in.Modifiers({1, 4, 0, 0, 0});  // Control
  in.Key({1, 1, 30, KeyStatePressed}, true);
  ASSERT_EQ(r.keys.size(), 3u);
  EXPECT_TRUE(r.keys[0].pressed);
  EXPECT_FALSE(r.keys[1].pressed);
  EXPECT_EQ(r.keys[2].mods, hessel::Modifiers::Control);
  // Three key calls give one character: the release and the Control press type nothing.
  EXPECT_EQ(r.chars, std::vector<int32_t>{'A'});
}

}  // namespace
}  // namespace orvane::platform::wayland
