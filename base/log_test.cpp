/*
 * Tests the loggers by writing records into string streams and comparing the finished text with
 * whole expected lines. The time at the front differs on each run, so AfterTime checks only its
 * shape with HasShape and cuts it off before the text-handler lines are compared. The remaining
 * tests cover LoggerSlot, duration text and LogFatal, whose exit is observed in a child process.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

#include <sstream>
#include <string_view>

#include "base/enum.h"

namespace base {
namespace {

enum class Kind : uint8_t { CPU = 4 };
std::string_view ToString(Kind) { return "CPU"; }

// Whether s has shape's length and characters, each '#' in shape standing for a digit.
// (std::regex trips a false maybe-uninitialized warning in GCC 12's sanitizer builds.)
bool HasShape(std::string_view s, std::string_view shape) {
  // Equal lengths keep shape[i] in range below.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool ok = shape[i] == '#' ? s[i] >= '0' && s[i] <= '9' : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Splits the fixed-width time field from the rest of a text-handler line.
std::string AfterTime(const std::string& line) {
  constexpr std::string_view kTime = "time=####-##-##T##:##:##.###Z ";
  // substr shortens the view when the line has fewer than kTime's 30 characters, so a short line
  // fails the shape check instead of throwing.
  const std::string_view head = std::string_view(line).substr(0, kTime.size());
  EXPECT_TRUE(HasShape(head, kTime)) << line;
  // A bad head gives an empty string, so the caller's comparison fails at that line too.
  return HasShape(head, kTime) ? line.substr(kTime.size()) : "";
}

TEST(TextHandlerTest, LinesHaveTheDocumentedForm) {
  std::ostringstream out;
  Logger log(NewTextHandler(out, LogLevel::kDebug));
  // Kind is a scoped enum, neither arithmetic nor convertible to a string view, so Attr keeps its
  // formatted text: CPU, not 4.
  log.Info("adapter selected", {{"name", "llvmpipe"}, {"type", Kind::CPU}});
  log.Debug("frame", {{"n", 3}, {"ok", true}, {"ratio", 0.5}, {"neg", -7}});
  log.Warn("x", {{"path", "/a b/c"}, {"empty", ""}, {"eq", "a=b"}, {"q", "say \"hi\""}});
  // The newline must come out escaped; a raw one would make getline below split this record in
  // two.
  log.Error("nl", {{"err", NewError("line1\nline2")}});
  // Level 2 lies between kInfo (0) and kWarn (4), hence INFO+2.
  log.Log(static_cast<LogLevel>(2), "between");

  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(AfterTime(line));
  const std::vector<std::string> want = {
      R"(level=INFO msg="adapter selected" name=llvmpipe type=CPU)",
      R"(level=DEBUG msg=frame n=3 ok=true ratio=0.5 neg=-7)",
      R"(level=WARN msg=x path="/a b/c" empty="" eq="a=b" q="say \"hi\"")",
      R"(level=ERROR msg=nl err="line1\nline2")",
      R"(level=INFO+2 msg=between)",
  };
  EXPECT_EQ(got, want);
}

TEST(TextHandlerTest, GroupsPrefixKeysAndLevelsFilter) {
  std::ostringstream out;
  Logger root(NewTextHandler(out, LogLevel::kInfo));
  // pid is attached before the group opens, so it stays unprefixed, while later keys gain "x11.".
  Logger x11 = root.With({{"pid", 42}}).WithGroup("x11");
  x11.With({{"window", 7}}).Info("mapped", {{"w", 800}});
  // window=7 is not expected here: With returned a new logger and left x11 as it was.
  x11.WithGroup("xinput2").Info("touch", {{"id", 1}});
  x11.Debug("hidden");
  EXPECT_FALSE(x11.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(x11.Enabled(LogLevel::kWarn));

  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(AfterTime(line));
  const std::vector<std::string> want = {
      "level=INFO msg=mapped pid=42 x11.window=7 x11.w=800",
      "level=INFO msg=touch pid=42 x11.xinput2.id=1",
  };
  EXPECT_EQ(got, want);
}

TEST(DefaultHandlerTest, PrintsDateTimeLevelMessage) {
  std::ostringstream out;
  Logger log(NewDefaultHandler(out, LogLevel::kInfo));
  log.Info("adapter selected", {{"name", "llvmpipe"}, {"type", "CPU"}});
  log.Debug("not shown");
  // The whole output is matched, so the line's length would also betray the debug record if it
  // were printed.
  EXPECT_TRUE(
      HasShape(out.str(), "####/##/## ##:##:## INFO adapter selected name=llvmpipe type=CPU\n"))
      << out.str();
}

TEST(LoggerSlotTest, SilentUntilSetAndAfterReset) {
  LoggerSlot slot;
  EXPECT_FALSE(slot.Get()->Enabled(LogLevel::kError));
  std::ostringstream out;
  slot.Set(std::make_shared<Logger>(NewTextHandler(out, LogLevel::kDebug)));
  slot.Get()->Info("hello");
  EXPECT_NE(out.str().find("msg=hello"), std::string::npos);
  slot.Set(nullptr);
  // Get must still return a logger after Set(nullptr), as the result is dereferenced.
  EXPECT_FALSE(slot.Get()->Enabled(LogLevel::kError));
}

TEST(AttrTest, DurationsPrintWithUnits) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Attr::FormatDuration(0ns), "0s");
  // A fraction is kept in the larger unit: 1500ms is 1.5s, while 250ms stays below a second.
  EXPECT_EQ(Attr::FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(Attr::FormatDuration(250ms), "250ms");
  EXPECT_EQ(Attr::FormatDuration(12ns), "12ns");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(LogFatalDeathTest, WritesItsLineAndExitsWithStatusOne) {
  // This style runs the test binary afresh for the child instead of only forking, which suits a
  // statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // From another thread too: the process ends without running static destructors.
  EXPECT_EXIT(std::thread([] { LogFatal("fatal from a worker"); }).join(), ::testing::ExitedWithCode(1),
              "fatal from a worker");
}

}  // namespace
}  // namespace base
