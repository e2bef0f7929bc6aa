/*
 * Converts between UTF-8 and code points and builds the quoted form of a string. Quote takes its
 * input apart with DecodeRune and uses IsPrintable to choose between copying a character and
 * escaping it. DecodeRune consumes at least one byte of non-empty input, even when invalid, which
 * is what makes Quote's loop end.
 */
#include "base/text.h"

#include <cstdint>

#include <fmt/format.h>

namespace base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};

  // need counts the continuation bytes; min is the smallest value that requires this length, for
  // the overlong check below.
  size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // Checked before the loop, which would otherwise read past the end of s.
  if (s.size() < need + 1) return {kReplacementChar, 1};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 AF gives 0x2F, below the 0x800 of three bytes, and is refused as overlong; F4 90 80 80
  // gives 0x110000, above kMaxRune.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so an invalid value goes out as the three bytes EF BF
  // BD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29).
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // C0, DEL, C1
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return false;
  // The mask ignores the lowest bit and the plane, so 0xFFFF and 0x1FFFE both match.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // non-characters
  switch (r) {
    case 0x00AD: case 0x061C: case 0x180E: case 0x2028: case 0x2029: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, isolates
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotation
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const auto b0 = static_cast<uint8_t>(s[0]);
    // The size tells a bad byte from a genuine U+FFFD in the input, which decodes with size 3 and
    // is copied as printable.
    if (d.rune == kReplacementChar && d.size == 1 && b0 >= 0x80) {
      out += fmt::format("\\x{:02x}", b0);  // invalid byte
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == '\t') {
      out += "\\t";
    } else if (d.rune == '\r') {
      out += "\\r";
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
    } else if (!IsPrintable(d.rune)) {
      if (d.rune < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(d.rune));
      }
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace base
