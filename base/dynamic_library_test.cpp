/*
 * Opens a real system library to check caching and symbol lookup, and a nonexistent one to check
 * the error text.
 */
#include "base/dynamic_library.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DynamicLibraryTest, OpensCachesAndLooksUp) {
  auto lib = DynamicLibrary::Open("libm.so.6");
  ASSERT_TRUE(lib.has_value()) << lib.error().Message();
  auto again = DynamicLibrary::Open("libm.so.6");
  ASSERT_TRUE(again.has_value());
  // Equal pointers show that the second Open came from the cache, since a fresh open makes a new
  // object.
  EXPECT_EQ(lib->get(), again->get());

  using CosFn = double (*)(double);
  auto cos_fn = (*lib)->Lookup<CosFn>("cos");
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);

  auto missing = (*lib)->Symbol("no_such_symbol_here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no_such_symbol_here"), std::string::npos);
}

TEST(DynamicLibraryTest, MissingLibraryIsAnError) {
  auto lib = DynamicLibrary::Open("libdoes-not-exist.so.9");
  ASSERT_FALSE(lib.has_value());
  EXPECT_NE(lib.error().Message().find("libdoes-not-exist.so.9"), std::string::npos);
}

}  // namespace
}  // namespace base
