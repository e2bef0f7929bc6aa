/*
 * Drives adapter selection in `Instance` against fake HAL backends whose adapters carry short
 * names, so a test can tell from a name which adapter was picked. A test first installs its
 * backends with `UseBackends`, then creates the instance, because the instance offers the adapters
 * of the backends registered by then. Requests go through `Pick`, which folds success and failure
 * into one string. The cases cover provider order, power preference, backend masks, the mock
 * adapter that stands in when nothing else is usable, and OpenGL adapters that appear after a
 * surface exists.
 */
#include "strova/core/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "strova/core/hub.h"
#include "strova/core/test_device.h"

namespace strova::core {
namespace {

using hal::testing::FakeAdapterConfig;
using proxel::Backend;
using proxel::DeviceType;
using proxel::PowerPreference;

// Starts from the default fake adapter and replaces just its name, since the name is what the
// tests compare.
FakeAdapterConfig Named(Backend b, DeviceType t, std::string name) {
  FakeAdapterConfig c = hal::testing::DefaultFakeAdapter(b, t);
  c.Info.Name = std::move(name);
  return c;
}

class InstanceTest : public CoreTest {
 protected:
  // The type is a parameter so that a test can pass `Other`, which the instance drops, and so end
  // up without a software adapter.
  std::shared_ptr<hal::Backend> Software(DeviceType t = DeviceType::CPU) {
    return Fake(Backend::Empty, {Named(Backend::Empty, t, "sw")});
  }
  std::shared_ptr<hal::Backend> Vulkan(DeviceType t) {
    return Fake(Backend::Vulkan, {Named(Backend::Vulkan, t, "vk")});
  }
  std::shared_ptr<hal::Backend> GL() {
    return Fake(Backend::GL, {Named(Backend::GL, DeviceType::IntegratedGPU, "gl")});
  }

  // The name of the adapter a request picks, or the request's error text.
  static std::string Pick(Instance& inst, std::optional<proxel::RequestAdapterOptions> opts) {
    // An empty optional becomes a null pointer, so `kNone` tests a request without options while
    // `kAny` tests one whose options state no preference.
    auto id = inst.RequestAdapter(opts ? &*opts : nullptr);
    // Returning the error text as well lets a table row hold either an adapter name or a failure
    // in its one `want` column.
    if (!id) return id.error().Message();
    auto info = GetAdapterInfo(*id);
    return info ? info->Name : info.error().Message();
  }
  static std::vector<std::string> Names(const Instance& inst) {
    std::vector<std::string> out;
    // Keeps the order of `Adapters()`, which the `ElementsAre` checks rely on.
    for (auto id : inst.Adapters()) out.push_back(GetAdapterInfo(id)->Name);
    return out;
  }
};

using Opts = std::optional<proxel::RequestAdapterOptions>;
const Opts kNone = std::nullopt;
const Opts kFallback = proxel::RequestAdapterOptions{PowerPreference::None, true, 0};
const Opts kAny = proxel::RequestAdapterOptions{PowerPreference::None, false, 0};
const Opts kLow = proxel::RequestAdapterOptions{PowerPreference::LowPower, false, 0};
const Opts kHigh = proxel::RequestAdapterOptions{PowerPreference::HighPerformance, false, 0};

// Registers the providers in a scrambled order and expects Vulkan, Metal, DX12, GL, Empty back.
TEST_F(InstanceTest, ProviderOrderIgnoresRegistrationOrder) {
  UseBackends({Fake(Backend::Empty), Fake(Backend::GL), Fake(Backend::DX12),
               Fake(Backend::Vulkan), Fake(Backend::Metal)});
  RegisterHALBackends();
  auto variants = [](const std::vector<std::shared_ptr<BackendProvider>>& ps) {
    std::vector<Backend> out;
    for (const auto& p : ps) out.push_back(p->Variant());
    return out;
  };
  EXPECT_THAT(variants(GetOrderedBackendProviders()),
              ::testing::ElementsAre(Backend::Vulkan, Backend::Metal, Backend::DX12, Backend::GL,
                                     Backend::Empty));
  // The software provider (`Empty`) survives a mask that does not name it, and stays last.
  EXPECT_THAT(variants(FilterBackendsByMask(proxel::Backends::GL)),
              ::testing::ElementsAre(Backend::GL, Backend::Empty));
  EXPECT_THAT(variants(FilterBackendsByMask(proxel::Backends::None)),
              ::testing::ElementsAre(Backend::Empty));
}

TEST_F(InstanceTest, AdapterChoice) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<hal::Backend>> backends;
    Opts opts;
    std::string want;
  };
  // With a discrete Vulkan adapter a low-power request falls to "sw", and with an integrated one a
  // high-performance request does: an adapter of the wrong power class loses to software. The mock
  // satisfies high performance but not low power.
  const std::vector<Case> cases = {
      {"mock, no options", {}, kNone, "Mock Adapter"},
      {"mock, fallback", {}, kFallback, "no software/fallback adapter available"},
      {"mock, high performance", {}, kHigh, "Mock Adapter"},
      {"mock, low power", {}, kLow, "no adapter matches the requested options"},
      {"software only", {Software()}, kNone, "sw"},
      {"software only, fallback", {Software()}, kFallback, "sw"},
      {"software Other is dropped", {Software(DeviceType::Other)}, kNone, "Mock Adapter"},
      {"discrete, no options", {Software(), Vulkan(DeviceType::DiscreteGPU)}, kNone, "vk"},
      {"discrete, any", {Software(), Vulkan(DeviceType::DiscreteGPU)}, kAny, "vk"},
      {"discrete, low power", {Software(), Vulkan(DeviceType::DiscreteGPU)}, kLow, "sw"},
      {"discrete, high", {Software(), Vulkan(DeviceType::DiscreteGPU)}, kHigh, "vk"},
      {"integrated, low power", {Software(), Vulkan(DeviceType::IntegratedGPU)}, kLow, "vk"},
      {"integrated, high", {Software(), Vulkan(DeviceType::IntegratedGPU)}, kHigh, "sw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before `NewInstance`, so that the row's own backends are the ones the instance
    // sees.
    UseBackends(c.backends);
    auto inst = NewInstance(nullptr);
    EXPECT_EQ(Pick(*inst, c.opts), c.want);
    inst->Destroy();
  }
}

// A mask naming one backend gets that backend or says why not; naming more (bit 0 is the
// software backend) is an automatic choice that may end on the software adapter.
TEST_F(InstanceTest, OneBackendOrWhyNot) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<hal::Backend>> backends;
    proxel::Backends mask;
    Opts opts;
    std::string want;
  };
  const auto vulkanOrSoftware = proxel::Backends::Vulkan | static_cast<proxel::Backends>(1);
  // In the "preference unmet" row a discrete adapter answers a low-power request, unlike in
  // `AdapterChoice`, because the mask names Vulkan alone. In the last row Vulkan's adapter is
  // itself of type CPU, yet still goes before "sw".
  const std::vector<Case> cases = {
      {"Vulkan there", {Software(), Vulkan(DeviceType::DiscreteGPU)}, proxel::Backends::Vulkan, kNone, "vk"},
      {"Vulkan there, preference unmet", {Software(), Vulkan(DeviceType::DiscreteGPU)}, proxel::Backends::Vulkan,
       kLow, "vk"},
      {"Vulkan absent", {Software()}, proxel::Backends::Vulkan, kNone,
       "no Vulkan adapter: the backend is not in this build"},
      {"Vulkan absent, automatic", {Software()}, vulkanOrSoftware, kNone, "sw"},
      {"Vulkan there, automatic", {Software(), Vulkan(DeviceType::CPU)}, vulkanOrSoftware, kAny, "vk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseBackends(c.backends);
    // Starting from the defaults leaves the mask as the one setting that differs between rows.
    proxel::InstanceDescriptor d = DefaultInstanceDescriptor();
    d.Backends = c.mask;
    auto inst = NewInstance(&d);
    EXPECT_EQ(Pick(*inst, c.opts), c.want);
    inst->Destroy();
  }
}

TEST_F(InstanceTest, MaskZeroStillHasSoftware) {
  UseBackends({Software(), Vulkan(DeviceType::DiscreteGPU)});
  proxel::InstanceDescriptor d = DefaultInstanceDescriptor();
  d.Backends = proxel::Backends::None;
  auto inst = NewInstance(&d);
  // Vulkan is registered but masked out, and the remaining software adapter is a real one, so no
  // mock is created.
  EXPECT_THAT(Names(*inst), ::testing::ElementsAre("sw"));
  EXPECT_FALSE(inst->UsesMock());
  inst->Destroy();
}

TEST_F(InstanceTest, OpenGLAdaptersWaitForASurface) {
  UseBackends({Software(), GL()});
  proxel::InstanceDescriptor d = DefaultInstanceDescriptor();
  d.Backends = proxel::Backends::GL;
  auto inst = NewInstance(&d);
  EXPECT_THAT(Names(*inst), ::testing::ElementsAre("sw"));

  // The OpenGL instance comes first, so surfaces can be made before its adapters exist.
  recorder().ClearCalls();
  // The calls were cleared just above, so the enumeration count below starts from here.
  auto surface = inst->HALInstance()->CreateSurface(1, 2);
  ASSERT_TRUE(surface.has_value());
  // Asked for OpenGL alone, the instance does not answer with the software adapter.
  auto early = inst->RequestAdapter(nullptr);
  ASSERT_FALSE(early.has_value());
  EXPECT_THAT(early.error().Message(), ::testing::HasSubstr("no GL adapter: the GL backend offers its adapter once a surface"));
  // The surface makes the GL backend enumerate, which appends "gl" after "sw"; later requests
  // without a surface then find it too.
  EXPECT_EQ(inst->RequestAdapterWithSurface(nullptr, *surface).has_value(), true);
  EXPECT_THAT(Names(*inst), ::testing::ElementsAre("sw", "gl"));
  EXPECT_EQ(Pick(*inst, kNone), "gl");
  (void)inst->RequestAdapterWithSurface(nullptr, *surface);
  // Two requests carried a surface, but the adapters are enumerated with it once.
  EXPECT_EQ(recorder().Count("EnumerateAdapters surface=yes"), 1u);
  (*surface)->Destroy();
  inst->Destroy();
  // A second `Destroy` must do nothing: the counts stay at two HAL instances and two adapters, one
  // each for software and GL.
  inst->Destroy();
  EXPECT_EQ(recorder().Count("Instance.Destroy"), 2u);
  EXPECT_EQ(recorder().Count("Adapter.Destroy"), 2u);
}

TEST_F(InstanceTest, OpenGLAdapterReplacesMock) {
  UseBackends({Software(DeviceType::Other), GL()});
  proxel::InstanceDescriptor d = DefaultInstanceDescriptor();
  d.Backends = proxel::Backends::GL;
  auto inst = NewInstance(&d);
  // The software adapter is dropped for its type `Other` and GL has no surface yet, which leaves
  // the mock.
  ASSERT_TRUE(inst->UsesMock());
  // Kept so that the stale id can be tried after the mock is gone.
  const ID<adapterMarker> mock = inst->Adapters().at(0);
  auto surface = *inst->HALInstance()->CreateSurface(1, 2);
  auto picked = inst->RequestAdapterWithSurface(nullptr, surface);
  EXPECT_FALSE(inst->UsesMock());
  EXPECT_THAT(Names(*inst), ::testing::ElementsAre("gl"));
  EXPECT_EQ(GetAdapterInfo(*picked)->Name, "gl");
  // The old id must fail its epoch check, not resolve to the adapter that took the mock's place.
  EXPECT_EQ(GetAdapterInfo(mock).error().Message(),
            "failed to get adapter info: epoch mismatch: resource was recycled");
  surface->Destroy();
  inst->Destroy();
}

}  // namespace
}  // namespace strova::core
