// Programming errors. Panic throws PanicError; nothing catches it except the few places
// that must release tracked resources on the way out. Tests check panics with EXPECT_THROW.
#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace base {

class PanicError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void Panic(const std::string& message);

template <class... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) {
  Panic(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
