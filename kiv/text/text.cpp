/*
 * Maps directions and hinting modes to fixed names and tells a direction's axis; the returned
 * views point at string literals, so they never dangle.
 */
#include "kiv/text/text.h"

namespace kiv::text {

std::string_view ToString(Direction d) {
  switch (d) {
    case Direction::LTR: return "LTR";
    case Direction::RTL: return "RTL";
    case Direction::TTB: return "TTB";
    case Direction::BTT: return "BTT";
  }
  // Reached only by values outside the enumerators, such as a cast 4, for which IsHorizontal and
  // IsVertical are both false.
  return "Unknown";
}

bool IsHorizontal(Direction d) { return d == Direction::LTR || d == Direction::RTL; }
bool IsVertical(Direction d) { return d == Direction::TTB || d == Direction::BTT; }

std::string_view ToString(Hinting h) {
  switch (h) {
    case Hinting::None: return "None";
    case Hinting::Vertical: return "Vertical";
    case Hinting::Full: return "Full";
  }
  return "Unknown";
}

}  // namespace kiv::text
