// Writing a whole file so that a failure never costs what was there before.
//
//   if (auto st = kiv::detail::ReplaceFileContents(path, bytes); !st) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace kiv::detail {

// Writes bytes to path. A regular file (or a new one) is written to a temporary file in
// the same folder, which is renamed over path only once every byte is on disk; on failure
// the temporary file is removed and path is untouched. Anything else that exists at path
// (a device, a pipe) is written in place and never removed. Errors name the path, the
// step and the system's reason.
base::Status ReplaceFileContents(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace kiv::detail
