/*
 * Pins down the value records: the exact type and default of each limit, the bit arithmetic of
 * Features, and what a record holds when nothing is given. The field types are checked at compile
 * time, because the runtime tests widen every limit to 64 bits and would not notice a changed
 * width. The limits are listed by hand in three places, the assertions, the table of defaults and
 * the list of zeros, so a new limit needs an entry in each. The tests share no state and need no
 * device.
 */
#include "proxel/records.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

namespace proxel {
namespace {

// is_same_v asks for the very same type, so a field that merely converts to uint32_t fails the
// build. decltype reads the member's declared type without needing a Limits object.
static_assert(std::is_same_v<decltype(Limits::MaxTextureDimension1D), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxTextureDimension2D), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxTextureDimension3D), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxTextureArrayLayers), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxBindGroups), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxBindGroupsPlusVertexBuffers), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxBindingsPerBindGroup), uint32_t>);
static_assert(
    std::is_same_v<decltype(Limits::MaxDynamicUniformBuffersPerPipelineLayout), uint32_t>);
static_assert(
    std::is_same_v<decltype(Limits::MaxDynamicStorageBuffersPerPipelineLayout), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxSampledTexturesPerShaderStage), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxSamplersPerShaderStage), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxStorageBuffersPerShaderStage), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxStorageTexturesPerShaderStage), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxUniformBuffersPerShaderStage), uint32_t>);
// The two binding sizes and MaxBufferSize are the 64-bit fields; the other limits are 32-bit.
static_assert(std::is_same_v<decltype(Limits::MaxUniformBufferBindingSize), uint64_t>);
static_assert(std::is_same_v<decltype(Limits::MaxStorageBufferBindingSize), uint64_t>);
static_assert(std::is_same_v<decltype(Limits::MinUniformBufferOffsetAlignment), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MinStorageBufferOffsetAlignment), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxVertexBuffers), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxBufferSize), uint64_t>);
static_assert(std::is_same_v<decltype(Limits::MaxVertexAttributes), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxVertexBufferArrayStride), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxInterStageShaderVariables), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxColorAttachments), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxColorAttachmentBytesPerSample), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxComputeWorkgroupStorageSize), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxComputeInvocationsPerWorkgroup), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxComputeWorkgroupSizeX), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxComputeWorkgroupSizeY), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxComputeWorkgroupSizeZ), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxComputeWorkgroupsPerDimension), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxPushConstantSize), uint32_t>);
static_assert(std::is_same_v<decltype(Limits::MaxNonSamplerBindings), uint32_t>);

// Checks the defaults against numbers written out in full, so an edit to DefaultLimits has to be
// repeated here on purpose.
TEST(ProxelLimitsTest, DefaultLimits) {
  const Limits l = DefaultLimits();
  struct Row {
    std::string_view field;
    // Wide enough for both field widths, so one table holds all the limits; going from uint32_t to
    // uint64_t is not a narrowing conversion and is allowed inside braces.
    uint64_t got;
    uint64_t want;
  };
  // The element type is spelled out because a nested braced list gives the loop nothing to deduce
  // Row from. The array behind the list lives until the loop ends, so the reference r stays valid.
  for (const Row& r : std::initializer_list<Row>{
      {"MaxTextureDimension1D", l.MaxTextureDimension1D, 8192},
      {"MaxTextureDimension2D", l.MaxTextureDimension2D, 8192},
      {"MaxTextureDimension3D", l.MaxTextureDimension3D, 2048},
      {"MaxTextureArrayLayers", l.MaxTextureArrayLayers, 256},
      {"MaxBindGroups", l.MaxBindGroups, 4},
      {"MaxBindGroupsPlusVertexBuffers", l.MaxBindGroupsPlusVertexBuffers, 24},
      {"MaxBindingsPerBindGroup", l.MaxBindingsPerBindGroup, 1000},
      {"MaxDynamicUniformBuffersPerPipelineLayout", l.MaxDynamicUniformBuffersPerPipelineLayout, 8},
      {"MaxDynamicStorageBuffersPerPipelineLayout", l.MaxDynamicStorageBuffersPerPipelineLayout, 4},
      {"MaxSampledTexturesPerShaderStage", l.MaxSampledTexturesPerShaderStage, 16},
      {"MaxSamplersPerShaderStage", l.MaxSamplersPerShaderStage, 16},
      {"MaxStorageBuffersPerShaderStage", l.MaxStorageBuffersPerShaderStage, 8},
      {"MaxStorageTexturesPerShaderStage", l.MaxStorageTexturesPerShaderStage, 4},
      {"MaxUniformBuffersPerShaderStage", l.MaxUniformBuffersPerShaderStage, 12},
      {"MaxUniformBufferBindingSize", l.MaxUniformBufferBindingSize, 65536},
      {"MaxStorageBufferBindingSize", l.MaxStorageBufferBindingSize, 134217728},
      {"MinUniformBufferOffsetAlignment", l.MinUniformBufferOffsetAlignment, 256},
      {"MinStorageBufferOffsetAlignment", l.MinStorageBufferOffsetAlignment, 256},
      {"MaxVertexBuffers", l.MaxVertexBuffers, 8},
      {"MaxBufferSize", l.MaxBufferSize, 268435456},
      {"MaxVertexAttributes", l.MaxVertexAttributes, 16},
      {"MaxVertexBufferArrayStride", l.MaxVertexBufferArrayStride, 2048},
      {"MaxInterStageShaderVariables", l.MaxInterStageShaderVariables, 16},
      {"MaxColorAttachments", l.MaxColorAttachments, 8},
      {"MaxColorAttachmentBytesPerSample", l.MaxColorAttachmentBytesPerSample, 32},
      {"MaxComputeWorkgroupStorageSize", l.MaxComputeWorkgroupStorageSize, 16384},
      {"MaxComputeInvocationsPerWorkgroup", l.MaxComputeInvocationsPerWorkgroup, 256},
      {"MaxComputeWorkgroupSizeX", l.MaxComputeWorkgroupSizeX, 256},
      {"MaxComputeWorkgroupSizeY", l.MaxComputeWorkgroupSizeY, 256},
      {"MaxComputeWorkgroupSizeZ", l.MaxComputeWorkgroupSizeZ, 64},
      {"MaxComputeWorkgroupsPerDimension", l.MaxComputeWorkgroupsPerDimension, 65535},
      {"MaxPushConstantSize", l.MaxPushConstantSize, 0},
      {"MaxNonSamplerBindings", l.MaxNonSamplerBindings, 1000000},
  }) {
    // All rows fail on this same source line, so the field name is what tells them apart. EXPECT
    // rather than ASSERT lets one run report every wrong limit.
    EXPECT_EQ(r.got, r.want) << r.field;
  }
}

// Guards the difference between a plain Limits and the default set: a forgotten call to
// DefaultLimits shows up as zeros.
TEST(ProxelLimitsTest, DefaultConstructedIsAllZero) {
  // A const object without an initializer compiles only because every field has a default of its
  // own.
  const Limits z;
  for (uint64_t v : std::initializer_list<uint64_t>{
      z.MaxTextureDimension1D,
      z.MaxTextureDimension2D,
      z.MaxTextureDimension3D,
      z.MaxTextureArrayLayers,
      z.MaxBindGroups,
      z.MaxBindGroupsPlusVertexBuffers,
      z.MaxBindingsPerBindGroup,
      z.MaxDynamicUniformBuffersPerPipelineLayout,
      z.MaxDynamicStorageBuffersPerPipelineLayout,
      z.MaxSampledTexturesPerShaderStage,
      z.MaxSamplersPerShaderStage,
      z.MaxStorageBuffersPerShaderStage,
      z.MaxStorageTexturesPerShaderStage,
      z.MaxUniformBuffersPerShaderStage,
      z.MaxUniformBufferBindingSize,
      z.MaxStorageBufferBindingSize,
      z.MinUniformBufferOffsetAlignment,
      z.MinStorageBufferOffsetAlignment,
      z.MaxVertexBuffers,
      z.MaxBufferSize,
      z.MaxVertexAttributes,
      z.MaxVertexBufferArrayStride,
      z.MaxInterStageShaderVariables,
      z.MaxColorAttachments,
      z.MaxColorAttachmentBytesPerSample,
      z.MaxComputeWorkgroupStorageSize,
      z.MaxComputeInvocationsPerWorkgroup,
      z.MaxComputeWorkgroupSizeX,
      z.MaxComputeWorkgroupSizeY,
      z.MaxComputeWorkgroupSizeZ,
      z.MaxComputeWorkgroupsPerDimension,
      z.MaxPushConstantSize,
      z.MaxNonSamplerBindings,
  }) {
    // A failure shows the value but not which field held it.
    EXPECT_EQ(v, 0u);
  }
  // The defaulted comparison goes field by field, and one difference is enough.
  // MaxPushConstantSize is 0 on both sides, so the other fields make the two unequal.
  EXPECT_NE(z, DefaultLimits());
}

// Follows one set from empty through a raw word to two inserts, checking that bits outside the
// enumeration survive.
TEST(ProxelFeaturesTest, Operations) {
  Features f;
  EXPECT_TRUE(f.IsEmpty());
  EXPECT_EQ(f.Count(), 0);
  EXPECT_FALSE(f.Contains(Feature::ShaderF16));

  // A bit above the defined twenty still makes the set non-empty.
  EXPECT_FALSE(Features(uint64_t{1} << 40).IsEmpty());
  // The top bit is an ordinary one because Bits is unsigned; a test such as Bits > 0 on a signed
  // word would call this set empty.
  EXPECT_FALSE(Features(uint64_t{1} << 63).IsEmpty());

  // The constructor is explicit and takes the word unmasked, so bit 40 stays in the set beside
  // DepthClipControl.
  f = Features(base::ToUnderlying(Feature::DepthClipControl) | (uint64_t{1} << 40));
  EXPECT_FALSE(f.Contains(Feature::ShaderF16));
  f.Insert(Feature::ShaderF16);
  EXPECT_TRUE(f.Contains(Feature::ShaderF16));
  EXPECT_TRUE(f.Contains(Feature::DepthClipControl));
  EXPECT_FALSE(f.Contains(Feature::SubgroupBarrier));
  // Comparing the whole word shows that Insert added its own bit and disturbed neither the earlier
  // feature nor bit 40.
  EXPECT_EQ(f.Bits, base::ToUnderlying(Feature::DepthClipControl) |
                        base::ToUnderlying(Feature::ShaderF16) | (uint64_t{1} << 40));
  // DepthClipControl, ShaderF16 and bit 40 make three; a count limited to defined features would
  // give 2.
  EXPECT_EQ(f.Count(), 3);

  // Inserting twice changes nothing.
  const Features before = f;
  // Insert is a bitwise OR, so a repeat leaves the word alone, where adding the value or toggling
  // it would not.
  f.Insert(Feature::ShaderF16);
  EXPECT_EQ(f, before);
}

TEST(ProxelRecordsTest, DefaultDeviceDescriptor) {
  const DeviceDescriptor d = DefaultDeviceDescriptor();
  EXPECT_EQ(d.Label, "");
  EXPECT_TRUE(d.RequiredFeatures.empty());
  // Compares with the default set, so a descriptor left with its zeroed limits fails here.
  EXPECT_EQ(d.RequiredLimits, DefaultLimits());
  EXPECT_EQ(d.MemoryHints, MemoryHints::Performance);
}

// Covers the two ways a record expresses a choice: optionals that start empty, and a variant that
// holds one resource at a time.
TEST(ProxelRecordsTest, AbsentReferencesAndResources) {
  const BindGroupLayoutEntry entry;
  // A fresh entry has none of the four layouts, so the type itself does not enforce that one is
  // set; whoever fills the entry must do so.
  EXPECT_FALSE(entry.Buffer || entry.Sampler || entry.Texture || entry.StorageTexture);
  EXPECT_FALSE(ColorTargetState{}.Blend.has_value());
  EXPECT_FALSE(PrimitiveState{}.StripIndexFormat.has_value());

  // Size is left out of the designated initializers and so keeps its default of 0.
  BindGroupEntry e{.Binding = 3, .Resource = BufferBinding{.Buffer = 7, .Offset = 256}};
  // get_if gives null when the variant holds another alternative, so the assertion below must stop
  // the test before buffer is dereferenced.
  const auto* buffer = std::get_if<BufferBinding>(&e.Resource);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Size, 0u);  // the rest of the buffer from Offset
  // Assigning another alternative destroys the BufferBinding, so the buffer pointer must not be
  // used from here on.
  e.Resource = TextureViewBinding{.TextureView = 9};
  // std::get throws if the variant holds a different type, so this line checks the switch of
  // alternative as well as the number.
  EXPECT_EQ(std::get<TextureViewBinding>(e.Resource).TextureView, 9u);
}

}  // namespace
}  // namespace proxel
