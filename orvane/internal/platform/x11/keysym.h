// What a keysym stands for: its character, whether it is a keypad keysym (which Num Lock
// selects), and the case of the characters that have one. Keysyms name characters in
// three ways: Latin-1 by their code, the national sets of the core protocol (Latin-2, -3,
// -4 and -9, Arabic, Cyrillic, Greek, Hebrew and Thai) by a set number and the code in that
// set's older 8-bit encoding, and every other character as 0x1000000 plus its code point.
//
//   KeysymToRune(0x6c1);     // U+0430, the keysym Cyrillic_a
//   IsKeypadKeysym(0xffb1);  // true: KP_1
//   UpperRune(U'ж');         // U'Ж'
#pragma once

#include "orvane/internal/platform/x11/wire.h"

namespace orvane::platform::x11 {

// The character a keysym types, or 0 for a keysym without one (function keys, dead keys,
// modifiers, keypad keys that move the cursor, Return and Tab).
char32_t KeysymToRune(Keysym keysym);

// Whether the keysym is a keypad one (KP_Space to KP_Equal, or a vendor's keypad keysym):
// with Num Lock on, a key whose second keysym is one types that keysym.
bool IsKeypadKeysym(Keysym keysym);

// The upper case of a letter of the Latin (ASCII, Latin-1 and Latin Extended-A), Greek,
// Cyrillic or Armenian alphabets; any other rune as it is.
char32_t UpperRune(char32_t rune);

}  // namespace orvane::platform::x11
