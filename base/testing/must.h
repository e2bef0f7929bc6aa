// The value of a result that a test expects to hold. Where it holds an error instead, the
// test fails with the error's message and goes on with the value type's default.
//
//   auto buffer = base::testing::Must(device->CreateBuffer(&d));
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/error.h"

namespace base::testing {

template <class T>
T Must(base::Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().Message();
  return r ? std::move(*r) : T{};
}

}  // namespace base::testing
