// UTF-8 decoding and quoting of text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 0 only for empty input
};

// Decodes the first UTF-8 sequence of s. An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF yields U+FFFD and consumes one byte;
// empty input yields U+FFFD and consumes nothing.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Whether r is a printable character: not a control character, format character,
// line or paragraph separator, non-character, or invalid code point.
bool IsPrintable(char32_t r);

// The double-quoted form of s: \" and \\ escaped, \n, \t and \r as such, other control
// bytes and invalid UTF-8 bytes as \x.., other non-printable characters as \u.... (or
// \U........), printable non-ASCII kept as it is.
std::string Quote(std::string_view s);

}  // namespace base
