// The backend conformance suite's fixture: each backend's test file instantiates the suite
// with a BackendCase naming the backend it expects, and SetUp asserts the adapter came from
// it, so a fallback can never pass for the backend under test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "base/testing/must.h"
#include "strova/strova.h"

namespace strova::conformance {

struct BackendCase {
  std::string name;
  proxel::Backends mask;
  proxel::Backend backend;
  proxel::DeviceType type;
};

inline std::ostream& operator<<(std::ostream& os, const BackendCase& c) { return os << c.name; }

using base::testing::Must;

// Every backend of the suite, for suites that run the same cases on each of them.
inline const BackendCase kEveryBackend[] = {
    {"Software", proxel::Backends::None, proxel::Backend::Empty, proxel::DeviceType::CPU},
    {"Vulkan", proxel::Backends::Vulkan, proxel::Backend::Vulkan, proxel::DeviceType::CPU},
    {"GL", proxel::Backends::GL, proxel::Backend::GL, proxel::DeviceType::DiscreteGPU},
};

inline constexpr uint32_t kWidth = 8;
inline constexpr uint32_t kHeight = 4;
inline constexpr uint32_t kRow = 256;  // padded bytes per row of read-back copies
inline constexpr uint8_t kPad = 0xAB;

class ConformanceTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    InstanceDescriptor d{GetParam().mask};
    instance_ = Must(CreateInstance(&d));
    // The OpenGL backend lists its adapter only once a surface holds its context; a
    // windowless surface is enough.
    RequestAdapterOptions options;
    if (GetParam().backend == proxel::Backend::GL) {
      surface_ = Must(instance_->CreateSurface(0, 0));
      ASSERT_NE(surface_, nullptr);
      options.CompatibleSurface = surface_;
    }
    adapter_ = Must(instance_->RequestAdapter(surface_ ? &options : nullptr));
    ASSERT_NE(adapter_, nullptr);
    ASSERT_EQ(adapter_->Info().Backend, GetParam().backend) << adapter_->Info().Name;
    ASSERT_EQ(adapter_->Info().DeviceType, GetParam().type);
    // The device has every feature its adapter offers, as an application that uses them
    // asks; the rules for a device without them have cases of their own.
    DeviceDescriptor dd;
    dd.RequiredFeatures = adapter_->Features();
    device_ = Must(adapter_->RequestDevice(&dd));
    ASSERT_NE(device_->Queue(), nullptr);
  }
  void TearDown() override {
    if (device_) device_->Release();
    if (surface_) surface_->Release();
    if (instance_) instance_->Release();
  }

  std::shared_ptr<Buffer> MakeBuffer(uint64_t size, BufferUsage usage) {
    BufferDescriptor d{"b", size, usage, false};
    return Must(device_->CreateBuffer(&d));
  }
  std::shared_ptr<Texture> MakeTexture(TextureFormat format, TextureUsage usage) {
    TextureDescriptor d{"t", {kWidth, kHeight, 1}, 1, 1, TextureDimension2D, format, usage, {}};
    return Must(device_->CreateTexture(&d));
  }
  // A read-back buffer for the whole texture, its row padding filled with kPad.
  std::shared_ptr<Buffer> PaddedReadback() {
    auto b = MakeBuffer(kRow * kHeight, BufferUsageMapRead | BufferUsageCopyDst);
    std::vector<uint8_t> pad(kRow * kHeight, kPad);
    EXPECT_TRUE(device_->Queue()->WriteBuffer(b, 0, pad).has_value());
    return b;
  }
  void CopyOut(CommandEncoder& enc, const std::shared_ptr<Texture>& t,
               const std::shared_ptr<Buffer>& b) {
    BufferTextureCopy r{{0, kRow, kHeight}, {t, 0, {}, {}}, {kWidth, kHeight, 1}};
    enc.CopyTextureToBuffer(t, b, std::span(&r, 1));
  }
  std::vector<uint8_t> Read(const std::shared_ptr<Buffer>& b, size_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(device_->Queue()->ReadBuffer(b, 0, out).has_value());
    return out;
  }
  void SubmitOne(const std::shared_ptr<CommandEncoder>& enc) {
    auto cb = enc->Finish();
    ASSERT_TRUE(cb.has_value()) << cb.error().Message();
    ASSERT_TRUE(device_->Queue()->Submit({*cb}).has_value());
  }

  std::shared_ptr<Instance> instance_;
  std::shared_ptr<Surface> surface_;  // OpenGL only
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<Device> device_;
};

// Names instantiations after their case.
inline std::string CaseName(const ::testing::TestParamInfo<BackendCase>& info) { return info.param.name; }

}  // namespace strova::conformance
