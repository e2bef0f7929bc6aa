// Test support for the core's tests: a fixture over the fake HAL with a ready device.
#pragma once

#include <memory>

#include "strova/core/device.h"
#include "strova/core/instance.h"
#include "strova/hal/testing/fixture.h"

namespace strova::core {

class CoreTest : public hal::testing::FakeHalTest {
 protected:
  CoreTest() { detail::ClearBackendProvidersForTesting(); }

  // The registry, and so the core's providers, hold exactly `backends`.
  void UseBackends(std::vector<std::shared_ptr<hal::Backend>> backends) {
    FakeHalTest::UseBackends(std::move(backends));
    detail::ClearBackendProvidersForTesting();
  }

  // A device opened on a fresh fake adapter, with `limits`.
  std::shared_ptr<Device> OpenDevice(const proxel::Limits& limits = proxel::DefaultLimits()) {
    auto backend = Fake(proxel::Backend::Empty);
    const proxel::InstanceDescriptor desc{};
    auto inst = backend->CreateInstance(&desc);
    EXPECT_TRUE(inst.has_value());
    instances_.push_back(*inst);
    auto exposed = (*inst)->EnumerateAdapters(nullptr);
    auto opened = exposed.at(0).Adapter->Open({}, limits);
    EXPECT_TRUE(opened.has_value());
    Adapter adapter;
    adapter.Info = exposed[0].Info;
    adapter.halAdapter = exposed[0].Adapter;
    return NewDevice(opened->Device, adapter, {}, "test", &limits);
  }

  std::vector<std::shared_ptr<hal::Instance>> instances_;
};

}  // namespace strova::core
