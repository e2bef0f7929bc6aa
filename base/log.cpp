/*
 * Turns log calls into text lines on a stream. Logger::Log asks its handler whether the level is
 * enabled, then passes it a Record; a line-writing handler builds the whole line, and Finish adds
 * the attributes and gives it to the Sink, whose mutex keeps lines whole. Deriving such a handler
 * copies its state and shares its Sink, so the original stays as it was. The default logger sits
 * in an atomic slot that can be swapped while other threads log, and LogPrint writes to the same
 * stderr Sink without going through a logger.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "base/text.h"

namespace base {

namespace {

// An empty string is quoted so that the value after '=' stays visible. The size test tells a
// malformed byte, decoded as a replacement character of size 1, from a real U+FFFD, which takes
// three bytes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == ' ' || d.rune == '=' || d.rune == '"' || !IsPrintable(d.rune) ||
        (d.rune == kReplacementChar && d.size == 1)) {
      return true;
    }
    s.remove_prefix(d.size);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendValue(std::string& out, const Attr::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Only strings get the quoting test. The string "7" passes it bare, so it looks the same
        // as the number 7.
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

void AppendAttr(std::string& out, std::string_view prefix, const Attr& attr) {
  out.push_back(' ');
  // Prefix and key are joined before the quoting test, so a space in either one quotes the whole:
  // "req." and "user id" give "req.user id" in quotes.
  std::string key(prefix);
  key += attr.key;
  AppendText(out, key);
  out.push_back('=');
  AppendValue(out, attr.value);
}

// The _r forms fill a local tm, so threads logging at once do not share the C library's static
// buffer.
std::tm BrokenDown(std::chrono::system_clock::time_point t, bool utc) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return tm;
}

// "2026/12/14 07:55:59" in local time.
std::string PlainTimestamp(std::chrono::system_clock::time_point t) {
  const std::tm tm = BrokenDown(t, false);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Shared by a handler and every handler derived from it.
struct Sink {
  explicit Sink(std::ostream* o) : out(o) {}
  // Borrowed: the stream must outlive every handler that shares this sink.
  std::ostream* out;
  std::mutex mu;
  void Write(const std::string& line) {
    std::lock_guard lock(mu);
    *out << line;
    out->flush();
  }
};

// The state common to the two line-writing handlers: a minimum level, the attributes
// already added (formatted once, with their group prefixes) and the open group prefix.
class LineHandler : public Handler {
 public:
  LineHandler(std::shared_ptr<Sink> sink, LogLevel min_level)
      : sink_(std::move(sink)), min_level_(min_level) {}

  bool Enabled(LogLevel level) const override {
    return static_cast<int>(level) >= static_cast<int>(min_level_);
  }

 protected:
  template <class Derived>
  std::shared_ptr<Handler> DeriveWithAttrs(const Derived& self, const Attrs& attrs) const {
    // Only the new attributes are formatted, under the prefix open now. Adding a=1, then group g,
    // then b=2 gives " a=1 g.b=2"; a later group leaves earlier attributes alone.
    auto h = std::make_shared<Derived>(self);
    for (const Attr& a : attrs) AppendAttr(h->preformatted_, prefix_, a);
    return h;
  }
  template <class Derived>
  std::shared_ptr<Handler> DeriveWithGroup(const Derived& self, std::string_view name) const {
    auto h = std::make_shared<Derived>(self);
    if (!name.empty()) {
      h->prefix_ += name;
      h->prefix_ += '.';
    }
    return h;
  }

  // The derived attributes come before the record's own. The newline is added before Write so that
  // the text and its line end go out under one lock.
  void Finish(std::string& line, const Record& record) {
    line += preformatted_;
    for (const Attr& a : record.attrs) AppendAttr(line, prefix_, a);
    line.push_back('\n');
    sink_->Write(line);
  }

 private:
  std::shared_ptr<Sink> sink_;
  LogLevel min_level_;
  std::string preformatted_;
  // Empty, or group names each followed by '.', such as "http.req." for group req opened inside
  // http.
  std::string prefix_;
};

class TextHandler final : public LineHandler {
 public:
  using LineHandler::LineHandler;

  void Handle(const Record& record) override {
    const std::tm tm = BrokenDown(record.time, true);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            record.time.time_since_epoch())
                            .count() %
                        1000;
    // The remainder is negative for times before the epoch; adding 1000 and reducing again keeps
    // the field within 0 to 999.
    std::string line = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level={} msg=",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec, (millis + 1000) % 1000,
                                   LevelName(record.level));
    AppendText(line, record.message);
    Finish(line, record);
  }
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    return DeriveWithAttrs(*this, attrs);
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    return DeriveWithGroup(*this, name);
  }
};

class DefaultHandler final : public LineHandler {
 public:
  using LineHandler::LineHandler;

  void Handle(const Record& record) override {
    // The message goes in as it is; only attributes pass through the quoting test.
    std::string line = fmt::format("{} {} {}", PlainTimestamp(record.time),
                                   LevelName(record.level), record.message);
    Finish(line, record);
  }
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    return DeriveWithAttrs(*this, attrs);
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    return DeriveWithGroup(*this, name);
  }
};

class DiscardHandler final : public Handler {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Handle(const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(const Attrs&) const override {
    return std::make_shared<DiscardHandler>();
  }
  std::shared_ptr<Handler> WithGroup(std::string_view) const override {
    return std::make_shared<DiscardHandler>();
  }
};

// The process-wide loggers are never destroyed: threads that a program leaves running
// when it calls exit() may still log while the exit handlers run.
std::shared_ptr<Sink> StderrSink() {
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<Sink>(&std::cerr));
  return *sink;
}

std::atomic<std::shared_ptr<Logger>>& DefaultSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>(
      std::make_shared<Logger>(std::make_shared<DefaultHandler>(StderrSink(), LogLevel::kInfo)));
  return *slot;
}

}  // namespace

std::string LevelName(LogLevel level) {
  const int v = static_cast<int>(level);
  // A level between two names is shown as an offset from the lower one: one above kInfo but still
  // below kWarn gives "INFO+1". Below kDebug the offset is negative, as in "DEBUG-1".
  auto named = [](std::string_view name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+}", name, delta);
  };
  if (v < static_cast<int>(LogLevel::kInfo)) return named("DEBUG", v - static_cast<int>(LogLevel::kDebug));
  if (v < static_cast<int>(LogLevel::kWarn)) return named("INFO", v - static_cast<int>(LogLevel::kInfo));
  if (v < static_cast<int>(LogLevel::kError)) return named("WARN", v - static_cast<int>(LogLevel::kWarn));
  return named("ERROR", v - static_cast<int>(LogLevel::kError));
}

std::string Attr::FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const int64_t mag = ns < 0 ? -ns : ns;
  const double v = static_cast<double>(ns);
  // The unit follows the magnitude and the sign is kept: 1500 gives "1.5µs" and -2500000 gives
  // "-2.5ms".
  if (mag < 1000) return fmt::format("{}ns", ns);
  if (mag < 1000000) return fmt::format("{}µs", v / 1e3);
  if (mag < 1000000000) return fmt::format("{}ms", v / 1e6);
  return fmt::format("{}s", v / 1e9);
}

std::shared_ptr<Handler> NewTextHandler(std::ostream& out, LogLevel min_level) {
  // Each call makes its own Sink, so its lock is shared only with handlers derived from the
  // result.
  return std::make_shared<TextHandler>(std::make_shared<Sink>(&out), min_level);
}

std::shared_ptr<Handler> NewDiscardHandler() { return std::make_shared<DiscardHandler>(); }

std::shared_ptr<Handler> NewDefaultHandler(std::ostream& out, LogLevel min_level) {
  return std::make_shared<DefaultHandler>(std::make_shared<Sink>(&out), min_level);
}

Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {
  // Log calls handler_ without a null test and relies on this.
  if (!handler_) handler_ = NewDiscardHandler();
}

void Logger::Log(LogLevel level, std::string_view message, Attrs attrs) const {
  // Tested first so that a disabled level costs no clock read and no message copy.
  if (!handler_->Enabled(level)) return;
  handler_->Handle(Record{std::chrono::system_clock::now(), level, std::string(message),
                          std::move(attrs)});
}

std::shared_ptr<Logger> SilentLogger() {
  static const auto* silent = new std::shared_ptr<Logger>(std::make_shared<Logger>(NewDiscardHandler()));  // never destroyed
  return *silent;
}

LoggerSlot::LoggerSlot() : logger_(SilentLogger()) {}

void LoggerSlot::Set(std::shared_ptr<Logger> logger) {
  logger_.store(logger ? std::move(logger) : SilentLogger(), std::memory_order_release);
}

// The acquire load pairs with the release store in SetDefaultLogger, so a new logger is seen fully
// built. The returned pointer keeps the old one alive if it is replaced meanwhile.
std::shared_ptr<Logger> DefaultLogger() { return DefaultSlot().load(std::memory_order_acquire); }

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  // Null brings back the initial stderr logger at kInfo, whereas LoggerSlot::Set turns null into
  // silence.
  if (!logger) {
    logger = std::make_shared<Logger>(std::make_shared<DefaultHandler>(StderrSink(), LogLevel::kInfo));
  }
  DefaultSlot().store(std::move(logger), std::memory_order_release);
}

void LogPrint(std::string_view message) {
  std::string line = fmt::format("{} {}", PlainTimestamp(std::chrono::system_clock::now()), message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  StderrSink()->Write(line);
}

void LogFatal(std::string_view message) {
  LogPrint(message);
  // _Exit, not exit: another thread may still be using what static destructors free.
  std::fflush(stdout);
  // _Exit does not flush stdio buffers, so text still held in them would be lost.
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace base
