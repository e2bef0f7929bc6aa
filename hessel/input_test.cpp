/*
 * Pins the numeric codes, storage types and display names of the input enums, and exercises the
 * bit-set helpers. Storage types and the codes of enums without names are checked with
 * static_assert, so a change to them stops the build. Enums that have a ToString go through
 * ExpectNames, which walks a table of value, number and name and then tries the first code past
 * it. Key is split between the two: codes at compile time, a sample of names at run time. The
 * tests share no state.
 */
#include "hessel/input.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hessel {
namespace {

// Widths and signedness are part of the contract.
static_assert(std::is_same_v<std::underlying_type_t<PointerEventType>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<PointerType>, uint8_t>);
// Signed because Button::None is -1; with an unsigned type that enumerator would not compile.
static_assert(std::is_same_v<std::underlying_type_t<Button>, int8_t>);
static_assert(std::is_same_v<std::underlying_type_t<ScrollDeltaMode>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<PinchType>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<HitTestResult>, int64_t>);
static_assert(std::is_same_v<std::underlying_type_t<Buttons>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<Modifiers>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<MouseButton>, uint8_t>);
static_assert(std::is_same_v<std::underlying_type_t<CursorShape>, int64_t>);
// The codes end at 103 and would fit in one byte, so the values alone would not reveal a narrower
// type.
static_assert(std::is_same_v<std::underlying_type_t<Key>, uint16_t>);

// Codes without display names.
static_assert(base::ToUnderlying(Buttons::None) == 0);
static_assert(base::ToUnderlying(Buttons::Left) == 1);
// These are not shifted Button codes: 1 << 1 for Button::Middle gives 2, which is Right here.
static_assert(base::ToUnderlying(Buttons::Right) == 2);
static_assert(base::ToUnderlying(Buttons::Middle) == 4);
static_assert(base::ToUnderlying(Buttons::X1) == 8);
static_assert(base::ToUnderlying(Buttons::X2) == 16);
static_assert(base::ToUnderlying(Buttons::Eraser) == 32);
// Holds the set to having no display name; a combination such as Left | Middle is 5, which matches
// no single member.
static_assert(!base::NamedEnum<Buttons>);
static_assert(base::ToUnderlying(Modifiers::Shift) == 1);
static_assert(base::ToUnderlying(Modifiers::Control) == 2);
static_assert(base::ToUnderlying(Modifiers::Alt) == 4);
static_assert(base::ToUnderlying(Modifiers::Super) == 8);
static_assert(base::ToUnderlying(Modifiers::CapsLock) == 16);
static_assert(base::ToUnderlying(Modifiers::NumLock) == 32);
static_assert(!base::NamedEnum<Modifiers>);
// Plain numbers rather than flags. A cast from Button swaps two of them: Button::Middle is 1,
// which is Right here.
static_assert(base::ToUnderlying(MouseButton::Left) == 0);
static_assert(base::ToUnderlying(MouseButton::Right) == 1);
static_assert(base::ToUnderlying(MouseButton::Middle) == 2);
static_assert(base::ToUnderlying(MouseButton::k4) == 3);
static_assert(base::ToUnderlying(MouseButton::k5) == 4);
static_assert(!base::NamedEnum<MouseButton>);
// Zero is the default cursor, so a value-initialized CursorShape is Default and not None, which
// comes last at 11.
static_assert(base::ToUnderlying(CursorShape::Default) == 0);
static_assert(base::ToUnderlying(CursorShape::Pointer) == 1);
static_assert(base::ToUnderlying(CursorShape::Text) == 2);
static_assert(base::ToUnderlying(CursorShape::Crosshair) == 3);
static_assert(base::ToUnderlying(CursorShape::Move) == 4);
static_assert(base::ToUnderlying(CursorShape::ResizeNS) == 5);
static_assert(base::ToUnderlying(CursorShape::ResizeEW) == 6);
static_assert(base::ToUnderlying(CursorShape::ResizeNWSE) == 7);
static_assert(base::ToUnderlying(CursorShape::ResizeNESW) == 8);
static_assert(base::ToUnderlying(CursorShape::NotAllowed) == 9);
static_assert(base::ToUnderlying(CursorShape::Wait) == 10);
static_assert(base::ToUnderlying(CursorShape::None) == 11);
static_assert(!base::NamedEnum<CursorShape>);

// Zero is kept for no known key, so a value-initialized Key{} is Unknown rather than A.
static_assert(base::ToUnderlying(Key::Unknown) == 0);
// Letters are consecutive, so a letter's code is its distance from A plus 1: C is 2 + 1 = 3.
static_assert(base::ToUnderlying(Key::A) == 1);
static_assert(base::ToUnderlying(Key::B) == 2);
static_assert(base::ToUnderlying(Key::C) == 3);
static_assert(base::ToUnderlying(Key::D) == 4);
static_assert(base::ToUnderlying(Key::E) == 5);
static_assert(base::ToUnderlying(Key::F) == 6);
static_assert(base::ToUnderlying(Key::G) == 7);
static_assert(base::ToUnderlying(Key::H) == 8);
static_assert(base::ToUnderlying(Key::I) == 9);
static_assert(base::ToUnderlying(Key::J) == 10);
static_assert(base::ToUnderlying(Key::K) == 11);
static_assert(base::ToUnderlying(Key::L) == 12);
static_assert(base::ToUnderlying(Key::M) == 13);
static_assert(base::ToUnderlying(Key::N) == 14);
static_assert(base::ToUnderlying(Key::O) == 15);
static_assert(base::ToUnderlying(Key::P) == 16);
static_assert(base::ToUnderlying(Key::Q) == 17);
static_assert(base::ToUnderlying(Key::R) == 18);
static_assert(base::ToUnderlying(Key::S) == 19);
static_assert(base::ToUnderlying(Key::T) == 20);
static_assert(base::ToUnderlying(Key::U) == 21);
static_assert(base::ToUnderlying(Key::V) == 22);
static_assert(base::ToUnderlying(Key::W) == 23);
static_assert(base::ToUnderlying(Key::X) == 24);
static_assert(base::ToUnderlying(Key::Y) == 25);
static_assert(base::ToUnderlying(Key::Z) == 26);
// Digits follow the letters with 0 first, so the code is 27 plus the digit: k7 is 34.
static_assert(base::ToUnderlying(Key::k0) == 27);
static_assert(base::ToUnderlying(Key::k1) == 28);
static_assert(base::ToUnderlying(Key::k2) == 29);
static_assert(base::ToUnderlying(Key::k3) == 30);
static_assert(base::ToUnderlying(Key::k4) == 31);
static_assert(base::ToUnderlying(Key::k5) == 32);
static_assert(base::ToUnderlying(Key::k6) == 33);
static_assert(base::ToUnderlying(Key::k7) == 34);
static_assert(base::ToUnderlying(Key::k8) == 35);
static_assert(base::ToUnderlying(Key::k9) == 36);
// Function keys count from 1, so the code is 36 plus the number: F12 is 48.
static_assert(base::ToUnderlying(Key::F1) == 37);
static_assert(base::ToUnderlying(Key::F2) == 38);
static_assert(base::ToUnderlying(Key::F3) == 39);
static_assert(base::ToUnderlying(Key::F4) == 40);
static_assert(base::ToUnderlying(Key::F5) == 41);
static_assert(base::ToUnderlying(Key::F6) == 42);
static_assert(base::ToUnderlying(Key::F7) == 43);
static_assert(base::ToUnderlying(Key::F8) == 44);
static_assert(base::ToUnderlying(Key::F9) == 45);
static_assert(base::ToUnderlying(Key::F10) == 46);
static_assert(base::ToUnderlying(Key::F11) == 47);
static_assert(base::ToUnderlying(Key::F12) == 48);
static_assert(base::ToUnderlying(Key::Escape) == 49);
static_assert(base::ToUnderlying(Key::Tab) == 50);
static_assert(base::ToUnderlying(Key::Backspace) == 51);
static_assert(base::ToUnderlying(Key::Enter) == 52);
static_assert(base::ToUnderlying(Key::Space) == 53);
static_assert(base::ToUnderlying(Key::Insert) == 54);
static_assert(base::ToUnderlying(Key::Delete) == 55);
static_assert(base::ToUnderlying(Key::Home) == 56);
static_assert(base::ToUnderlying(Key::End) == 57);
static_assert(base::ToUnderlying(Key::PageUp) == 58);
static_assert(base::ToUnderlying(Key::PageDown) == 59);
static_assert(base::ToUnderlying(Key::Left) == 60);
static_assert(base::ToUnderlying(Key::Right) == 61);
static_assert(base::ToUnderlying(Key::Up) == 62);
static_assert(base::ToUnderlying(Key::Down) == 63);
// Left and right modifier keys have codes of their own, while Modifiers has one bit for both
// sides. Up to RightSuper the left key is even and the right one is the next odd code.
static_assert(base::ToUnderlying(Key::LeftShift) == 64);
static_assert(base::ToUnderlying(Key::RightShift) == 65);
static_assert(base::ToUnderlying(Key::LeftControl) == 66);
static_assert(base::ToUnderlying(Key::RightControl) == 67);
static_assert(base::ToUnderlying(Key::LeftAlt) == 68);
static_assert(base::ToUnderlying(Key::RightAlt) == 69);
static_assert(base::ToUnderlying(Key::LeftSuper) == 70);
static_assert(base::ToUnderlying(Key::RightSuper) == 71);
static_assert(base::ToUnderlying(Key::Minus) == 72);
static_assert(base::ToUnderlying(Key::Equal) == 73);
static_assert(base::ToUnderlying(Key::LeftBracket) == 74);
static_assert(base::ToUnderlying(Key::RightBracket) == 75);
static_assert(base::ToUnderlying(Key::Backslash) == 76);
static_assert(base::ToUnderlying(Key::Semicolon) == 77);
static_assert(base::ToUnderlying(Key::Apostrophe) == 78);
static_assert(base::ToUnderlying(Key::Grave) == 79);
static_assert(base::ToUnderlying(Key::Comma) == 80);
static_assert(base::ToUnderlying(Key::Period) == 81);
static_assert(base::ToUnderlying(Key::Slash) == 82);
// Keypad digits are separate from the main row: the code is 83 plus the digit, so Numpad5 is 88
// where k5 is 32.
static_assert(base::ToUnderlying(Key::Numpad0) == 83);
static_assert(base::ToUnderlying(Key::Numpad1) == 84);
static_assert(base::ToUnderlying(Key::Numpad2) == 85);
static_assert(base::ToUnderlying(Key::Numpad3) == 86);
static_assert(base::ToUnderlying(Key::Numpad4) == 87);
static_assert(base::ToUnderlying(Key::Numpad5) == 88);
static_assert(base::ToUnderlying(Key::Numpad6) == 89);
static_assert(base::ToUnderlying(Key::Numpad7) == 90);
static_assert(base::ToUnderlying(Key::Numpad8) == 91);
static_assert(base::ToUnderlying(Key::Numpad9) == 92);
static_assert(base::ToUnderlying(Key::NumpadDecimal) == 93);
static_assert(base::ToUnderlying(Key::NumpadDivide) == 94);
static_assert(base::ToUnderlying(Key::NumpadMultiply) == 95);
static_assert(base::ToUnderlying(Key::NumpadSubtract) == 96);
static_assert(base::ToUnderlying(Key::NumpadAdd) == 97);
// Distinct from Enter (52), so code that accepts either key has to test for both.
static_assert(base::ToUnderlying(Key::NumpadEnter) == 98);
static_assert(base::ToUnderlying(Key::CapsLock) == 99);
static_assert(base::ToUnderlying(Key::ScrollLock) == 100);
static_assert(base::ToUnderlying(Key::NumLock) == 101);
static_assert(base::ToUnderlying(Key::PrintScreen) == 102);
// The last code in the table; the Key test below uses the next one, 104, as its non-member, so a
// key added at the end has to move that bound too.
static_assert(base::ToUnderlying(Key::Pause) == 103);
static_assert(base::NamedEnum<Key>);

// One expected row. number is wide and signed so that one type holds both Button's -1 and the
// 64-bit codes of HitTestResult. name only views its text, so it needs storage that outlives the
// row, as string literals have.
template <class E>
struct NameRow {
  E value;
  int64_t number;
  std::string_view name;
};

// Checks every member's number and display name (directly and through fmt), then that
// `past`, the first value after the table, is "Unknown".
template <class E>
void ExpectNames(std::initializer_list<NameRow<E>> rows, std::underlying_type_t<E> past) {
  for (const auto& r : rows) {
    // All rows run through the same lines, so the row's name is attached to a failure to show
    // which one it was.
    SCOPED_TRACE(r.name);
    // Widening to int64_t keeps the sign, so Button::None compares as -1, and makes a failure
    // print numbers instead of characters for the 8-bit types.
    EXPECT_EQ(static_cast<int64_t>(base::ToUnderlying(r.value)), r.number);
    EXPECT_EQ(ToString(r.value), r.name);
    EXPECT_EQ(fmt::format("{}", r.value), r.name);
  }
  // The cast is well defined for a number without a member, because these enums have a fixed
  // underlying type. A named member added right after the last one makes this line fail until the
  // table and bound are updated.
  EXPECT_EQ(ToString(static_cast<E>(past)), "Unknown");
}

// Keys print by name like the other enums (logs of key events name the key).
TEST(HesselNamesTest, Key) {
  // A sample that includes the ends of the letter and function-key runs; the static_asserts above
  // cover the codes in between. The type argument is written out because it cannot be deduced from
  // nested braces.
  ExpectNames<Key>(
      {
          {Key::Unknown, 0, "Unknown"},
          {Key::A, 1, "A"},
          {Key::Z, 26, "Z"},
          {Key::k0, 27, "k0"},
          {Key::Space, 53, "Space"},
          {Key::Enter, 52, "Enter"},
          {Key::Escape, 49, "Escape"},
          {Key::F1, 37, "F1"},
          {Key::F12, 48, "F12"},
          {Key::NumpadEnter, 98, "NumpadEnter"},
          {Key::Pause, 103, "Pause"},
      },
      104);
}

// Lists the whole enum, so 6 is the first code without a member.
TEST(HesselNamesTest, PointerEventType) {
  ExpectNames<PointerEventType>(
      {
          {PointerEventType::PointerDown, 0, "PointerDown"},
          {PointerEventType::PointerUp, 1, "PointerUp"},
          {PointerEventType::PointerMove, 2, "PointerMove"},
          {PointerEventType::PointerEnter, 3, "PointerEnter"},
          {PointerEventType::PointerLeave, 4, "PointerLeave"},
          {PointerEventType::PointerCancel, 5, "PointerCancel"},
      },
      6);
}

// Mouse is 0, so a value-initialized PointerType names a mouse.
TEST(HesselNamesTest, PointerType) {
  ExpectNames<PointerType>(
      {
          {PointerType::Mouse, 0, "Mouse"},
          {PointerType::Touch, 1, "Touch"},
          {PointerType::Pen, 2, "Pen"},
      },
      3);
}

// The table starts below zero, so a name lookup by plain index would miss None at -1. The bound 6
// tests only the upper end; values under -1 are tried in NegativeNonMembers.
TEST(HesselNamesTest, Button) {
  ExpectNames<Button>(
      {
          {Button::None, -1, "None"},
          {Button::Left, 0, "Left"},
          {Button::Middle, 1, "Middle"},
          {Button::Right, 2, "Right"},
          {Button::X1, 3, "X1"},
          {Button::X2, 4, "X2"},
          {Button::Eraser, 5, "Eraser"},
      },
      6);
}

// Pixel is 0, so a ScrollEvent whose DeltaMode is left at its default counts in pixels.
TEST(HesselNamesTest, ScrollDeltaMode) {
  ExpectNames<ScrollDeltaMode>(
      {
          {ScrollDeltaMode::Pixel, 0, "Pixel"},
          {ScrollDeltaMode::Line, 1, "Line"},
          {ScrollDeltaMode::Page, 2, "Page"},
      },
      3);
}

// None is an ordinary named member, so 0 prints as "None" and not as "Unknown".
TEST(HesselNamesTest, PinchType) {
  ExpectNames<PinchType>(
      {
          {PinchType::None, 0, "None"},
          {PinchType::Horizontal, 1, "Horizontal"},
          {PinchType::Vertical, 2, "Vertical"},
          {PinchType::Proportional, 3, "Proportional"},
      },
      4);
}

// The four edges come before the four corners, in N, S, W, E order; each row ties one number to
// one name, so two swapped codes show up here.
TEST(HesselNamesTest, HitTestResult) {
  ExpectNames<HitTestResult>(
      {
          {HitTestResult::Client, 0, "Client"},
          {HitTestResult::Caption, 1, "Caption"},
          {HitTestResult::Close, 2, "Close"},
          {HitTestResult::Maximize, 3, "Maximize"},
          {HitTestResult::Minimize, 4, "Minimize"},
          {HitTestResult::ResizeN, 5, "ResizeN"},
          {HitTestResult::ResizeS, 6, "ResizeS"},
          {HitTestResult::ResizeW, 7, "ResizeW"},
          {HitTestResult::ResizeE, 8, "ResizeE"},
          {HitTestResult::ResizeNW, 9, "ResizeNW"},
          {HitTestResult::ResizeNE, 10, "ResizeNE"},
          {HitTestResult::ResizeSW, 11, "ResizeSW"},
          {HitTestResult::ResizeSE, 12, "ResizeSE"},
      },
      13);
}

// ExpectNames tries only the value just above each table; these go below it and to the far ends of
// the type.
TEST(HesselNamesTest, NegativeNonMembers) {
  // One below None, the lowest member, so a lookup that checks only the upper bound does not pass.
  EXPECT_EQ(ToString(static_cast<Button>(-2)), "Unknown");
  EXPECT_EQ(ToString(static_cast<Button>(INT8_MIN)), "Unknown");
  EXPECT_EQ(ToString(static_cast<HitTestResult>(-1)), "Unknown");
  // The storage is unsigned, so the counterpart of -1 is 255, the highest code the type holds.
  EXPECT_EQ(ToString(static_cast<PointerEventType>(255)), "Unknown");
}

TEST(HesselBitSetTest, ButtonsHelpers) {
  EXPECT_EQ(Count(Buttons::None), 0);
  EXPECT_FALSE(HasLeft(Buttons::None));

  // 1 | 4 | 32 = 37. Middle is held and Right is not, so a helper that mixed up the two, whose
  // order differs in Button, would fail below.
  const Buttons held = Buttons::Left | Buttons::Middle | Buttons::Eraser;
  EXPECT_EQ(Count(held), 3);
  EXPECT_TRUE(HasLeft(held));
  EXPECT_TRUE(HasMiddle(held));
  EXPECT_TRUE(HasEraser(held));
  EXPECT_FALSE(HasRight(held));
  EXPECT_FALSE(HasX1(held));
  EXPECT_FALSE(HasX2(held));
  // The buttons missing from held are tried alone, so each helper is seen to return true at least
  // once.
  EXPECT_TRUE(HasX1(Buttons::X1));
  EXPECT_TRUE(HasX2(Buttons::X2));
  EXPECT_TRUE(HasRight(Buttons::Right));
  // Bits 64 and 128 belong to no member but are counted too, so the result is 8 and not 6.
  EXPECT_EQ(Count(static_cast<Buttons>(0xFF)), 8);
}

TEST(HesselBitSetTest, ModifiersHelpers) {
  EXPECT_FALSE(HasShift(Modifiers{}));
  // 2 | 8 | 32 = 42. NumLock has no helper of its own; it is included to show that it does not
  // disturb the other answers.
  const Modifiers m = Modifiers::Control | Modifiers::Super | Modifiers::NumLock;
  EXPECT_TRUE(HasControl(m));
  EXPECT_TRUE(HasSuper(m));
  EXPECT_FALSE(HasShift(m));
  EXPECT_FALSE(HasAlt(m));
  EXPECT_TRUE(HasShift(Modifiers::Shift));
  EXPECT_TRUE(HasAlt(Modifiers::Alt));
  // Lock keys are not shift or control.
  EXPECT_FALSE(HasShift(Modifiers::CapsLock));
  // NumLock is 32 and Control is 2, so masking one with the other leaves zero.
  EXPECT_FALSE(HasControl(Modifiers::NumLock));
}

}  // namespace
}  // namespace hessel
