/*
 * Exercises the Vulkan backend on a live driver, from plain value conversions up to devices,
 * resources, bind groups, pooled memory and submission tracking. Small helpers build descriptors,
 * fixtures open a device, and the resource fixture's TearDown requires the allocator and the
 * deferred-destruction list to be empty, so a leaked object fails its test after the body ends.
 * Driver failures are produced by overwriting entries of the command table with fakes. The
 * submission tests hold GPU work behind a timeline semaphore that the host signals, which makes
 * "still running" a state the test controls. They run once with a timeline tracker and once with a
 * pool of binary fences.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qelm/compiler.h"
#include "strova/hal/vulkan/command_encoder.h"
#include "strova/hal/vulkan/conversions.h"
#include "strova/hal/vulkan/device.h"
#include "strova/hal/vulkan/instance.h"
#include "strova/hal/vulkan/memory/allocator.h"
#include "strova/hal/vulkan/queue.h"
#include "base/testing/process.h"
#include "base/testing/child_validation.h"
#include "strova/hal/vulkan/testing/vulkan_fixture.h"

namespace strova::hal::vulkan {
namespace {

using namespace std::chrono_literals;
using proxel::BufferUsage;
using proxel::TextureFormat;
using proxel::TextureUsage;
using TD = proxel::TextureDimension;
using VD = proxel::TextureViewDimension;

// Fields other than size and usage keep their defaults. The size is passed on unchecked, so a
// value such as 1 << 62 reaches CreateBuffer as given.
hal::BufferDescriptor BufferDesc(uint64_t size, BufferUsage usage) {
  hal::BufferDescriptor d;
  d.Size = size;
  d.Usage = usage;
  return d;
}

// The third size component means layers for a 2D texture and depth for a 3D one: 8x8x6 as k3D
// reports depth 6 and one layer. A mip count of 0 yields one level, and the sample count stays at
// its default, so tests that need another value set it themselves.
hal::TextureDescriptor TextureDesc(uint32_t width, uint32_t height, uint32_t layers, TD dimension,
                                   TextureFormat format, TextureUsage usage, uint32_t mips = 0) {
  hal::TextureDescriptor d;
  d.Size = {width, height, layers};
  d.MipLevelCount = mips;
  d.Dimension = dimension;
  d.Format = format;
  d.Usage = usage;
  return d;
}

// Zero counts and Undefined values ask the backend to derive the field from the texture. With a
// 4-level texture, base_mip 1 and mips 0 give a view of 4 - 1 = 3 levels.
hal::TextureViewDescriptor ViewDesc(VD dimension = VD::Undefined, uint32_t base_mip = 0, uint32_t mips = 0,
                                    uint32_t base_layer = 0, uint32_t layers = 0,
                                    proxel::TextureAspect aspect = proxel::TextureAspect::Undefined,
                                    TextureFormat format = TextureFormat::Undefined) {
  hal::TextureViewDescriptor d;
  d.Dimension = dimension;
  d.BaseMipLevel = base_mip;
  d.MipLevelCount = mips;
  d.BaseArrayLayer = base_layer;
  d.ArrayLayerCount = layers;
  d.Aspect = aspect;
  d.Format = format;
  return d;
}

// Selects which member LayoutEntry fills in. PooledMemoryTest declares a nested struct of the same
// name, which hides this one inside that fixture.
enum class Kind { Uniform, Storage, Texture, Sampler };

// Builds an entry visible to all shader stages with one of its buffer, texture and sampler members
// set. The other two stay unset, which is how the backend can tell what the binding holds.
proxel::BindGroupLayoutEntry LayoutEntry(uint32_t binding, Kind kind) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = binding;
  e.Visibility = proxel::ShaderStage::All;
  switch (kind) {
    case Kind::Uniform: e.Buffer = proxel::BufferBindingLayout{.Type = proxel::BufferBindingType::Uniform}; break;
    case Kind::Storage: e.Buffer = proxel::BufferBindingLayout{.Type = proxel::BufferBindingType::Storage}; break;
    case Kind::Texture: e.Texture = proxel::TextureBindingLayout{}; break;
    case Kind::Sampler: e.Sampler = proxel::SamplerBindingLayout{}; break;
  }
  return e;
}

// Both arguments are taken by value and moved in, so callers that pass *layout or a named vector
// keep their own copy and can go on using it.
hal::BindGroupDescriptor GroupDesc(std::shared_ptr<hal::BindGroupLayout> layout,
                                   std::vector<proxel::BindGroupEntry> entries) {
  hal::BindGroupDescriptor d;
  d.Layout = std::move(layout);
  d.Entries = std::move(entries);
  return d;
}

// ---------------------------------------------------------------------------------------
// Pure conversions.

TEST(ConversionsTest, VendorNamesDeviceTypesAndLimits) {
  EXPECT_EQ(VendorIDToName(0x8086), "Intel");
  EXPECT_EQ(VendorIDToName(0x10DE), "NVIDIA");
  // An unknown vendor prints as hex padded to four digits, so 0x10 becomes 0x0010. Longer ids are
  // not cut: 0x10005 keeps its five digits.
  EXPECT_EQ(VendorIDToName(0x10), "0x0010");
  EXPECT_EQ(VendorIDToName(0x10005), "0x10005");
  // Vulkan defines device types 0 to 4. Type 4 is the CPU type a software driver reports, and 5
  // lies past the end, so it must land on Other instead of indexing beyond a table.
  EXPECT_EQ(DeviceTypeFromVk(0), proxel::DeviceType::Other);
  EXPECT_EQ(DeviceTypeFromVk(4), proxel::DeviceType::CPU);
  EXPECT_EQ(DeviceTypeFromVk(5), proxel::DeviceType::Other);

  // Driver limits paired with the limits expected after conversion. The first row exceeds the caps
  // in all four fields, so 4096, 32, 64 and 16 come out as 2048, 8, 32 and 1. The second row lies
  // within them and passes through unchanged, including 0 colour attachments.
  struct Case {
    uint32_t stride, sets, attributes, colors;
    uint32_t want_stride, want_sets, want_attributes, want_colors;
  };
  for (const Case& c : {Case{4096, 32, 64, 16, 2048, 8, 32, 1}, Case{1024, 4, 16, 0, 1024, 4, 16, 0}}) {
    vk::PhysicalDeviceProperties props{};
    props.Limits.MaxVertexInputBindingStride = c.stride;
    props.Limits.MaxBoundDescriptorSets = c.sets;
    props.Limits.MaxVertexInputAttributes = c.attributes;
    props.Limits.MaxColorAttachments = c.colors;
    // The driver value is 64 bits wide and the result 32. This one is 2^32 + 256, so narrowing
    // drops the high part and leaves 256, as checked below.
    props.Limits.MinUniformBufferOffsetAlignment = 0x1'0000'0100;
    const proxel::Limits l = LimitsFromProps(props);
    EXPECT_EQ(l.MaxVertexBufferArrayStride, c.want_stride);
    EXPECT_EQ(l.MaxBindGroups, c.want_sets);
    EXPECT_EQ(l.MaxVertexAttributes, c.want_attributes);
    EXPECT_EQ(l.MaxColorAttachments, c.want_colors);
    EXPECT_EQ(l.MinUniformBufferOffsetAlignment, 0x100u) << "low 32 bits";
    EXPECT_EQ(l.MaxBufferSize, proxel::DefaultLimits().MaxBufferSize) << "defaults kept";
  }
}

// A module is refused by the device feature its capabilities need when the device lacks
// it, rather than handed to the driver.
TEST(ConversionsTest, ShaderCapabilitiesNeedTheirDeviceFeatures) {
  // The sample interpolation in the shader makes the module declare the SampleRateShading
  // capability, which gives the check something to find in a module that is otherwise trivial.
  qelm::CompileOptions options;
  options.SPIRVVersion = qelm::spirv::Version1_3;
  auto bytes = qelm::CompileWithOptions(R"(
@fragment fn fs(@location(0) @interpolate(perspective, sample) v: f32) -> @location(0) vec4f {
  return vec4f(v);
})",
                                        options);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  // The compiler returns bytes while the check reads SPIR-V as 32-bit words. Copying with memcpy
  // avoids reading the byte buffer through a pointer of the wrong type or alignment.
  std::vector<uint32_t> words(bytes->size() / 4);
  std::memcpy(words.data(), bytes->data(), words.size() * 4);
  vk::PhysicalDeviceFeatures features{};
  // The result is the name of the device feature that is lacking, or nullopt when the module may
  // go to the driver. Flipping one flag between the two calls shows that this flag alone decides.
  EXPECT_EQ(MissingShaderFeature(words, features), "sampleRateShading");
  features.SampleRateShading = 1;
  EXPECT_EQ(MissingShaderFeature(words, features), std::nullopt);
  // A module cut short, or no module at all, reads nothing past its end.
  EXPECT_EQ(MissingShaderFeature(std::span(words).first(6), vk::PhysicalDeviceFeatures{}), std::nullopt);
  // An empty span lacks even a header. The six words used above are the five-word SPIR-V header
  // and the opening word of one instruction, so a parser that trusts an instruction's stated
  // length would run past the end there.
  EXPECT_EQ(MissingShaderFeature({}, vk::PhysicalDeviceFeatures{}), std::nullopt);
  // Half floats: the device never enables shaderFloat16, whatever else it has.
  auto half = qelm::CompileWithOptions("enable f16;\n@compute @workgroup_size(1) fn main() { var x = 1.5h; x += 1.0; }",
                                       options);
  ASSERT_TRUE(half.has_value()) << half.error().Message();
  std::vector<uint32_t> halfWords(half->size() / 4);
  std::memcpy(halfWords.data(), half->data(), halfWords.size() * 4);
  // Filling with ones makes each 32-bit flag 0x01010101, which is non-zero and so counts as
  // enabled. The refusal still has to come, because shaderFloat16 belongs to a separate Vulkan
  // feature structure and has no flag in this one.
  std::memset(&features, 1, sizeof features);
  EXPECT_EQ(MissingShaderFeature(halfWords, features), "shaderFloat16");
}

TEST(ConversionsTest, FormatsAspectsAndErrors) {
  EXPECT_EQ(TextureFormatToVk(TextureFormat::RGBA8UnormSrgb), vk::FormatR8g8b8a8Srgb);
  EXPECT_EQ(TextureFormatToVk(TextureFormat::BGRA8Unorm), vk::FormatB8g8r8a8Unorm);
  // Vulkan names packed formats from the most significant bits down, so the channel order in the
  // name is reversed while the layout in memory is the same.
  EXPECT_EQ(TextureFormatToVk(TextureFormat::RG11B10Ufloat), vk::FormatB10g11r11UfloatPack32);
  EXPECT_EQ(TextureFormatToVk(TextureFormat::ASTC12x12UnormSrgb), vk::FormatAstc12x12SrgbBlock);
  EXPECT_EQ(TextureFormatToVk(TextureFormat::RG16Snorm), vk::FormatR16g16Snorm);
  // Every format but Undefined, the 16-bit normalised ones included, as the other backends.
  int mapped = 0;
  // The loop visits 102 values and expects 101 hits, so one value may be unmapped, and the next
  // check ties that to Undefined. A format added past 101 needs both numbers raised.
  for (uint32_t f = 0; f <= 101; ++f) mapped += TextureFormatToVk(static_cast<TextureFormat>(f)).has_value();
  EXPECT_EQ(mapped, 101);
  EXPECT_FALSE(TextureFormatToVk(TextureFormat::Undefined).has_value());
  // Unlike textures, an unknown vertex format gives no error: it falls back to four 32-bit floats.
  EXPECT_EQ(VertexFormatToVk(static_cast<proxel::VertexFormat>(999)), vk::FormatR32g32b32a32Sfloat);

  using TA = proxel::TextureAspect;
  // All expands to the aspects the format has, so a depth-stencil format yields two bits and
  // Stencil8 one. DepthOnly narrows the mask, and Undefined on a colour format means colour.
  struct Case {
    TA aspect;
    TextureFormat format;
    vk::Flags want;
  };
  for (const Case& c : {Case{TA::DepthOnly, TextureFormat::Depth24PlusStencil8, vk::ImageAspectDepthBit},
                        Case{TA::All, TextureFormat::Depth24PlusStencil8,
                             vk::ImageAspectDepthBit | vk::ImageAspectStencilBit},
                        Case{TA::All, TextureFormat::Stencil8, vk::ImageAspectStencilBit},
                        Case{TA::Undefined, TextureFormat::RGBA8Unorm, vk::ImageAspectColorBit}}) {
    EXPECT_EQ(TextureAspectToVk(c.aspect, c.format), c.want);
  }
  // The same usage flag maps to different Vulkan bits by format: a depth format must get the
  // depth-stencil attachment bit and not the colour one, or image creation would be invalid.
  EXPECT_EQ(TextureUsageToVk(TextureUsage::RenderAttachment, TextureFormat::Depth24PlusStencil8),
            vk::ImageUsageDepthStencilAttachmentBit);
  // Query results reach a buffer through a transfer command, so QueryResolve needs the transfer
  // destination bit. MapWrite is the opposite: what the host wrote leaves the buffer by a copy, so
  // it is a source.
  EXPECT_EQ(BufferUsageToVk(BufferUsage::QueryResolve), vk::BufferUsageTransferDstBit);
  EXPECT_EQ(BufferUsageToVk(BufferUsage::MapWrite), vk::BufferUsageTransferSrcBit);
  EXPECT_EQ(BufferUsageToVk(BufferUsage::Uniform), vk::BufferUsageUniformBufferBit);
  EXPECT_EQ(base::MakeError<VkError>(-2, "vkCreateRenderPass").Message(),
            "vkCreateRenderPass failed: VK_ERROR_OUT_OF_DEVICE_MEMORY");
  EXPECT_EQ(base::MakeError<VkError>(-4, "vkCreateRenderPass").Message(), "vkCreateRenderPass failed: VK_ERROR_UNKNOWN");
}

// Collects every record the HAL logger receives.
class CaptureHandler : public base::Handler {
 public:
  // Accepting each level keeps the logger from dropping a record before Handle sees it, so a
  // missing record means the callback did not log.
  bool Enabled(base::LogLevel) const override { return true; }
  void Handle(const base::Record& r) override { records.push_back(r); }
  // Both derivation hooks return null, so this handler suits a logger that is used directly,
  // without added attributes or groups.
  std::shared_ptr<base::Handler> WithAttrs(const base::Attrs&) const override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string_view) const override { return nullptr; }
  // Holds records in arrival order and takes no lock, which is enough while the callback is
  // invoked from the test's own thread.
  std::vector<base::Record> records;
};

// Calls the callback directly three times, without a Vulkan instance: an overlong message, a null
// message with an id, and null callback data. The first two leave a record each and the third
// leaves none.
TEST(DebugCallbackTest, LogsCutMessagesAtTheirLevel) {
  auto capture = std::make_shared<CaptureHandler>();
  SetLogger(std::make_shared<base::Logger>(capture));
  // Longer than the 4096 characters the log keeps, so the check on the first record proves the cut
  // at that length.
  const std::string long_text(5000, 'x');
  vk::DebugUtilsMessengerCallbackDataEXT data{};
  data.PMessage = long_text.c_str();
  // A messenger that returns true tells Vulkan to abort the call that triggered it, so the
  // callback has to answer False whatever it was given.
  EXPECT_EQ(DebugCallback(vk::DebugUtilsMessageSeverityWarningBitExt, vk::DebugUtilsMessageTypePerformanceBitExt,
                          &data, nullptr),
            vk::False);
  // The same structure is reused with no text but with an id, which separates the two fallbacks: a
  // placeholder message, and an id attribute that appears when an id is present.
  data.PMessage = nullptr;
  data.PMessageIdName = "VUID-x";
  (void)DebugCallback(vk::DebugUtilsMessageSeverityErrorBitExt, vk::DebugUtilsMessageTypeValidationBitExt, &data,
                      nullptr);
  EXPECT_EQ(DebugCallback(vk::DebugUtilsMessageSeverityErrorBitExt, 0, nullptr, nullptr), vk::False);
  // Takes the capturing logger out before the assertions, since a failed ASSERT returns from the
  // test at once and would leave it installed for later tests.
  SetLogger(nullptr);

  ASSERT_EQ(capture->records.size(), 2u);
  const base::Record& first = capture->records[0];
  EXPECT_EQ(first.level, base::LogLevel::kWarn);
  EXPECT_EQ(first.message, "vulkan: " + std::string(4096, 'x'));
  ASSERT_EQ(first.attrs.size(), 1u) << "no id attribute without an id";
  EXPECT_EQ(first.attrs[0].key, "type");
  EXPECT_EQ(std::get<std::string>(first.attrs[0].value), "Performance");
  const base::Record& second = capture->records[1];
  EXPECT_EQ(second.level, base::LogLevel::kError);
  EXPECT_EQ(second.message, "vulkan: (no message)");
  // The order is part of the expectation: the message type comes first and the id second.
  ASSERT_EQ(second.attrs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(second.attrs[0].value), "Validation");
  EXPECT_EQ(std::get<std::string>(second.attrs[1].value), "VUID-x");
}

// ---------------------------------------------------------------------------------------
// Instance, adapters and devices on lavapipe.

class VulkanBackendTest : public testing::VulkanTest {};

// The test destroys the fixture's own instance at its end, so checks that need a live instance
// belong before that point.
TEST_F(VulkanBackendTest, InstanceAndAdapter) {
  EXPECT_TRUE(instance_->HasMessenger());
  const auto& ext = instance_->Extensions();
  ASSERT_GE(ext.size(), 2u);
  EXPECT_EQ(ext[0], "VK_KHR_surface");
  // A set but empty WAYLAND_DISPLAY counts as absent, and Xlib is then expected. The surface
  // extension for the window system must come right after VK_KHR_surface.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  EXPECT_EQ(ext[1], wayland != nullptr && *wayland ? "VK_KHR_wayland_surface" : "VK_KHR_xlib_surface");

  EXPECT_EQ(exposed_.Info.Driver, "Vulkan");
  EXPECT_EQ(exposed_.Info.Backend, proxel::Backend::Vulkan);
  EXPECT_TRUE(exposed_.Info.DriverInfo.starts_with("Vulkan 1.")) << exposed_.Info.DriverInfo;
  // Eight is the cap that the limits conversion applies, so this holds even where the driver
  // offers more descriptor sets.
  EXPECT_LE(exposed_.Capabilities.Limits.MaxBindGroups, 8u);
  EXPECT_EQ(exposed_.Capabilities.AlignmentsMask.BufferCopyPitch, 256u);

  // Depth32FloatStencil8 is reported exactly when the format can be an attachment.
  vk::FormatProperties fp;
  // The expectation is read from the driver instead of being fixed, so the test passes on drivers
  // with and without this format as long as the reported feature agrees.
  instance_->Commands().GetPhysicalDeviceFormatProperties(adapter_->PhysicalDevice(), vk::FormatD32SfloatS8Uint, &fp);
  const bool d32s8 = (fp.OptimalTilingFeatures & vk::FormatFeatureDepthStencilAttachmentBit) != 0;
  EXPECT_EQ((exposed_.Features.Bits & static_cast<uint64_t>(proxel::Feature::Depth32FloatStencil8)) != 0, d32s8);

  instance_->Destroy();
  instance_->Destroy();  // a second call does nothing
  // A destroyed instance reads as handle 0, and listing its adapters returns an empty list instead
  // of calling into the driver with a dead handle.
  EXPECT_EQ(instance_->Handle(), 0u);
  EXPECT_TRUE(instance_->EnumerateAdapters(nullptr).empty());
}

TEST_F(VulkanBackendTest, SurfaceWithoutWindowSystemExtensionIsAClearError) {
  vk::Commands& cmds = instance_->MutableCommandsForTesting();
  // With both creation entries null there is nothing for CreateSurface to call, so the made-up
  // window handles 1 and 2 do not reach a driver.
  cmds.vkCreateXlibSurfaceKHR = nullptr;
  cmds.vkCreateWaylandSurfaceKHR = nullptr;
  auto s = instance_->CreateSurface(1, 2);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "vulkan: no surface creation extension available (need VK_KHR_xlib_surface or VK_KHR_wayland_surface)");
}

// Goes to the driver entry directly because the backend's own CreateBuffer refuses size 0 before
// Vulkan sees it, and then the validation layer would have nothing to report.
TEST_F(VulkanBackendTest, DeliberateMisuseReachesTheSink) {
  hal::OpenDevice open = OpenDevice();
  auto device = AsDevice(open);
  ASSERT_NE(device, nullptr);
  vk::BufferCreateInfo info;  // size 0 is invalid usage
  info.Usage = vk::BufferUsageTransferSrcBit;
  vk::Buffer buffer = 0;
  (void)device->Commands().CreateBuffer(device->Handle(), &info, nullptr, &buffer);
  // The driver may hand out a buffer despite the invalid size. It is destroyed here so that it
  // does not show up as a second validation error when the device goes.
  if (buffer != 0) device->Commands().DestroyBuffer(device->Handle(), buffer, nullptr);
  EXPECT_TRUE(ExpectValidationMessage("VkBufferCreateInfo-size")) << "the sink saw no validation error";
  device->Destroy();
}

TEST_F(VulkanBackendTest, DeviceOpensWithTimelineTracking) {
  hal::OpenDevice open = OpenDevice();
  auto device = AsDevice(open);
  ASSERT_NE(device, nullptr);
  ASSERT_NE(open.Queue, nullptr);
  EXPECT_TRUE(device->Tracker()->IsTimeline());
  EXPECT_NE(device->Allocator(), nullptr);
  EXPECT_EQ(device->Tracker()->LastSignaled(), 0u);
  // The latest value is 0 and counts as reached, so even a wait with no time allowed succeeds.
  EXPECT_TRUE(device->Tracker()->WaitForLatest(0ns).has_value()) << "nothing submitted: returns at once";
  EXPECT_TRUE(device->WaitIdle().has_value());
  device->Destroy();
  // A second Destroy must do nothing. Afterwards the handle reads 0 and creation calls answer with
  // an error.
  device->Destroy();
  EXPECT_EQ(device->Handle(), 0u);
  auto after = device->CreateBuffer(nullptr);
  EXPECT_FALSE(after.has_value());
}

// lavapipe offers demote-to-helper invocations, so a device enables them and WGSL's
// discard demotes; a device opened while tests turn that off goes without, compiles the
// portable form, and refuses SPIR-V that demotes by the feature's name rather than
// handing it to the driver.
TEST_F(VulkanBackendTest, DemoteToHelperEnabledWhereOffered) {
  // The derivative follows the discard on purpose. It needs neighbouring pixels to go on running
  // after they were discarded, which is what demoting to a helper invocation provides and ending
  // the invocation does not.
  constexpr std::string_view kDiscard = R"(
@fragment fn fs(@location(0) v: f32) -> @location(0) vec4f {
  if v < 0.5 { discard; }
  return vec4f(dpdx(v));
})";
  qelm::CompileOptions options;
  // Forces the demoting form into the SPIR-V whatever the device supports, so the same module can
  // be offered to a device with the feature and to one without.
  options.DemoteToHelper = true;
  auto bytes = qelm::CompileWithOptions(kDiscard, options);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  ShaderModuleDescriptor demoting{"demoting", {}};
  demoting.Source.SPIRV.resize(bytes->size() / 4);
  std::memcpy(demoting.Source.SPIRV.data(), bytes->data(), demoting.Source.SPIRV.size() * 4);
  // Carries the shader as text and no SPIR-V, which leaves the choice of the discard form to the
  // device that compiles it.
  const ShaderModuleDescriptor wgsl{"wgsl", {std::string(kDiscard), {}}};

  auto native = AsDevice(OpenDevice());
  ASSERT_NE(native, nullptr);
  EXPECT_TRUE(native->DemoteToHelper());
  // Both routes must work where the feature is enabled: ready-made SPIR-V that demotes, and text
  // compiled by the device.
  for (const ShaderModuleDescriptor* d : std::initializer_list<const ShaderModuleDescriptor*>{&demoting, &wgsl}) {
    auto module = native->CreateShaderModule(d);
    ASSERT_TRUE(module.has_value()) << d->Label << ": " << module.error().Message();
    native->DestroyShaderModule(*module);
  }
  native->Destroy();

  // The switch is read while a device is opened. It goes back on right after the open and before
  // the assertion, so an early return cannot affect later tests, and the device keeps the choice
  // made at its opening.
  hal::SetNativeDemoteForTesting(false);
  auto portable = AsDevice(OpenDevice());
  hal::SetNativeDemoteForTesting(true);
  ASSERT_NE(portable, nullptr);
  EXPECT_FALSE(portable->DemoteToHelper());
  auto refused = portable->CreateShaderModule(&demoting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("shaderDemoteToHelperInvocation"));
  // The same shader text that was accepted before still compiles here, because the device now
  // generates the form that needs no extra feature.
  auto module = portable->CreateShaderModule(&wgsl);
  ASSERT_TRUE(module.has_value()) << module.error().Message();
  portable->DestroyShaderModule(*module);
  portable->Destroy();
}

// Two devices opened from one adapter stand in for a caller that mixes objects up. Null
// descriptors must give error values, and destroying a null or foreign object must have no effect.
TEST_F(VulkanBackendTest, NilDescriptorsAndForeignObjects) {
  hal::OpenDevice a = OpenDevice();
  hal::OpenDevice b = OpenDevice();
  auto da = AsDevice(a);
  auto db = AsDevice(b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->CreateBuffer(nullptr).error().Message(),
            "BUG: buffer descriptor is nil in Vulkan.CreateBuffer — core validation gap");
  EXPECT_TRUE(da->CreateTexture(nullptr).error().Message().starts_with("BUG: texture descriptor is nil"));
  EXPECT_TRUE(da->CreateSampler(nullptr).error().Message().starts_with("BUG: sampler descriptor is nil"));
  EXPECT_TRUE(da->CreateBindGroup(nullptr).error().Message().starts_with("BUG: bind group descriptor is nil"));
  EXPECT_FALSE(da->CreateTextureView(nullptr, nullptr).has_value());

  hal::BufferDescriptor bd = BufferDesc(64, BufferUsage::Uniform);
  auto buffer = db->CreateBuffer(&bd);
  ASSERT_TRUE(buffer.has_value());
  da->DestroyBuffer(*buffer);  // another device's buffer: ignored
  da->DestroyBuffer(nullptr);
  // A non-zero handle shows that the first device left the second one's buffer alone. Its owner
  // destroys it below.
  EXPECT_NE((*buffer)->NativeHandle(), 0u);
  auto fence = db->CreateFence();
  ASSERT_TRUE(fence.has_value());
  // Ownership is checked before waiting, so a foreign fence gives an error and not the plain false
  // that would mean "not reached yet".
  EXPECT_EQ(da->Wait(*fence, 1, 0ns).error().Message(), "vulkan: invalid fence");
  EXPECT_EQ(da->Wait(nullptr, 1, 0ns).error().Message(), "vulkan: invalid fence");
  db->DestroyFence(*fence);
  db->DestroyBuffer(*buffer);
  da->Destroy();
  db->Destroy();
}

// A device whose only graphics family is 1: the surface hint must ask about family 1,
// the family the device is opened on, not family 0.
struct SurfaceFakes {
  // Records the queue families asked about, in order. It is static because Vulkan entry points are
  // plain functions with no place for per-test state, so a test has to clear it before use.
  static inline std::vector<uint32_t> asked;
  // Follows Vulkan's two-step query: a null array asks for the count, and a second call fills the
  // array. Two entries are written without looking at the incoming count, so the caller must have
  // asked for the count first.
  static void Families(vk::PhysicalDevice, uint32_t* count, vk::QueueFamilyProperties* props) {
    if (props == nullptr) {
      *count = 2;
      return;
    }
    // Family 0 can only transfer and family 1 has graphics and compute, so code that assumes
    // family 0 is the graphics family gives a different answer from code that searches.
    props[0] = {};
    props[0].QueueFlags = vk::QueueTransferBit;
    props[0].QueueCount = 1;
    props[1] = {};
    props[1].QueueFlags = vk::QueueGraphicsBit | vk::QueueComputeBit;
    props[1].QueueCount = 1;
    *count = 2;
  }
  // Returns a handle that no driver knows, so the support query and the destruction have to be
  // faked along with it.
  static vk::Result CreateXlib(vk::Instance, const vk::XlibSurfaceCreateInfoKHR*, const vk::AllocationCallbacks*,
                               vk::SurfaceKHR* surface) {
    *surface = 0x1234;
    return vk::Success;
  }
  // Notes the family before answering, and grants presentation to family 1 alone.
  static vk::Result Support(vk::PhysicalDevice, uint32_t family, vk::SurfaceKHR, vk::Bool32* supported) {
    asked.push_back(family);
    *supported = family == 1 ? vk::True : vk::False;
    return vk::Success;
  }
  static void DestroySurface(vk::Instance, vk::SurfaceKHR, const vk::AllocationCallbacks*) {}
};

TEST_F(VulkanBackendTest, SurfaceHintAsksTheFamilyTheDeviceUses) {
  vk::Commands& cmds = instance_->MutableCommandsForTesting();
  // A copy of the whole table, so that one assignment at the end undoes the five changes below.
  const vk::Commands real = cmds;
  cmds.vkGetPhysicalDeviceQueueFamilyProperties = reinterpret_cast<vk::VoidFunction>(&SurfaceFakes::Families);
  cmds.vkCreateXlibSurfaceKHR = reinterpret_cast<vk::VoidFunction>(&SurfaceFakes::CreateXlib);
  // Leaves Xlib as the one way to create a surface, so the fake is used whatever window system the
  // machine runs.
  cmds.vkCreateWaylandSurfaceKHR = nullptr;
  cmds.vkGetPhysicalDeviceSurfaceSupportKHR = reinterpret_cast<vk::VoidFunction>(&SurfaceFakes::Support);
  cmds.vkDestroySurfaceKHR = reinterpret_cast<vk::VoidFunction>(&SurfaceFakes::DestroySurface);
  SurfaceFakes::asked.clear();
  {
    // The surface and the adapters live in an inner block, so they are released while the fakes
    // are still installed. The invented surface handle must not reach the real destroy function.
    auto surface = instance_->CreateSurface(1, 2);
    ASSERT_TRUE(surface.has_value()) << surface.error().Message();
    EXPECT_EQ(std::dynamic_pointer_cast<Surface>(*surface)->Kind(), "xlib");
    auto adapters = instance_->EnumerateAdapters(*surface);
    EXPECT_FALSE(adapters.empty());
    ASSERT_FALSE(SurfaceFakes::asked.empty());
    // The first question decides: asking about family 0 first would mean that the hint was judged
    // for a family the device does not use.
    EXPECT_EQ(SurfaceFakes::asked[0], 1u);
    (*surface)->Destroy();
  }
  cmds = real;
}

// Child processes get validation from the loader's variables and a settings file. The
// child here is this program again, asked through its environment to misuse Vulkan once.
TEST(ChildProcessTest, DeliberateMisuseWhenAsked) {
  // In an ordinary run the variable is absent and the test passes without doing anything. The
  // parent test sets it, together with a filter that selects this test by name.
  if (std::getenv("STROVA_VK_CHILD_MISUSE") == nullptr) return;  // only as the child below
  // Opens the instance, adapter and device through the public backend entry and not the fixture,
  // so what the parent reads afterwards comes from the validation set up by the child's
  // environment.
  auto instance = GetBackend(proxel::Backend::Vulkan)->CreateInstance(nullptr);
  ASSERT_TRUE(instance.has_value());
  auto adapters = (*instance)->EnumerateAdapters(nullptr);
  ASSERT_FALSE(adapters.empty());
  auto open = adapters[0].Adapter->Open({}, proxel::DefaultLimits());
  ASSERT_TRUE(open.has_value());
  auto device = std::dynamic_pointer_cast<Device>(open->Device);
  vk::BufferCreateInfo info;  // size 0 is invalid usage
  info.Usage = vk::BufferUsageTransferSrcBit;
  vk::Buffer buffer = 0;
  (void)device->Commands().CreateBuffer(device->Handle(), &info, nullptr, &buffer);
  // Removes the invalid buffer if the driver made one, so the size error stays the first and
  // intended entry in the log.
  if (buffer != 0) device->Commands().DestroyBuffer(device->Handle(), buffer, nullptr);
  device->Destroy();
  // Physical devices belong to the instance, so the adapters are dropped before it is destroyed.
  adapters.clear();
  (*instance)->Destroy();
}

// Runs this same binary as a child with validation configured through its environment, then reads
// the log the child left behind. The child itself succeeds: the misuse has to show up in the log,
// not in the exit code.
TEST_F(VulkanBackendTest, ChildProcessValidationReachesTheTestsLog) {
  // Declared before the validation object and so destroyed after it, which keeps the directory in
  // place for as long as its settings and log file may be used.
  base::testing::TempDir dir;
  base::testing::ChildValidation validation(dir.Path());
  std::vector<std::string> env = validation.Environment();
  env.push_back("STROVA_VK_CHILD_MISUSE=1");
  // The driver and the layer unload in the child, with its last instance: what they keep
  // for good can no longer be told apart there, so the child checks no leaks.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0");
  // Resolves the path of the running executable through Linux's proc file system, so the test does
  // not depend on the working directory or on how it was started.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = base::testing::RunProcess({self, "--gtest_filter=ChildProcessTest.DeliberateMisuseWhenAsked"}, {},
                                     std::chrono::seconds(120), env);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0) << r->Stdout << r->Stderr;
  // Collected after the child has exited, when its log is complete. An empty list means the
  // environment did not take effect in the child.
  const std::vector<std::string> failures = validation.Failures();
  ASSERT_FALSE(failures.empty()) << "nothing logged to " << validation.LogPath();
  EXPECT_NE(failures[0].find("VkBufferCreateInfo-size"), std::string::npos) << failures[0];
}

// ---------------------------------------------------------------------------------------
// Buffers, textures, views and samplers.

class ResourceTest : public testing::VulkanTest {
 protected:
  // A failed or skipped base SetUp returns normally to this one, so it has to be checked here.
  // Opening a device without a usable instance would hide the real cause behind a second failure.
  void SetUp() override {
    VulkanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    open_ = OpenDevice();
    device_ = AsDevice(open_);
    ASSERT_NE(device_, nullptr);
  }
  // The device may be null when SetUp stopped early. Otherwise both counters must be zero before
  // the device goes, because Destroy would clean up leftovers and hide a leak. Tests in this
  // fixture must therefore destroy what they create.
  void TearDown() override {
    if (device_ != nullptr) {
      EXPECT_EQ(device_->PendingDestructionCount(), 0u);
      if (device_->Allocator() != nullptr) {
        EXPECT_EQ(device_->Allocator()->Stats().AllocationCount, 0u);
      }
      device_->Destroy();
    }
    // Both references to the device are released before the base class takes down what the device
    // was opened from.
    device_.reset();
    open_ = {};
    VulkanTest::TearDown();
  }
  // A failure is recorded with EXPECT and null is returned, since a helper with a return value
  // cannot use ASSERT. Callers check for null before using the result. The error text is read only
  // when the expectation fails, so it is not touched on success.
  std::shared_ptr<Buffer> MakeBuffer(uint64_t size, BufferUsage usage) {
    hal::BufferDescriptor d = BufferDesc(size, usage);
    auto b = device_->CreateBuffer(&d);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    return b ? std::dynamic_pointer_cast<Buffer>(*b) : nullptr;
  }
  // Takes the descriptor by value because CreateTexture wants a pointer, which lets callers pass a
  // temporary. Failures are handled as in MakeBuffer.
  std::shared_ptr<Texture> MakeTexture(hal::TextureDescriptor d) {
    auto t = device_->CreateTexture(&d);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? std::dynamic_pointer_cast<Texture>(*t) : nullptr;
  }

  // Holds the device and queue through their backend-neutral interfaces, while device_ is the same
  // device under its Vulkan type.
  hal::OpenDevice open_;
  std::shared_ptr<Device> device_;
};

TEST_F(ResourceTest, BufferMemoryFollowsUsage) {
  // required_flags lists the memory properties that must be present, and 0 demands nothing. Local
  // buffers are judged by the absence of a mapping instead, because one memory type may be both
  // device-local and host-visible.
  struct Case {
    BufferUsage usage;
    bool mapped;
    uint32_t required_flags;
  };
  const Case cases[] = {
      {BufferUsage::Uniform | BufferUsage::CopyDst, true, vk::MemoryPropertyHostVisibleBit},
      {BufferUsage::MapRead | BufferUsage::CopyDst, true, vk::MemoryPropertyHostVisibleBit},
      {BufferUsage::Vertex | BufferUsage::Index, false, 0},
      {BufferUsage::QueryResolve, false, 0},
  };
  vk::PhysicalDeviceMemoryProperties mem;
  instance_->Commands().GetPhysicalDeviceMemoryProperties(device_->PhysicalDevice(), &mem);
  for (const Case& c : cases) {
    auto b = MakeBuffer(256, c.usage);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Mapped() != nullptr, c.mapped) << static_cast<uint64_t>(c.usage);
    // Looks up the memory type the allocator really chose and reads its properties from the
    // driver, rather than trusting the buffer's own account.
    const uint32_t flags = mem.MemoryTypes[b->Memory().memoryTypeIndex].PropertyFlags;
    EXPECT_EQ(flags & c.required_flags, c.required_flags);
    if (c.mapped) std::memset(b->Mapped(), 0xAB, 256);  // the mapping is writable
    device_->DestroyBuffer(b);
    b->Destroy();  // a second destruction through the record does nothing
  }
}

TEST_F(ResourceTest, HostBuffersShareOneMappingAndDedicatedMappingsGoAway) {
  auto a = MakeBuffer(1024, BufferUsage::CopyDst);
  auto b = MakeBuffer(1024, BufferUsage::CopyDst);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Memory().Memory, b->Memory().Memory);
  // One block is mapped once, so each buffer's pointer is the block's base plus its offset. The
  // distance between two pointers must then equal the distance between the offsets.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->Mapped()) - reinterpret_cast<uintptr_t>(a->Mapped()),
            b->Memory().Offset - a->Memory().Offset);
  EXPECT_EQ(device_->MappedMemoryCount(), 1u);

  // A dedicated host buffer adds a mapping that must leave with its memory.
  auto big = MakeBuffer(40ull << 20, BufferUsage::CopyDst);
  ASSERT_NE(big, nullptr);
  // At 40 MiB the buffer gets memory of its own instead of a piece of a shared block. The mapping
  // count goes from 1 to 2 and back to 1 when the buffer is destroyed.
  EXPECT_TRUE(big->Memory().dedicated);
  EXPECT_EQ(device_->MappedMemoryCount(), 2u);
  device_->DestroyBuffer(big);
  EXPECT_EQ(device_->MappedMemoryCount(), 1u);
  device_->DestroyBuffer(a);
  device_->DestroyBuffer(b);

  // A default descriptor has size 0. The temporary that owns it lives until the end of the whole
  // expression, so the raw pointer stays valid during the call.
  EXPECT_EQ(device_->CreateBuffer(std::make_unique<hal::BufferDescriptor>().get()).error().Message(),
            "vulkan: buffer size must be non-zero");
  // No device can hold 2^62 bytes. The check looks for the word "failed" alone, because the step
  // that refuses such a size can differ between drivers.
  hal::BufferDescriptor huge = BufferDesc(uint64_t{1} << 62, BufferUsage::CopyDst);
  auto refused = device_->CreateBuffer(&huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("failed"), std::string::npos) << refused.error().Message();
}

TEST_F(ResourceTest, TexturesAndViews) {
  auto flat = MakeTexture(TextureDesc(16, 16, 0, TD::k2D, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding, 4));
  auto layered = MakeTexture(TextureDesc(16, 16, 12, TD::k2D, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding));
  auto volume = MakeTexture(TextureDesc(8, 8, 6, TD::k3D, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding));
  auto depth = MakeTexture(TextureDesc(16, 16, 1, TD::k2D, TextureFormat::Depth24PlusStencil8, TextureUsage::RenderAttachment | TextureUsage::TextureBinding));
  ASSERT_TRUE(flat && layered && volume && depth);
  // The texture was requested with 0 layers, which is read as 1, so later range arithmetic does
  // not have to deal with an empty extent.
  EXPECT_EQ(flat->Size().Depth, 1u);
  EXPECT_EQ(flat->ArrayLayers(), 1u);
  EXPECT_EQ(volume->ArrayLayers(), 1u);
  EXPECT_EQ(volume->Size().Depth, 6u);

  // One view request and what it must resolve to. The name goes into failure messages, since the
  // rows share the same checks.
  struct Case {
    const char* name;
    std::shared_ptr<Texture> texture;
    hal::TextureViewDescriptor desc;
    vk::ImageViewType type;
    uint32_t levels, layers;
    vk::Flags aspect;
  };
  const vk::Flags color = vk::ImageAspectColorBit;
  // The rows trace how zero counts are filled in. A view from mip 1 of 4 has 3 levels, a cube over
  // 12 layers takes 6, and a cube array takes all 12. With no dimension given, several layers make
  // an array view, while an explicit count of one layer makes a plain 2D view.
  const Case cases[] = {
      {"whole 2D", flat, ViewDesc(), vk::ImageViewType2d, 4, 1, color},
      {"from mip 1", flat, ViewDesc(VD::Undefined, 1), vk::ImageViewType2d, 3, 1, color},
      {"undefined over layers is an array", layered, ViewDesc(), vk::ImageViewType2dArray, 1, 12, color},
      {"one layer of many", layered, ViewDesc(VD::Undefined, 0, 0, 3, 1), vk::ImageViewType2d, 1, 1, color},
      {"cube takes six", layered, ViewDesc(VD::Cube), vk::ImageViewTypeCube, 1, 6, color},
      {"cube array takes all", layered, ViewDesc(VD::CubeArray), vk::ImageViewTypeCubeArray, 1, 12, color},
      {"3D", volume, ViewDesc(), vk::ImageViewType3d, 1, 1, color},
      {"depth only", depth, ViewDesc(VD::Undefined, 0, 0, 0, 0, proxel::TextureAspect::DepthOnly),
       vk::ImageViewType2d, 1, 1, vk::ImageAspectDepthBit},
  };
  for (const Case& c : cases) {
    auto v = device_->CreateTextureView(c.texture, &c.desc);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
    auto view = std::dynamic_pointer_cast<TextureView>(*v);
    EXPECT_EQ(view->ViewType(), c.type) << c.name;
    EXPECT_EQ(view->Range().LevelCount, c.levels) << c.name;
    EXPECT_EQ(view->Range().LayerCount, c.layers) << c.name;
    EXPECT_EQ(view->Range().AspectMask, c.aspect) << c.name;
    device_->DestroyTextureView(view);
  }
  // Ranges outside the texture and unmapped formats are refused before the driver.
  hal::TextureViewDescriptor bad = ViewDesc(VD::Undefined, 2, 3);
  // Starting at level 2 with 3 levels would need 5, and the texture has 4.
  EXPECT_EQ(device_->CreateTextureView(flat, &bad).error().Message(), "vulkan: view range outside its texture");
  // Lies outside the values 0 to 101 that the conversion test walks through, so no mapping exists
  // for it.
  const auto unknown = static_cast<TextureFormat>(200);
  const std::string unsupported = fmt::format("vulkan: unsupported texture format {}", unknown);
  hal::TextureViewDescriptor other = ViewDesc(VD::Undefined, 0, 0, 0, 0, proxel::TextureAspect::Undefined, unknown);
  EXPECT_EQ(device_->CreateTextureView(flat, &other).error().Message(), unsupported);
  hal::TextureDescriptor td = TextureDesc(4, 4, 1, TD::Undefined, unknown, TextureUsage::CopyDst);
  EXPECT_EQ(device_->CreateTexture(&td).error().Message(), unsupported);
  // The sample count is kept beside the descriptor because TextureDesc does not set it. The loop
  // below copies the descriptor and fills it in.
  struct BadTexture {
    hal::TextureDescriptor desc;
    uint32_t samples;
    const char* want;
  };
  const auto rgba = [](uint32_t w, uint32_t h, uint32_t layers, TD dim, uint32_t mips = 0) {
    return TextureDesc(w, h, layers, dim, TextureFormat::RGBA8Unorm, TextureUsage::CopyDst, mips);
  };
  // A 1D texture must have height 1, so height 4 breaks a limit. A 4x4 texture has the levels 4, 2
  // and 1, so asking for 4 is one too many. Vulkan's sample counts are powers of two, which rules
  // out 3.
  const BadTexture bad_textures[] = {
      {rgba(0, 4, 1, TD::k2D), 1, "must be non-zero"},
      {rgba(1u << 30, 4, 1, TD::k2D), 1, "exceeds the device's limits"},
      {rgba(4, 4, 1u << 30, TD::k2D), 1, "exceeds the device's limits"},
      {rgba(4, 4, 1, TD::k1D), 1, "exceeds the device's limits"},
      {rgba(4, 4, 1, TD::k2D, 4), 1, "mip levels exceed"},
      {rgba(4, 4, 1, TD::k2D), 3, "invalid sample count 3"},
  };
  for (const BadTexture& b : bad_textures) {
    hal::TextureDescriptor d = b.desc;
    d.SampleCount = b.samples;
    auto t = device_->CreateTexture(&d);
    ASSERT_FALSE(t.has_value()) << b.want;
    EXPECT_NE(t.error().Message().find(b.want), std::string::npos) << t.error().Message();
  }

  for (auto& t : {flat, layered, volume, depth}) device_->DestroyTexture(t);
  // The shared pointer still keeps the object alive, but its image is gone, so the view has to be
  // refused on the texture's state and not on a null pointer.
  EXPECT_FALSE(device_->CreateTextureView(flat, nullptr).has_value()) << "view of a destroyed texture";
}

TEST_F(ResourceTest, Samplers) {
  // Inputs on the left, expected Vulkan state on the right. A maximum LOD of 0 becomes 1000, which
  // Vulkan uses for "no clamp", while 4 is kept. An anisotropy of 0 or 1 leaves the feature off
  // and 4 turns it on. Comparison is enabled once a function is given.
  struct Case {
    float lod_max;
    uint16_t anisotropy_in;
    proxel::CompareFunction compare_in;
    float max_lod;
    vk::Bool32 anisotropy;
    vk::Bool32 compare;
  };
  const Case cases[] = {
      {0, 0, proxel::CompareFunction::Undefined, 1000.0f, vk::False, vk::False},
      {4, 1, proxel::CompareFunction::Undefined, 4.0f, vk::False, vk::False},
      {0, 4, proxel::CompareFunction::Never, 1000.0f, vk::True, vk::True},
  };
  for (const Case& c : cases) {
    hal::SamplerDescriptor desc;
    // Anisotropic sampling is meant for linear filters, so all three are linear and the rows
    // differ only in the fields under test.
    desc.MagFilter = desc.MinFilter = desc.MipmapFilter = proxel::FilterMode::Linear;
    desc.LodMaxClamp = c.lod_max;
    desc.Anisotropy = c.anisotropy_in;
    desc.Compare = c.compare_in;
    auto s = device_->CreateSampler(&desc);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto sampler = std::dynamic_pointer_cast<Sampler>(*s);
    EXPECT_EQ(sampler->Info().MaxLod, c.max_lod);
    EXPECT_EQ(sampler->Info().AnisotropyEnable, c.anisotropy);
    EXPECT_EQ(sampler->Info().CompareEnable, c.compare);
    // Holds for each row: Never is what the last row asks for, and also what the other two report
    // while comparison is disabled.
    EXPECT_EQ(sampler->Info().CompareOp, vk::CompareOpNever);
    device_->DestroySampler(sampler);
  }
}

// A driver without attachable 24-bit depth: the depth formats fall back to their 32-bit
// float forms instead of failing, and Depth32FloatStencil8 is reported only where usable.
void NoDepthFormats(vk::PhysicalDevice, vk::Format format, vk::FormatProperties* props) {
  *props = {};
  // The two 24-bit formats and the combined 32-bit float format report no features at all. Other
  // formats, plain D32Sfloat among them, report attachment and sampling support and so remain
  // available to fall back on.
  if (format != vk::FormatD24UnormS8Uint && format != vk::FormatX8D24UnormPack32 &&
      format != vk::FormatD32SfloatS8Uint) {
    props->OptimalTilingFeatures = vk::FormatFeatureDepthStencilAttachmentBit | vk::FormatFeatureSampledImageBit;
  }
}

TEST_F(VulkanBackendTest, DepthFormatsFallBackWithoutD24) {
  vk::Commands& cmds = instance_->MutableCommandsForTesting();
  // This one entry is saved and put back. The fake has to be in place before the adapters are
  // listed and the device is opened, as both ask about the formats.
  const vk::VoidFunction real = cmds.vkGetPhysicalDeviceFormatProperties;
  cmds.vkGetPhysicalDeviceFormatProperties = reinterpret_cast<vk::VoidFunction>(&NoDepthFormats);
  auto adapters = instance_->EnumerateAdapters(nullptr);
  ASSERT_FALSE(adapters.empty());
  EXPECT_EQ(adapters[0].Features.Bits & static_cast<uint64_t>(proxel::Feature::Depth32FloatStencil8), 0u);
  hal::OpenDevice open = OpenDevice();
  // Restored as soon as the device is open. The expectations below still see the fallback, which
  // shows that the device settled its depth formats while opening and does not ask again.
  cmds.vkGetPhysicalDeviceFormatProperties = real;
  auto device = AsDevice(open);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->FormatToVk(TextureFormat::Depth24PlusStencil8), vk::FormatD32SfloatS8Uint);
  EXPECT_EQ(device->FormatToVk(TextureFormat::Depth24Plus), vk::FormatD32Sfloat);
  // Creating a real texture proves that the substituted format is used for the image itself and
  // not merely returned by the lookup. The real driver is back in place by now.
  hal::TextureDescriptor d = TextureDesc(8, 8, 1, TD::k2D, TextureFormat::Depth24PlusStencil8, TextureUsage::RenderAttachment);
  auto t = device->CreateTexture(&d);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<Texture>(*t)->VkFormat(), vk::FormatD32SfloatS8Uint);
  device->DestroyTexture(*t);
  device->Destroy();
}

// ---------------------------------------------------------------------------------------
// Layouts, descriptor pools and bind groups.

// Objects of another backend are told apart by their type tag: destroys ignore them and
// creations refuse them. A destroyed object of this device is refused alike, and a second
// destroy of it does nothing.
TEST_F(ResourceTest, TypeTagsRefuseForeignAndDestroyedObjects) {
  // These types satisfy the neutral interfaces and nothing more. Their handle of 1 is non-zero on
  // purpose, so that a check for a null handle would let them through and the type tag has to
  // refuse them.
  struct ForeignBuffer final : hal::Buffer {
    void Destroy() override {}
    uintptr_t NativeHandle() const override { return 1; }
  };
  struct ForeignTexture final : hal::Texture {
    void Destroy() override {}
    uintptr_t NativeHandle() const override { return 1; }
  };
  struct ForeignLayout final : hal::BindGroupLayout {
    void Destroy() override {}
  };
  struct ForeignGroup final : hal::BindGroup {
    void Destroy() override {}
  };
  // The destroy calls return nothing, so the proof is that the test carries on: treating such an
  // object as a Vulkan one would read members it does not have.
  device_->DestroyBuffer(std::make_shared<ForeignBuffer>());
  device_->DestroyTexture(std::make_shared<ForeignTexture>());
  device_->DestroyBindGroupLayout(std::make_shared<ForeignLayout>());
  device_->DestroyBindGroup(std::make_shared<ForeignGroup>());
  EXPECT_EQ(device_->CreateTextureView(std::make_shared<ForeignTexture>(), nullptr).error().Message(),
            "vulkan: invalid texture type (not a Vulkan texture)");
  hal::BindGroupDescriptor gd;
  gd.Layout = std::make_shared<ForeignLayout>();
  EXPECT_EQ(device_->CreateBindGroup(&gd).error().Message(), "vulkan: invalid bind group layout");

  hal::BindGroupLayoutDescriptor ld;
  ld.Entries.push_back(LayoutEntry(0, Kind::Uniform));
  auto layout = device_->CreateBindGroupLayout(&ld);
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  // The layout's handle is destroyed while the descriptor below still points to the object, so the
  // creation must notice the destroyed state itself.
  device_->DestroyBindGroupLayout(*layout);
  gd.Layout = *layout;
  EXPECT_EQ(device_->CreateBindGroup(&gd).error().Message(), "vulkan: invalid bind group layout");
  auto texture = MakeTexture(TextureDesc(4, 4, 1, TD::k2D, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding));
  device_->DestroyTexture(texture);
  EXPECT_EQ(device_->CreateTextureView(texture, nullptr).error().Message(),
            "vulkan: texture is destroyed or belongs to another device");
  auto buffer = MakeBuffer(256, BufferUsage::Uniform);
  // Taken while the buffer lives. After two destroys the count must be one lower, not two, since a
  // double free would hand the same memory to two later owners.
  const uint64_t live = device_->Allocator()->Stats().AllocationCount;
  device_->DestroyBuffer(buffer);
  device_->DestroyBuffer(buffer);
  EXPECT_EQ(device_->Allocator()->Stats().AllocationCount, live - 1) << "freed once";
}

TEST_F(ResourceTest, DescriptorPoolsGrowAndBindGroupsCheckTheirEntries) {
  hal::BindGroupLayoutDescriptor ld;
  ld.Entries.push_back(LayoutEntry(0, Kind::Uniform));
  ld.Entries.push_back(LayoutEntry(1, Kind::Texture));
  ld.Entries.push_back(LayoutEntry(2, Kind::Sampler));
  auto layout = device_->CreateBindGroupLayout(&ld);
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  auto bgl = std::dynamic_pointer_cast<BindGroupLayout>(*layout);
  EXPECT_EQ(bgl->Counts().UniformBuffers, 1u);
  EXPECT_EQ(bgl->Counts().SampledImages, 1u);
  EXPECT_EQ(bgl->Counts().Samplers, 1u);

  hal::PipelineLayoutDescriptor pd;
  pd.BindGroupLayouts = {*layout};
  // A range shared by two stages that starts at a non-zero position, so the conversion cannot pass
  // by assuming that ranges begin at 0.
  pd.PushConstantRanges = {{proxel::ShaderStage::VertexFragment, {16, 48}}};
  auto pipeline_layout = device_->CreatePipelineLayout(&pd);
  ASSERT_TRUE(pipeline_layout.has_value()) << pipeline_layout.error().Message();
  hal::PipelineLayoutDescriptor bad_pd;
  bad_pd.BindGroupLayouts = {nullptr};
  EXPECT_EQ(device_->CreatePipelineLayout(&bad_pd).error().Message(), "vulkan: invalid bind group layout");

  auto buffer = MakeBuffer(256, BufferUsage::Uniform);
  auto texture = MakeTexture(TextureDesc(4, 4, 1, TD::k2D, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding));
  auto view = device_->CreateTextureView(texture, nullptr);
  hal::SamplerDescriptor sd;
  auto sampler = device_->CreateSampler(&sd);
  ASSERT_TRUE(buffer && texture && view && sampler);

  // Builds a full set of entries in which bindings 1 and 2 are valid, so a refusal can be put down
  // to whatever is passed for binding 0.
  const auto entries = [&](proxel::BindingResource r0) {
    return std::vector<proxel::BindGroupEntry>{
        {0, r0},
        {1, proxel::TextureViewBinding{(*view)->NativeHandle()}},
        {2, proxel::SamplerBinding{(*sampler)->NativeHandle()}}};
  };
  const proxel::BufferBinding good{buffer->NativeHandle(), 0, 0};

  std::vector<std::shared_ptr<hal::BindGroup>> groups;
  // The first pool holds 64 sets, so the 65th group is the one that forces a second pool, made
  // twice as large.
  for (int i = 0; i < 65; ++i) {
    hal::BindGroupDescriptor bd = GroupDesc(*layout, entries(good));
    auto g = device_->CreateBindGroup(&bd);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    groups.push_back(*g);
  }
  auto pools = device_->Descriptors()->Pools();
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].maxSets, 64u);
  EXPECT_EQ(pools[1].maxSets, 128u);
  // Compared in order, so changing the order or the proportions of a pool's descriptor types means
  // changing this list. The first three entries scale with the 64 sets: 64, 64 and 16.
  std::vector<uint32_t> sizes;
  for (const auto& s : pools[0].sizes) sizes.push_back(s.DescriptorCount);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{64, 64, 16, 64, 32, 64, 64, 64}));  // then the dynamic buffers

  // A freed set goes back to its pool and is reused before any new pool.
  device_->DestroyBindGroup(groups[3]);
  // Destroying the group again through the object itself must not free its set twice: the count
  // below is 63 and not 62.
  groups[3]->Destroy();
  EXPECT_EQ(device_->Descriptors()->Pools()[0].allocatedSets, 63u);
  hal::BindGroupDescriptor again = GroupDesc(*layout, entries(good));
  auto reused = device_->CreateBindGroup(&again);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(device_->Descriptors()->Pools()[0].allocatedSets, 64u);
  EXPECT_EQ(device_->Descriptors()->Pools().size(), 2u);
  // The new group takes the destroyed one's place in the list, so the cleanup loop at the end
  // releases it too.
  groups[3] = *reused;

  // A malformed group and a fragment that its error must contain. In the last row the offset 128
  // plus the size 256 gives 384, past the end of the 256-byte buffer.
  struct Bad {
    const char* name;
    std::vector<proxel::BindGroupEntry> entries;
    const char* want;
  };
  const Bad bad[] = {
      {"sampler at a buffer binding", entries(proxel::SamplerBinding{(*sampler)->NativeHandle()}),
       "binding 0 takes no sampler"},
      {"absent binding", {{7, good}}, "binding 7 is not in the layout"},
      {"zero handle", entries(proxel::BufferBinding{0, 0, 0}), "binding 0: buffer 0 is not a live buffer"},
      {"foreign handle", entries(proxel::BufferBinding{0xdead, 0, 0}), "is not a live buffer"},
      {"range past the end", entries(proxel::BufferBinding{buffer->NativeHandle(), 128, 256}), "exceeds"},
  };
  // The first pool is full again at 64 sets, so the attempts below draw on the second one, and
  // that is where a set that was not given back would show.
  const uint32_t live_before = device_->Descriptors()->Pools()[1].allocatedSets;
  for (const Bad& b : bad) {
    hal::BindGroupDescriptor bd = GroupDesc(*layout, b.entries);
    auto g = device_->CreateBindGroup(&bd);
    ASSERT_FALSE(g.has_value()) << b.name;
    // The prefix places the failure after the set was allocated, during its update, which is why
    // the set has to be freed on this path.
    EXPECT_TRUE(g.error().Message().starts_with("vulkan: failed to update descriptor set: ")) << b.name;
    EXPECT_NE(g.error().Message().find(b.want), std::string::npos) << b.name << ": " << g.error().Message();
  }
  EXPECT_EQ(device_->Descriptors()->Pools()[1].allocatedSets, live_before) << "failed sets were freed";

  // Groups go before the layout they were made from, and the view before its texture, so nothing
  // is destroyed while something else still refers to it.
  for (auto& g : groups) device_->DestroyBindGroup(g);
  device_->DestroyPipelineLayout(*pipeline_layout);
  device_->DestroyBindGroupLayout(*layout);
  device_->DestroySampler(*sampler);
  device_->DestroyTextureView(*view);
  device_->DestroyTexture(texture);
  device_->DestroyBuffer(buffer);
}

// A group of more entries than the update keeps on the stack: each entry binds its own
// range (the validation layer checks the writes).
TEST_F(ResourceTest, LargeGroups) {
  // The counts 16 and 17 are neighbours around the size where the update stops using the stack,
  // and 24 lies well past it.
  for (uint32_t count : {16u, 17u, 24u}) {
    SCOPED_TRACE(count);
    hal::BindGroupLayoutDescriptor ld;
    // Uniform and storage bindings alternate, so a write that ends up at a neighbouring index has
    // the wrong descriptor type and the validation layer reports it.
    for (uint32_t b = 0; b < count; ++b) ld.Entries.push_back(LayoutEntry(b, b % 2 == 0 ? Kind::Uniform : Kind::Storage));
    auto layout = device_->CreateBindGroupLayout(&ld);
    ASSERT_TRUE(layout.has_value()) << layout.error().Message();
    // Each entry owns 256 bytes. Vulkan does not let a device demand a larger offset alignment
    // than that for uniform or storage buffers, so the offsets b * 256 are valid everywhere.
    auto buffer = MakeBuffer(256 * count, BufferUsage::Uniform | BufferUsage::Storage);
    std::vector<proxel::BindGroupEntry> entries;
    for (uint32_t b = 0; b < count; ++b) {
      entries.push_back({b, proxel::BufferBinding{buffer->NativeHandle(), b * 256, 256}});
    }
    hal::BindGroupDescriptor gd = GroupDesc(*layout, entries);
    auto group = device_->CreateBindGroup(&gd);
    EXPECT_TRUE(group.has_value()) << group.error().Message();
    // The last entry is checked like the first.
    entries.back() = {count - 1, proxel::BufferBinding{buffer->NativeHandle(), 256 * count, 256}};
    hal::BindGroupDescriptor bad = GroupDesc(*layout, entries);
    auto refused = device_->CreateBindGroup(&bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Message().find(fmt::format("binding {}: range offset", count - 1)), std::string::npos)
        << refused.error().Message();
    // The creation above was checked with EXPECT, which lets the test go on after a failure, so
    // there may be no group to destroy.
    if (group) device_->DestroyBindGroup(*group);
    device_->DestroyBindGroupLayout(*layout);
    device_->DestroyBuffer(buffer);
  }
}

// ---------------------------------------------------------------------------------------
// Submission tracking, deferred destruction and fences, in both tracker modes.

class SubmissionTest : public testing::VulkanTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The test parameter is true for the timeline tracker and false for the pool of binary fences.
    // The override is read while the device opens and cleared straight after, so devices opened
    // elsewhere choose for themselves.
    ForceBinaryFencePoolForTesting(!GetParam());
    open_ = OpenDevice();
    ForceBinaryFencePoolForTesting(false);
    device_ = AsDevice(open_);
    ASSERT_NE(device_, nullptr);
    // Makes sure the override took effect, because otherwise both runs could test the same mode
    // without anyone noticing.
    ASSERT_EQ(device_->Tracker()->IsTimeline(), GetParam());
    // The gate is a timeline semaphore in both modes, since the host can signal that kind
    // directly. It is created through the raw entry point and is therefore the fixture's to
    // destroy.
    vk::SemaphoreTypeCreateInfo type;
    type.SemaphoreType = vk::SemaphoreTypeTimeline;
    vk::SemaphoreCreateInfo info;
    info.PNext = &type;
    ASSERT_EQ(device_->Commands().CreateSemaphore(device_->Handle(), &info, nullptr, &gate_), vk::Success);
  }
  void TearDown() override {
    // A gate of 0 means there is none: SetUp stopped early, or the test destroyed it along with
    // the device. Opening it has to come before WaitIdle, which would otherwise wait for work that
    // cannot start.
    if (device_ != nullptr && gate_ != 0) {
      // Release whatever is still held and let the queue drain before the gate goes.
      Open(max_gate_);
      EXPECT_TRUE(device_->WaitIdle().has_value());
      device_->Commands().DestroySemaphore(device_->Handle(), gate_, nullptr);
    }
    if (device_ != nullptr) {
      device_->Destroy();
    }
    device_.reset();
    open_ = {};
    VulkanTest::TearDown();
  }
  // A submission that waits until the host opens the gate.
  uint64_t SubmitHeld(uint64_t gate_value = 1) {
    // Remembers the highest value handed out, so TearDown can release all held submissions with a
    // single signal.
    max_gate_ = std::max(max_gate_, gate_value);
    const vk::Flags stage = vk::PipelineStageAllCommandsBit;
    SubmitRequest r;
    // The request refers to the fixture's gate and to locals of this function, so it may be used
    // only until Submit returns.
    r.WaitSemaphores = {&gate_, 1};
    r.WaitValues = {&gate_value, 1};
    r.WaitStages = {&stage, 1};
    // Returns the tracker's number for this submission, or 0 after a recorded failure. The first
    // submission on a device gets 1, so 0 does not clash with a real one.
    auto v = device_->Tracker()->Submit(Queue(), r);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.value_or(0);
  }
  uint64_t SubmitEmpty() {
    auto v = device_->Tracker()->Submit(Queue(), {});
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.value_or(0);
  }
  vk::Queue Queue() const { return device_->Queue()->Handle(); }
  void Open(uint64_t value) {
    vk::SemaphoreSignalInfo s;
    s.Semaphore = gate_;
    s.Value = value;
    // A timeline semaphore may only be signalled with a value above its current one. Reading the
    // counter first makes a repeated or late Open harmless, such as TearDown opening a gate that
    // the test has already opened.
    uint64_t now = 0;
    device_->Commands().GetSemaphoreCounterValue(device_->Handle(), gate_, &now);
    if (now < value) {
      ASSERT_EQ(device_->Commands().SignalSemaphore(device_->Handle(), &s), vk::Success);
    }
  }

  hal::OpenDevice open_;
  std::shared_ptr<Device> device_;
  // Held submissions wait for this semaphore to reach their value. Tests that destroy it
  // themselves set it back to 0.
  vk::Semaphore gate_ = 0;
  uint64_t max_gate_ = 0;
};

// Destroys six objects while a submission is held and expects them to stay pending with their
// memory intact. Only once the gate opens, the submission completes and garbage is collected may
// they go.
TEST_P(SubmissionTest, DestroyedObjectsLiveUntilTheirSubmissionCompleted) {
  hal::BufferDescriptor bd = BufferDesc(256, BufferUsage::Uniform | BufferUsage::CopyDst);
  auto buffer = device_->CreateBuffer(&bd);
  // Large enough for its own allocation, so deferral is tested for dedicated memory as well as for
  // a pooled piece.
  hal::BufferDescriptor big = BufferDesc(40ull << 20, BufferUsage::Storage);
  auto dedicated = device_->CreateBuffer(&big);
  hal::TextureDescriptor td = TextureDesc(8, 8, 1, TD::k2D, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding);
  auto texture = device_->CreateTexture(&td);
  ASSERT_TRUE(buffer && dedicated && texture);
  auto view = device_->CreateTextureView(*texture, nullptr);
  hal::SamplerDescriptor sd;
  auto sampler = device_->CreateSampler(&sd);
  hal::BindGroupLayoutDescriptor ld;
  ld.Entries.push_back(LayoutEntry(0, Kind::Uniform));
  auto layout = device_->CreateBindGroupLayout(&ld);
  ASSERT_TRUE(view && sampler && layout);
  hal::BindGroupDescriptor gd = GroupDesc(*layout, {{0, proxel::BufferBinding{(*buffer)->NativeHandle(), 0, 0}}});
  auto group = device_->CreateBindGroup(&gd);
  ASSERT_TRUE(group.has_value()) << group.error().Message();

  // Creation zeroes device memory ahead of the next submission: flushed here, so that
  // destruction has no zeroing left to wait for.
  ASSERT_TRUE(device_->Queue()->FlushZeroing().has_value());
  // Flushing may itself have submitted work, so the held submission is compared with this value
  // and not with a fixed number.
  const uint64_t before = device_->Tracker()->LastSignaled();
  const uint64_t held = SubmitHeld();
  EXPECT_EQ(held, before + 1);
  const auto allocations = device_->Allocator()->Stats().AllocationCount;
  device_->DestroyBindGroup(*group);
  device_->DestroySampler(*sampler);
  device_->DestroyTextureView(*view);
  device_->DestroyTexture(*texture);
  device_->DestroyBuffer(*buffer);
  device_->DestroyBuffer(*dedicated);
  // The group, sampler, view, texture and two buffers. The layout is not among them, as it is
  // destroyed at the end.
  EXPECT_EQ(device_->PendingDestructionCount(), 6u);
  EXPECT_EQ(device_->Allocator()->Stats().AllocationCount, allocations) << "memory kept while in use";
  // The uniform buffer's block is still mapped although its buffer was destroyed. The large
  // storage buffer is device-local and adds no mapping.
  EXPECT_EQ(device_->MappedMemoryCount(), 1u);

  auto wait = device_->Tracker()->WaitForValue(held, 10ms);
  // Running out of time is an error at the tracker, with its own test function to tell it from a
  // real failure. The fence wait on the device reports the same situation as false.
  ASSERT_FALSE(wait.has_value());
  EXPECT_TRUE(IsWaitTimeout(wait.error())) << wait.error().Message();

  Open(1);
  ASSERT_TRUE(device_->Tracker()->WaitForValue(held, 5s).has_value());
  // Completion by itself destroys nothing in this test's view: the collection compares pending
  // objects with the completed value and then releases them.
  device_->CollectGarbage();
  EXPECT_EQ(device_->PendingDestructionCount(), 0u);
  EXPECT_EQ(device_->Allocator()->Stats().AllocationCount, 0u);
  device_->DestroyBindGroupLayout(*layout);
}

// Uses one fence for three submissions that are released step by step, then resets it and starts
// again at 1.
TEST_P(SubmissionTest, OneFenceReusedWithRisingValues) {
  auto f = device_->CreateFence();
  ASSERT_TRUE(f.has_value());
  auto fence = std::dynamic_pointer_cast<Fence>(*f);
  auto status = device_->GetFenceStatus(fence);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(*status) << "never submitted";

  // Fence values 1 to 3 are tied to submissions held at gate values 1 to 3, so opening the gate to
  // n lets the fence reach n and no further.
  for (uint64_t value = 1; value <= 3; ++value) fence->Attach(value, SubmitHeld(value));
  EXPECT_FALSE(*device_->Wait(fence, 1, 0ns));
  EXPECT_FALSE(*device_->Wait(fence, 1, 20ms)) << "held: times out without error";
  Open(1);
  EXPECT_TRUE(*device_->Wait(fence, 1, 5s));
  EXPECT_FALSE(*device_->Wait(fence, 2, 20ms));
  // The status speaks for the newest attached value. Value 1 has been reached, but 3 has not, so
  // the answer is false.
  EXPECT_FALSE(*device_->GetFenceStatus(fence));
  Open(3);
  // The gate was opened just before, so the work may not be finished yet. A negative timeout has
  // to wait for it instead of returning at once.
  EXPECT_TRUE(*device_->Wait(fence, 3, -1ns));
  // A lower value counts as reached once a higher one has been, so no time is needed.
  EXPECT_TRUE(*device_->Wait(fence, 2, 0ns));
  EXPECT_TRUE(*device_->GetFenceStatus(fence));
  EXPECT_FALSE(*device_->Wait(fence, 4, 1s)) << "a value nothing will bring: false at once";

  // A reset forgets the values reached so far, which is what lets the next submission be attached
  // as 1 again.
  ASSERT_TRUE(device_->ResetFence(fence).has_value());
  EXPECT_FALSE(*device_->GetFenceStatus(fence));
  fence->Attach(1, SubmitEmpty());
  EXPECT_TRUE(*device_->Wait(fence, 1, 5s));
  device_->DestroyFence(fence);
  EXPECT_EQ(device_->Wait(fence, 1, 0ns).error().Message(), "vulkan: invalid fence");
}

TEST_P(SubmissionTest, PoolFencesAreReused) {
  for (int i = 0; i < 5; ++i) {
    // Each submission is waited for before the next begins, so one fence can serve all five. The
    // timeline tracker uses no pool fences and reports 0.
    const uint64_t v = SubmitEmpty();
    ASSERT_TRUE(device_->Tracker()->WaitForValue(v, 5s).has_value());
  }
  EXPECT_EQ(device_->Tracker()->PoolFenceCount(), GetParam() ? 0u : 1u);
  EXPECT_TRUE(device_->Tracker()->WaitForValue(100, 0ns).has_value()) << "never submitted: at once";
}

// Resetting a command pool while the GPU still reads from it is invalid, so a recycled pool may be
// handed out again only after its last submission completed. Handles are compared to see which
// pool came back.
TEST_P(SubmissionTest, RecycledCommandPoolWaitsForItsSubmission) {
  auto first = device_->AcquireAllocator();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  CommandAllocator used = *first;
  // Marks the pool as used by the held submission. Recycling puts it on the free list with that
  // number, and acquiring has to look at it.
  used.lastSubmission = SubmitHeld();
  device_->RecycleAllocator(used);

  auto second = device_->AcquireAllocator();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->pool, used.pool) << "a pool still in use must not be reset";
  device_->RecycleAllocator(*second);

  Open(1);
  ASSERT_TRUE(device_->Tracker()->WaitForLatest(5s).has_value());
  // Both pools are now free and their work is finished. The second was recycled last, so it comes
  // out first, and the next request gets the older one.
  auto third = device_->AcquireAllocator();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->pool, second->pool) << "last in, first out";
  auto fourth = device_->AcquireAllocator();
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->pool, used.pool);
  device_->RecycleAllocator(*third);
  device_->RecycleAllocator(*fourth);
  // Just two pools exist after four requests, so the later requests reused them and made no new
  // ones.
  EXPECT_EQ(device_->FreeAllocatorCount(), 2u);
}

// Injected driver results.
vk::Result LostWaitSemaphores(vk::Device, const vk::SemaphoreWaitInfo*, uint64_t) { return vk::ErrorDeviceLost; }
// The fakes match the Vulkan signatures exactly, because the table stores untyped function
// pointers and casts them back when calling. Here a mismatch would not be caught by the compiler.
vk::Result TimedOutWaitSemaphores(vk::Device, const vk::SemaphoreWaitInfo*, uint64_t) { return vk::Timeout; }
vk::Result LostWaitForFences(vk::Device, uint32_t, const vk::Fence*, vk::Bool32, uint64_t) {
  return vk::ErrorDeviceLost;
}
vk::Result TimedOutWaitForFences(vk::Device, uint32_t, const vk::Fence*, vk::Bool32, uint64_t) { return vk::Timeout; }
vk::Result NoDeviceMemory(vk::Device, const vk::MemoryAllocateInfo*, const vk::AllocationCallbacks*,
                          vk::DeviceMemory*) {
  return vk::ErrorOutOfDeviceMemory;
}

TEST_P(SubmissionTest, InjectedFailures) {
  vk::Commands& cmds = device_->MutableCommandsForTesting();
  // Keeps the real table, both for restoring one entry in the middle of the test and for the full
  // reset later.
  const vk::Commands real = cmds;

  cmds.vkAllocateMemory = reinterpret_cast<vk::VoidFunction>(&NoDeviceMemory);
  hal::BufferDescriptor bd = BufferDesc(1024, BufferUsage::Storage);
  auto b = device_->CreateBuffer(&bd);
  ASSERT_FALSE(b.has_value());
  // The error has gained a message prefix on its way up, yet the original cause must still be
  // recognisable inside it.
  EXPECT_TRUE(base::Is(b.error(), memory::ErrAllocationFailed)) << b.error().Message();
  EXPECT_TRUE(b.error().Message().starts_with("vulkan: failed to allocate buffer memory: ")) << b.error().Message();
  cmds.vkAllocateMemory = real.vkAllocateMemory;

  auto f = device_->CreateFence();
  ASSERT_TRUE(f.has_value());
  std::dynamic_pointer_cast<Fence>(*f)->Attach(1, SubmitHeld());
  // The tracker's mode decides which of the two waits is used, so both are replaced and the test
  // needs no branch. The submission is held, so the wait cannot be answered without asking the
  // driver.
  cmds.vkWaitSemaphores = reinterpret_cast<vk::VoidFunction>(&LostWaitSemaphores);
  cmds.vkWaitForFences = reinterpret_cast<vk::VoidFunction>(&LostWaitForFences);
  auto w = device_->Wait(*f, 1, 1s);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrDeviceLost);
  device_->DestroyFence(*f);
  // The real functions return before the cleanup, which has to open the gate and let the queue
  // drain.
  cmds = real;

  // After a loss, teardown destroys everything instead of waiting on the GPU.
  Open(1);
  ASSERT_TRUE(device_->WaitIdle().has_value());
  // The device is destroyed inside this test, so the gate must go first, while there is still a
  // device to destroy it with. Setting it to 0 tells TearDown to leave it alone.
  device_->Commands().DestroySemaphore(device_->Handle(), gate_, nullptr);
  gate_ = 0;
  device_->Destroy();
  EXPECT_EQ(device_->Handle(), 0u);
}

TEST_P(SubmissionTest, TeardownAfterATimedOutWaitLeavesEverything) {
  hal::BufferDescriptor bd = BufferDesc(1024, BufferUsage::CopyDst);
  auto b = device_->CreateBuffer(&bd);
  ASSERT_TRUE(b.has_value());
  SubmitHeld();
  // The held submission may still use the buffer, so it becomes the one pending destruction
  // counted below.
  device_->DestroyBuffer(*b);

  vk::Commands& cmds = device_->MutableCommandsForTesting();
  const vk::Commands real = cmds;
  cmds.vkWaitSemaphores = reinterpret_cast<vk::VoidFunction>(&TimedOutWaitSemaphores);
  cmds.vkWaitForFences = reinterpret_cast<vk::VoidFunction>(&TimedOutWaitForFences);
  // The wait inside Destroy appears to time out. Destroying objects that the GPU may still be
  // using is invalid, so the device keeps its handle, its allocator and the pending buffer, and
  // can be destroyed later.
  device_->Destroy();
  EXPECT_NE(device_->Handle(), 0u) << "objects the GPU may use are left";
  EXPECT_NE(device_->Allocator(), nullptr);
  EXPECT_EQ(device_->PendingDestructionCount(), 1u);
  cmds = real;
  Open(1);
  ASSERT_TRUE(device_->WaitIdle().has_value());
  device_->Commands().DestroySemaphore(device_->Handle(), gate_, nullptr);
  gate_ = 0;
  device_->Destroy();  // once the work finished, a later teardown completes
  EXPECT_EQ(device_->Handle(), 0u);
}

// One thread submits while the other polls and waits, so the tracker's bookkeeping is used from
// both sides at once. Each of the 300 submissions must get its own number, which makes the final
// values exactly 300.
TEST_P(SubmissionTest, SubmitsAndWaitsFromTwoThreads) {
  std::thread submitter([&] {
    for (int i = 0; i < 300; ++i) SubmitEmpty();
  });
  for (int i = 0; i < 300; ++i) {
    auto completed = device_->Tracker()->PollCompleted();
    ASSERT_TRUE(completed.has_value());
    // Waits for the value after the last completed one. It may not have been submitted yet, in
    // which case the wait returns at once, so the loop cannot hang when it runs ahead of the
    // submitter.
    ASSERT_TRUE(device_->Tracker()->WaitForValue(*completed + 1, 5s).has_value());
  }
  submitter.join();
  ASSERT_TRUE(device_->Tracker()->WaitForLatest(5s).has_value());
  EXPECT_EQ(device_->Tracker()->LastSignaled(), 300u);
  EXPECT_EQ(*device_->Tracker()->PollCompleted(), 300u);
}

// Waiters of one fence retire each other's submissions: a waiter whose poll came before
// its submission completed must still find its value reached once another waiter retired
// the attachment it needed, not "nothing will bring it there" (which the core reports as
// a timed-out submission).
TEST_P(SubmissionTest, AWaiterWhoseSubmissionAnotherRetiredFindsItsValue) {
  auto fence = std::dynamic_pointer_cast<Fence>(*device_->CreateFence());
  ASSERT_NE(fence, nullptr);
  // This waiter polls while its submission is held ...
  fence->Attach(1, SubmitHeld());
  // Taken while the submission is held, so it lies below that submission's number. It plays the
  // part of a thread that polled and was then overtaken.
  const uint64_t stale = *device_->Tracker()->PollCompleted();
  // ... another waiter sees it complete and retires it ...
  Open(1);
  // This wait notices the completion and retires the attachment, so the fence no longer lists the
  // submission that the stale poll would look for.
  EXPECT_TRUE(*device_->Wait(fence, 1, 5s));
  // ... and this one goes on from its stale poll.
  EXPECT_EQ(fence->SubmissionFor(1, stale), 0u) << "reached, not out of reach";
  // The two answers differ on purpose: 0 says the value has been reached and needs no wait, while
  // nullopt says no attached submission leads to it.
  EXPECT_EQ(fence->SubmissionFor(2, stale), std::nullopt) << "nothing attached brings it there";
  device_->DestroyFence(fence);
}

// Refuses the submission without passing anything on, so the queue and the fence stay untouched.
vk::Result RefusedSubmit(vk::Queue, uint32_t, const vk::SubmitInfo*, vk::Fence) { return vk::ErrorOutOfDeviceMemory; }

TEST_P(SubmissionTest, FailedSubmissionConsumesNoValue) {
  vk::Commands& cmds = device_->MutableCommandsForTesting();
  const vk::VoidFunction real = cmds.vkQueueSubmit;
  cmds.vkQueueSubmit = reinterpret_cast<vk::VoidFunction>(&RefusedSubmit);
  auto v = device_->Tracker()->Submit(Queue(), {});
  // Put back before the assertions, because an early return would leave TearDown working with a
  // queue that refuses submissions.
  cmds.vkQueueSubmit = real;
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "vulkan: vkQueueSubmit failed: VK_ERROR_OUT_OF_DEVICE_MEMORY");
  EXPECT_EQ(device_->Tracker()->LastSignaled(), 0u);
  EXPECT_TRUE(device_->Tracker()->WaitForLatest(0ns).has_value()) << "nothing outstanding";
  // The next submission gets 1, so the failed one left no gap. A number used up without a signal
  // would keep its waiters waiting for work that was not submitted.
  EXPECT_EQ(SubmitEmpty(), 1u);
}

// Creates both runs and names them, so a failure shows the mode in its test name instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Modes, SubmissionTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Timeline" : "FencePool"; });

// ---------------------------------------------------------------------------------------
// Many create/destroy cycles stay clean: allocator counters back to zero, nothing left
// for the validation layer to report at device destruction.

TEST_F(ResourceTest, ManyCreateDestroyCycles) {
  hal::BindGroupLayoutDescriptor ld;
  ld.Entries.push_back(LayoutEntry(0, Kind::Uniform));
  ld.Entries.push_back(LayoutEntry(1, Kind::Texture));
  ld.Entries.push_back(LayoutEntry(2, Kind::Sampler));
  for (int i = 0; i < 1000; ++i) {
    auto mapped = MakeBuffer(256, BufferUsage::Uniform | BufferUsage::CopyDst);
    auto local = MakeBuffer(4096, BufferUsage::Vertex);
    std::shared_ptr<Buffer> dedicated;
    // Happens in cycles 0, 50 and so on up to 950, which makes 20 times. At 33 MiB the buffer
    // takes the dedicated path, which is slower than taking a piece of a block.
    if (i % 50 == 0) dedicated = MakeBuffer(33ull << 20, BufferUsage::Storage);
    auto texture = MakeTexture(TextureDesc(16, 16, 1, TD::k2D, TextureFormat::RGBA8Unorm, TextureUsage::TextureBinding));
    auto view = device_->CreateTextureView(texture, nullptr);
    hal::SamplerDescriptor sd;
    auto sampler = device_->CreateSampler(&sd);
    auto layout = device_->CreateBindGroupLayout(&ld);
    ASSERT_TRUE(mapped && local && texture && view && sampler && layout);
    hal::BindGroupDescriptor gd = GroupDesc(*layout, {{0, proxel::BufferBinding{mapped->NativeHandle(), 0, 0}},
                                            {1, proxel::TextureViewBinding{(*view)->NativeHandle()}},
                                            {2, proxel::SamplerBinding{(*sampler)->NativeHandle()}}});
    auto group = device_->CreateBindGroup(&gd);
    ASSERT_TRUE(group.has_value()) << group.error().Message();
    // Destroyed from the group outwards, so nothing goes while a live object in the same cycle
    // still refers to it.
    device_->DestroyBindGroup(*group);
    device_->DestroyBindGroupLayout(*layout);
    device_->DestroySampler(*sampler);
    device_->DestroyTextureView(*view);
    device_->DestroyTexture(texture);
    if (dedicated) device_->DestroyBuffer(dedicated);
    device_->DestroyBuffer(local);
    device_->DestroyBuffer(mapped);
  }
  EXPECT_EQ(device_->Allocator()->Stats().AllocationCount, 0u);
  // Counts the bytes handed out to buffers and textures, so it can be zero even while the
  // allocator keeps an empty block for later.
  EXPECT_EQ(device_->Allocator()->Stats().TotalUsed, 0u);
  // Each cycle frees its group before the next one begins, so a thousand groups fit into the first
  // pool.
  EXPECT_EQ(device_->Descriptors()->Pools().size(), 1u);
}

// Pooled memory: buffers are pieces of shared memory blocks. Each case runs for a
// device-local and a host-visible buffer kind.
class PooledMemoryTest : public ResourceTest {
 protected:
  // Pairs a usage with the outcome it must lead to. Here mapped means that the buffer has a host
  // pointer, which decides how Write fills it.
  struct Kind {
    const char* name;
    BufferUsage usage;
    bool mapped;
  };
  static constexpr Kind kKinds[] = {
      {"device-local", BufferUsage::Storage | BufferUsage::CopySrc, false},
      {"host-visible", BufferUsage::Uniform | BufferUsage::CopyDst | BufferUsage::CopySrc, true}};
  // Writes `bytes` through the mapping, or for device-local buffers by a GPU copy from a
  // host-visible one.
  void Write(const std::shared_ptr<Buffer>& b, uint64_t offset, const std::vector<uint8_t>& bytes) {
    auto queue = std::dynamic_pointer_cast<Queue>(open_.Queue);
    // Host-visible buffers are written in place. A failed ASSERT returns from this helper only, so
    // the calling test carries on and fails at its own comparison.
    if (b->Mapped() != nullptr) {
      ASSERT_TRUE(queue->WriteBuffer(b, offset, bytes).has_value());
      return;
    }
    auto src = MakeBuffer(bytes.size(), BufferUsage::MapWrite | BufferUsage::CopySrc);
    ASSERT_TRUE(queue->WriteBuffer(src, 0, bytes).has_value());
    const BufferCopy c{.SrcOffset = 0, .DstOffset = offset, .Size = bytes.size()};
    // Blocks until the copy has finished, so the staging buffer can be destroyed on the next line
    // without any submission still using it.
    EXPECT_TRUE(queue->SubmitAndWait("write", [&](CommandEncoder& e) { e.CopyBufferToBuffer(src, b, {&c, 1}); })
                    .has_value());
    device_->DestroyBuffer(src);
  }
  // Reads `size` bytes at `offset` through a GPU copy into a host-visible buffer.
  std::vector<uint8_t> Read(const std::shared_ptr<Buffer>& b, uint64_t offset, uint64_t size) {
    auto queue = std::dynamic_pointer_cast<Queue>(open_.Queue);
    auto out = MakeBuffer(size, BufferUsage::MapRead | BufferUsage::CopyDst);
    const BufferCopy c{.SrcOffset = offset, .DstOffset = 0, .Size = size};
    // The GPU does the reading, so the result shows what the device finds in the buffer and not
    // merely what the host mapping contains.
    EXPECT_TRUE(queue->SubmitAndWait("read", [&](CommandEncoder& e) { e.CopyBufferToBuffer(b, out, {&c, 1}); })
                    .has_value());
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(queue->ReadBuffer(out, 0, bytes).has_value());
    device_->DestroyBuffer(out);
    return bytes;
  }
  // Starts at the seed and adds 7 per byte, wrapping at 256: seed 1 gives 1, 8, 15. As 7 is odd,
  // the sequence repeats only after 256 bytes, so data shifted by less than that is noticed, and
  // two different seeds differ in each byte.
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
  }
  // Pools are kept per memory type, so the buffer's own type leads to the pool it came from.
  memory::PoolStats PoolOf(const std::shared_ptr<Buffer>& b) {
    return device_->Allocator()->Pool(b->Memory().memoryTypeIndex);
  }
};

TEST_F(PooledMemoryTest, BuffersShareABlockAndReuseFreedPieces) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    std::vector<std::shared_ptr<Buffer>> buffers;
    // A request for 1000 bytes takes a piece of 1024, which is why the offsets below are multiples
    // of 1024.
    for (int i = 0; i < 8; ++i) buffers.push_back(MakeBuffer(1000, k.usage));
    ASSERT_TRUE(std::all_of(buffers.begin(), buffers.end(), [](const auto& b) { return b != nullptr; }));
    for (const auto& b : buffers) {
      EXPECT_EQ(b->Memory().Memory, buffers[0]->Memory().Memory) << "one block";
      EXPECT_FALSE(b->Memory().dedicated);
      EXPECT_EQ(b->Mapped() != nullptr, k.mapped);
      EXPECT_EQ(b->Memory().Offset % 1024, 0u);
    }
    std::vector<uint64_t> offsets;
    for (const auto& b : buffers) offsets.push_back(b->Memory().Offset);
    std::sort(offsets.begin(), offsets.end());
    // The offsets are sorted and no neighbours may be equal. Being multiples of 1024, distinct
    // offsets lie at least 1024 bytes apart, which is more than the 1000 bytes in use.
    EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end()) << "no two pieces overlap";
    EXPECT_EQ(PoolOf(buffers[0]).BlockCount, 1u);

    // A freed piece goes back to its block and serves the next buffer of its size.
    const uint64_t freed = buffers[3]->Memory().Offset;
    // The offset was saved beforehand, because the freed piece must be the one that comes back for
    // a request of the same size.
    device_->DestroyBuffer(buffers[3]);
    auto again = MakeBuffer(1000, k.usage);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Memory().Memory, buffers[0]->Memory().Memory);
    EXPECT_EQ(again->Memory().Offset, freed);
    buffers[3] = again;

    // Neighbours in one block keep their own bytes, whether written by the host or the GPU.
    for (size_t i = 0; i < buffers.size(); ++i) Write(buffers[i], 0, Pattern(1000, static_cast<uint8_t>(i)));
    // Reading starts only after all eight buffers were written, so a write that spilled into a
    // neighbour shows up here.
    for (size_t i = 0; i < buffers.size(); ++i) {
      EXPECT_EQ(Read(buffers[i], 0, 1000), Pattern(1000, static_cast<uint8_t>(i))) << i;
    }
    if (k.mapped) {
      // Eight buffers and the temporary ones used for reading share this block, and none of them
      // adds a mapping of its own.
      EXPECT_EQ(device_->MappedMemoryCount(), 1u) << "the block is mapped once";
      for (size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(std::vector<uint8_t>(buffers[i]->Mapped(), buffers[i]->Mapped() + 1000),
                  Pattern(1000, static_cast<uint8_t>(i)));
        EXPECT_EQ(buffers[i]->Mapped() - buffers[0]->Mapped(),
                  static_cast<ptrdiff_t>(buffers[i]->Memory().Offset - buffers[0]->Memory().Offset));
      }
    }
    for (const auto& b : buffers) device_->DestroyBuffer(b);
  }
}

TEST_F(PooledMemoryTest, MappingTwoBuffersOfOneBlock) {
  // Read-back buffers of one block: what the GPU wrote to each is what the host reads.
  auto src = MakeBuffer(512, BufferUsage::MapWrite | BufferUsage::CopySrc);
  auto a = MakeBuffer(512, BufferUsage::MapRead | BufferUsage::CopyDst);
  auto b = MakeBuffer(512, BufferUsage::MapRead | BufferUsage::CopyDst);
  ASSERT_TRUE(src && a && b);
  ASSERT_EQ(a->Memory().Memory, b->Memory().Memory);
  auto queue = std::dynamic_pointer_cast<Queue>(open_.Queue);
  // Both buffers are filled from the same source, one after the other. That works because
  // SubmitAndWait finishes the first copy before the source is overwritten for the second.
  for (auto [dst, seed] : {std::pair{a, uint8_t{1}}, std::pair{b, uint8_t{2}}}) {
    ASSERT_TRUE(queue->WriteBuffer(src, 0, Pattern(512, seed)).has_value());
    const BufferCopy c{.SrcOffset = 0, .DstOffset = 0, .Size = 512};
    ASSERT_TRUE(
        queue->SubmitAndWait("copy", [&](CommandEncoder& e) { e.CopyBufferToBuffer(src, dst, {&c, 1}); }).has_value());
  }
  std::vector<uint8_t> got(512);
  // Both reads come after both copies, so a copy that landed in the other buffer's piece would be
  // found.
  ASSERT_TRUE(queue->ReadBuffer(a, 0, got).has_value());
  EXPECT_EQ(got, Pattern(512, 1));
  ASSERT_TRUE(queue->ReadBuffer(b, 0, got).has_value());
  EXPECT_EQ(got, Pattern(512, 2));
  for (const auto& x : {src, a, b}) device_->DestroyBuffer(x);
}

TEST_F(PooledMemoryTest, BufferBiggerThanABlockHasItsOwnMemory) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    // One page-sized step more than a 64 MiB block can hold, so no block could serve the request.
    const uint64_t size = (64ull << 20) + 4096;
    auto small = MakeBuffer(256, k.usage);
    auto big = MakeBuffer(size, k.usage);
    ASSERT_TRUE(small && big);
    EXPECT_TRUE(big->Memory().dedicated);
    EXPECT_NE(big->Memory().Memory, small->Memory().Memory);
    // The last bytes are the buffer's own: a write there reads back.
    Write(big, size - 256, Pattern(256, 9));
    if (k.mapped) {
      EXPECT_EQ(std::vector<uint8_t>(big->Mapped() + size - 256, big->Mapped() + size), Pattern(256, 9));
    } else {
      EXPECT_EQ(Read(big, size - 256, 256), Pattern(256, 9));
    }
    // Read before the buffer goes. The allocation may be larger than the request because drivers
    // round sizes up, so the drop is measured against the recorded size.
    const uint64_t held = device_->Allocator()->Stats().TotalAllocated;
    const uint64_t own = big->Memory().Size;
    EXPECT_GE(own, size);
    device_->DestroyBuffer(big);
    EXPECT_EQ(device_->Allocator()->Stats().TotalAllocated, held - own) << "dedicated memory freed at once";
    device_->DestroyBuffer(small);
  }
}

TEST_F(PooledMemoryTest, EmptyBlocksGoBackAndTheirMappingsWithThem) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    // Pieces of 32 MiB: two to a 64 MiB block, so five buffers take three blocks.
    std::vector<std::shared_ptr<Buffer>> buffers;
    // Slightly less than 32 MiB, which is rounded up to a full 32 MiB piece and not to a larger
    // one.
    for (int i = 0; i < 5; ++i) buffers.push_back(MakeBuffer((32ull << 20) - 4096, k.usage));
    ASSERT_TRUE(std::all_of(buffers.begin(), buffers.end(), [](const auto& b) { return b != nullptr; }));
    EXPECT_EQ(PoolOf(buffers[0]).BlockCount, 3u);
    if (k.mapped) {
      EXPECT_EQ(device_->MappedMemoryCount(), 3u);
    }
    // Copied before the buffers are destroyed, since the memory type is still needed afterwards to
    // look up the pool.
    const memory::MemoryBlock first = buffers[0]->Memory();
    for (const auto& b : buffers) device_->DestroyBuffer(b);
    // One empty block stays for the next requests; the others went back, unmapped.
    const memory::PoolStats pool = device_->Allocator()->Pool(first.memoryTypeIndex);
    // Keeping one empty block avoids giving memory back and asking for it again when buffers come
    // and go.
    EXPECT_EQ(pool.BlockCount, 1u);
    EXPECT_EQ(pool.UsedSize, 0u);
    EXPECT_EQ(device_->Allocator()->Stats().TotalUsed, 0u);
    EXPECT_EQ(device_->MappedMemoryCount(), k.mapped ? 1u : 0u);

    // New blocks (whatever handles the driver gives them) are mapped afresh and usable.
    buffers.clear();
    for (int i = 0; i < 5; ++i) buffers.push_back(MakeBuffer((32ull << 20) - 4096, k.usage));
    for (size_t i = 0; i < buffers.size(); ++i) {
      ASSERT_NE(buffers[i], nullptr);
      // Writes 64 bytes at offset 4096 and leaves the start of the buffer alone, so the zero check
      // below looks at bytes this test did not touch. One of the blocks was kept from the first
      // round, so the check covers reused memory too.
      Write(buffers[i], 4096, Pattern(64, static_cast<uint8_t>(i)));
      if (k.mapped) {
        EXPECT_EQ(std::vector<uint8_t>(buffers[i]->Mapped() + 4096, buffers[i]->Mapped() + 4160),
                  Pattern(64, static_cast<uint8_t>(i)));
        EXPECT_EQ(std::vector<uint8_t>(buffers[i]->Mapped(), buffers[i]->Mapped() + 64), std::vector<uint8_t>(64, 0))
            << "a new buffer reads as zeros";
      } else {
        EXPECT_EQ(Read(buffers[i], 4096, 64), Pattern(64, static_cast<uint8_t>(i)));
        EXPECT_EQ(Read(buffers[i], 0, 64), std::vector<uint8_t>(64, 0)) << "a new buffer reads as zeros";
      }
    }
    for (const auto& b : buffers) device_->DestroyBuffer(b);
  }
}

// Threads that create, map, write and destroy host-visible buffers while blocks come and
// go: each finds its own bytes, and no mapping outlives its memory.
TEST_F(PooledMemoryTest, ThreadsCreatingAndFreeingBlocks) {
  auto queue = std::dynamic_pointer_cast<Queue>(open_.Queue);
  std::vector<std::thread> threads;
  // The worker threads count failures here and the main thread judges them after joining. An
  // ASSERT in a worker would end just that worker's function.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Two such buffers fit into a 64 MiB block and three do not, so four threads make blocks
        // appear and disappear. The size differs slightly by thread.
        hal::BufferDescriptor d = BufferDesc((24ull << 20) + 4096 * static_cast<uint64_t>(t), BufferUsage::CopyDst);
        auto made = device_->CreateBuffer(&d);
        if (!made) {
          ++wrong;
          continue;
        }
        // The seed t * 16 + i is different for each thread and round, because i stays below 16.
        // Bytes that belong to another thread therefore cannot pass as correct.
        const std::vector<uint8_t> bytes = Pattern(256, static_cast<uint8_t>(t * 16 + i));
        std::vector<uint8_t> back(256);
        // Evaluation stops at the first failing step, so the bytes are compared only when both the
        // write and the read succeeded, and a round adds at most one to the count.
        if (!queue->WriteBuffer(*made, 8192, bytes) || !queue->ReadBuffer(*made, 8192, back) || back != bytes) ++wrong;
        device_->DestroyBuffer(*made);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // With the buffers gone, at most the one block that is kept empty may still be mapped.
  EXPECT_LE(device_->MappedMemoryCount(), 1u);
}

// A thousand instances show slow growth in a plain build; under AddressSanitizer the leak
// checker names whatever one cycle leaves behind, and each instance costs a quarter of a
// second, so 100 are enough there.
TEST_F(VulkanBackendTest, ManyInstancesAndDevices) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kCycles = 100;
#else
  constexpr int kCycles = 1000;
#endif
  // The backend object is fetched once and reused, so the loop measures what instances, devices
  // and buffers leave behind.
  std::shared_ptr<hal::Backend> backend = GetBackend(proxel::Backend::Vulkan);
  for (int i = 0; i < kCycles; ++i) {
    auto inst = backend->CreateInstance(nullptr);
    ASSERT_TRUE(inst.has_value());
    auto adapters = (*inst)->EnumerateAdapters(nullptr);
    ASSERT_FALSE(adapters.empty());
    auto open = adapters[0].Adapter->Open({}, proxel::DefaultLimits());
    ASSERT_TRUE(open.has_value()) << open.error().Message();
    // A small mapped buffer makes each cycle go through the allocator and its mapping, and not
    // just through opening and closing a device.
    hal::BufferDescriptor bd = BufferDesc(64, BufferUsage::MapRead);
    auto b = open->Device->CreateBuffer(&bd);
    ASSERT_TRUE(b.has_value());
    open->Device->DestroyBuffer(*b);
    open->Device->Destroy();
    // The adapters were listed by this instance, so they are released before it is destroyed.
    adapters.clear();
    (*inst)->Destroy();
  }
}

}  // namespace
}  // namespace strova::hal::vulkan
