#include "orvane/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/init_order.h"
#include "orvane/internal/platform/platform.h"
#include "strova/strova.h"

namespace orvane {
namespace {

base::LoggerSlot& loggerPtr() {
  static base::LoggerSlot* slot = new base::LoggerSlot;  // never destroyed: logged to at exit
  return *slot;
}

// Reads ORVANE_LOG once, after the HAL backends and the window platform have installed
// their silent loggers; an unset or empty value leaves those in place.
struct FrameworkLoggerSetup {
  FrameworkLoggerSetup() {
    const char* env = std::getenv("ORVANE_LOG");
    auto level = LogLevelFromEnv(env == nullptr ? "" : env);
    if (!level) return;
    auto logger = std::make_shared<base::Logger>(base::NewDefaultHandler(std::cerr, *level));
    loggerPtr().Set(logger);
    platform::SetLogger(logger);
    strova::SetLogger(logger);
  }
};

__attribute__((init_priority(base::init_order::kFrameworkLogger))) FrameworkLoggerSetup setup;

}  // namespace

std::shared_ptr<base::Logger> slogger() { return loggerPtr().Get(); }

std::optional<base::LogLevel> LogLevelFromEnv(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "debug") return base::LogLevel::kDebug;
  if (v == "warn") return base::LogLevel::kWarn;
  if (v == "error") return base::LogLevel::kError;
  return base::LogLevel::kInfo;
}

}  // namespace orvane
