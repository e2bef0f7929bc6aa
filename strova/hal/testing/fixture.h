// A GoogleTest fixture over the fake backend: the HAL registry holds only the fakes the
// test asks for, and the test fails on any contract breach the fakes recorded.
//
//   class MyTest : public strova::hal::testing::FakeHalTest {};
//   TEST_F(MyTest, X) { UseBackends({Fake(proxel::Backend::Empty)}); ... }
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strova/hal/testing/fake.h"

namespace strova::hal::testing {

class FakeHalTest : public ::testing::Test {
 protected:
  FakeHalTest() : recorder_(std::make_shared<FakeRecorder>()), registry_(std::in_place) {}

  void TearDown() override {
    EXPECT_THAT(recorder_->Breaches(), ::testing::IsEmpty()) << "fake HAL contract breached";
  }

  // A fake backend sharing this test's recorder.
  std::shared_ptr<FakeBackend> Fake(proxel::Backend variant,
                                    std::vector<FakeAdapterConfig> adapters = {}) {
    return std::make_shared<FakeBackend>(variant, std::move(adapters), recorder_);
  }

  // Makes the registry hold exactly `backends` until the test ends.
  void UseBackends(std::vector<std::shared_ptr<hal::Backend>> backends) {
    registry_.reset();
    registry_.emplace(std::move(backends));
  }

  FakeRecorder& recorder() { return *recorder_; }

  std::shared_ptr<FakeRecorder> recorder_;
  std::optional<ScopedRegistry> registry_;
};

}  // namespace strova::hal::testing
