// The framework's logger: built once at start-up from ORVANE_LOG and installed in the
// window platform and the HAL, and handed to the libraries that borrow the framework's
// device (hessel::LoggerProvider). Unset or empty ORVANE_LOG leaves all of them silent.
// It writes in the process default logger's line format, so one terminal shows one
// format. The renderer's "adapter selected", "GET TEXTURE ERROR" and "PRESENT ERROR"
// lines go through the process default logger and print whatever ORVANE_LOG says.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"

namespace orvane {

// The framework logger (silent when ORVANE_LOG is unset or empty).
std::shared_ptr<base::Logger> slogger();

// The minimum level that an ORVANE_LOG value selects: none for an empty value, else
// debug, info, warn or error by name in any case, info for anything else.
std::optional<base::LogLevel> LogLevelFromEnv(std::string_view value);

}  // namespace orvane
