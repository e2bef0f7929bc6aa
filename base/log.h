// Structured, levelled logging.
//
// A Logger writes Records through a Handler. Records carry a level, a message and
// key/value attributes; groups prefix the keys of what follows them ("x11.window=42").
//
//   base::Logger log = base::NewTextLogger(std::cerr, base::LogLevel::kDebug);
//   log.Info("adapter selected", {{"name", info.Name}, {"type", info.DeviceType}});
//
// Each library keeps its logger in a LoggerSlot, silent until a host installs one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between as "INFO+2", "WARN-1" and so on.
std::string LevelName(LogLevel level);

// One key/value attribute. Numbers, booleans and strings keep their kind; any other
// value that fmt can print is kept as its printed text.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  std::string key;
  Value value;

  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& v) : key(k), value(v.Message()) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
  template <class T>
    requires std::is_floating_point_v<T>
  Attr(std::string_view k, T v) : key(k), value(static_cast<double>(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
             fmt::is_formattable<T>::value)
  Attr(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}

  // "1.5s", "250ms", "3µs", "0s".
  static std::string FormatDuration(std::chrono::nanoseconds d);
};

using Attrs = std::vector<Attr>;

struct Record {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::kInfo;
  std::string message;
  Attrs attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

// Writes one line per record:
//   time=2026-12-14T07:55:59.123Z level=INFO msg="adapter selected" name=llvmpipe
// Values are quoted (base::Quote) only when they are empty or hold a space, '=', '"' or
// a non-printable character. Writes are serialised by one mutex shared by all handlers
// derived from the same one.
std::shared_ptr<Handler> NewTextHandler(std::ostream& out, LogLevel min_level);

// Discards everything; Enabled is always false.
std::shared_ptr<Handler> NewDiscardHandler();

// Writes "2026/12/14 07:55:59 INFO adapter selected name=llvmpipe type=CPU" in local time.
std::shared_ptr<Handler> NewDefaultHandler(std::ostream& out, LogLevel min_level);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);

  bool Enabled(LogLevel level) const { return handler_->Enabled(level); }
  void Log(LogLevel level, std::string_view message, Attrs attrs = {}) const;
  void Debug(std::string_view message, Attrs attrs = {}) const {
    Log(LogLevel::kDebug, message, std::move(attrs));
  }
  void Info(std::string_view message, Attrs attrs = {}) const {
    Log(LogLevel::kInfo, message, std::move(attrs));
  }
  void Warn(std::string_view message, Attrs attrs = {}) const {
    Log(LogLevel::kWarn, message, std::move(attrs));
  }
  void Error(std::string_view message, Attrs attrs = {}) const {
    Log(LogLevel::kError, message, std::move(attrs));
  }

  Logger With(const Attrs& attrs) const { return Logger(handler_->WithAttrs(attrs)); }
  Logger WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// A logger that discards everything.
std::shared_ptr<Logger> SilentLogger();

// A library's logger: silent until Set installs one; Set(nullptr) restores silence.
class LoggerSlot {
 public:
  LoggerSlot();
  std::shared_ptr<Logger> Get() const { return logger_.load(std::memory_order_acquire); }
  void Set(std::shared_ptr<Logger> logger);

 private:
  std::atomic<std::shared_ptr<Logger>> logger_;
};

// The process's default logger: info and above on standard error in the form of
// NewDefaultHandler.
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);

// A plain progress line on standard error with the default logger's date-time prefix
// and no level: "2026/12/14 07:55:59 message".
void LogPrint(std::string_view message);
// LogPrint, then end the process with status 1 at once (no static destructors), so it is
// safe from any thread.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace base
