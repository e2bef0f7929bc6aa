/*
 * Formats raw and typed identifiers as text, splitting the packed value into index and epoch.
 */
#include "strova/core/id.h"

#include <fmt/format.h>

namespace strova::core {

std::string RawID::String() const { return fmt::format("RawID({},{})", Index(), Epoch()); }

namespace detail {
std::string FormatID(RawID raw) { return fmt::format("ID({},{})", raw.Index(), raw.Epoch()); }
}  // namespace detail

}  // namespace strova::core
