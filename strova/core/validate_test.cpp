/*
 * Drives the texture, render pipeline and bind group layout validators with tables of descriptors,
 * and checks the exact error each one gives back. A helper builds a valid descriptor, a test
 * changes one or more fields to break a rule, and the loop compares the resulting kind or message
 * with the row. Accepted rows expect an empty optional. The last test skips the validators and
 * builds creation errors directly, to check their texts and whether a wrapped cause can be found
 * again. The message strings are compared whole, so a change of wording in the validators has to
 * be matched here.
 */
#include <gtest/gtest.h>

#include "strova/core/errors.h"

namespace strova::core {
namespace {

using proxel::TextureDimension;
using proxel::TextureFormat;
using proxel::TextureUsage;

// The defaults give a single-sampled 2D texture with one mip and a valid format and usage, so a
// row spells out just what it wants to vary. The third size value serves as array layers for 2D
// and as depth for 3D.
hal::TextureDescriptor Tex(uint32_t w, uint32_t h, uint32_t layers, uint32_t mips = 1,
                           uint32_t samples = 1, TextureDimension dim = TextureDimension::k2D,
                           TextureUsage usage = TextureUsage::TextureBinding) {
  hal::TextureDescriptor d;
  d.Label = "t";
  d.Size = {w, h, layers};
  d.MipLevelCount = mips;
  d.SampleCount = samples;
  d.Dimension = dim;
  d.Format = TextureFormat::RGBA8Unorm;
  d.Usage = usage;
  return d;
}

TEST(ValidateTextureTest, Rules) {
  const proxel::Limits def = proxel::DefaultLimits();
  struct Case {
    const char* name;
    hal::TextureDescriptor desc;
    // The number is the enumerator's underlying value, so reordering or inserting kinds in the
    // middle of the enum breaks these rows even when the messages stay the same.
    int kind;  // -1: accepted
    std::string text;
  };
  // Both dimension and format are undefined here while the row expects the dimension error, which
  // pins that the dimension is checked before the format.
  hal::TextureDescriptor undefined = Tex(1, 1, 1);
  undefined.Dimension = TextureDimension::Undefined;
  undefined.Format = TextureFormat::Undefined;
  hal::TextureDescriptor no_format = Tex(1, 1, 1);
  no_format.Format = TextureFormat::Undefined;
  hal::TextureDescriptor bad_format = Tex(1, 1, 1);
  // A value outside the known formats is expected to give the same kind and text as Undefined, not
  // an error of its own.
  bad_format.Format = static_cast<TextureFormat>(100000);
  hal::TextureDescriptor unnamed = Tex(0, 2, 3);
  // An empty label must show up in the message as <unnamed>. Only the width is 0, so one zero side
  // is enough for refusal, and the text still prints all three sizes.
  unnamed.Label = "";
  const auto RA = TextureUsage::RenderAttachment;
  // Limits are inclusive: 8192 passes and 8193 fails. The 3D row has depth 2048, far above the 256
  // layer maximum, and passes because depth is not held to the layer limit. The mip maximum is
  // floor(log2(longest side)) + 1: 256 gives 8 + 1 = 9, and 1000x8 gives 9 + 1 = 10, so the short
  // side does not lower it.
  const Case cases[] = {
      {"2D at the limit", Tex(8192, 8192, 1), -1, ""},
      {"3D at the limit", Tex(2048, 2048, 2048, 1, 1, TextureDimension::k3D), -1, ""},
      {"undefined dimension first", undefined, 12,
       "texture \"t\": dimension must not be undefined"},
      {"undefined format", no_format, 11, "texture \"t\": format must not be undefined"},
      {"unknown format", bad_format, 11, "texture \"t\": format must not be undefined"},
      {"zero size", unnamed, 0,
       "texture \"<unnamed>\": dimensions must be greater than 0 (got 0x2x3)"},
      {"too wide", Tex(8193, 1, 1), 1, "texture \"t\": dimension 8193 exceeds maximum 8192"},
      {"1D too wide", Tex(8193, 1, 1, 1, 1, TextureDimension::k1D), 1,
       "texture \"t\": dimension 8193 exceeds maximum 8192"},
      {"too many layers", Tex(4, 4, 300), 2, "texture \"t\": array layers 300 exceeds maximum 256"},
      {"empty usage", Tex(4, 4, 1, 1, 1, TextureDimension::k2D, TextureUsage::None), 9,
       "texture \"t\": usage must not be empty"},
      {"unknown usage", Tex(4, 4, 1, 1, 1, TextureDimension::k2D, TextureUsage{32}), 10,
       "texture \"t\": contains invalid usage flags"},
      {"9 mips of 256", Tex(256, 256, 1, 9), -1, ""},
      {"10 mips of 256", Tex(256, 256, 1, 10), 3,
       "texture \"t\": mip level count 10 exceeds maximum 9"},
      {"0 mips", Tex(256, 256, 1, 0), 3, "texture \"t\": mip level count must be at least 1"},
      {"10 mips of 1000", Tex(1000, 8, 1, 10), -1, ""},
      {"0 samples", Tex(4, 4, 1, 1, 0), 4,
       "texture \"t\": invalid sample count 0 (must be 1 or 4)"},
      {"msaa ok", Tex(4, 4, 1, 1, 4, TextureDimension::k2D, RA), -1, ""},
      {"msaa mips", Tex(4, 4, 1, 2, 4, TextureDimension::k2D, RA), 5,
       "texture \"t\": multisampled texture must have mip level count of 1 (got 2)"},
      {"msaa 3D", Tex(4, 4, 1, 1, 4, TextureDimension::k3D, RA), 6,
       "texture \"t\": multisampled texture must be 2D"},
      {"msaa layers", Tex(4, 4, 2, 1, 4, TextureDimension::k2D, RA), 7,
       "texture \"t\": multisampled texture must have 1 array layer (got 2)"},
      {"msaa storage",
       Tex(4, 4, 1, 1, 4, TextureDimension::k2D, RA | TextureUsage::StorageBinding), 8,
       "texture \"t\": multisampled texture cannot have storage binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err = ValidateTextureDescriptor(&c.desc, &def);
    if (c.kind < 0) {
      // The streamed operand is evaluated only when the expectation fails, so Message() is not
      // called on an empty optional.
      EXPECT_FALSE(err.has_value()) << err->Message();
      continue;
    }
    // ASSERT leaves the whole test function, not just this row, so the dereference below is never
    // reached without an error; later rows are then not run.
    ASSERT_TRUE(err.has_value());
    const auto* rec = base::As<CreateTextureError>(*err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(static_cast<int>(rec->Kind), c.kind);
    EXPECT_EQ(err->Message(), c.text);
    // A rule violation is the root error itself, so it must not report a wrapped cause.
    EXPECT_FALSE(rec->Unwrap().has_value());
  }

  // A limit of 0 rejects every size.
  proxel::Limits zero;
  // 1x1x1 is the smallest size that gets past the zero-size rule, so the refusal must come from
  // comparing 1 with the maximum of 0.
  hal::TextureDescriptor one = Tex(1, 1, 1);
  EXPECT_EQ(base::As<CreateTextureError>(*ValidateTextureDescriptor(&one, &zero))->Kind,
            CreateTextureErrorKind::MaxDimension);
}

TEST(ValidateRenderPipelineTest, Rules) {
  // Declared before the lambdas, which capture it by reference, and filled in below once
  // FakeModule exists. It must be non-null before the first base_desc() call, or every row would
  // fail on the vertex module.
  auto module = std::shared_ptr<hal::ShaderModule>();
  struct FakeModule : hal::ShaderModule {
    void Destroy() override {}
  };
  module = std::make_shared<FakeModule>();
  auto base_desc = [&] {
    hal::RenderPipelineDescriptor d;
    d.Label = "p";
    d.Vertex.Module = module;
    d.Vertex.EntryPoint = "vs";
    return d;
  };
  auto with_fragment = [&](size_t targets) {
    hal::RenderPipelineDescriptor d = base_desc();
    // The targets are value-initialised; these rows depend on how many there are, not on what they
    // contain.
    d.Fragment = hal::FragmentState{module, "fs", std::vector<proxel::ColorTargetState>(targets)};
    return d;
  };
  struct Case {
    const char* name;
    hal::RenderPipelineDescriptor desc;
    int kind;
    std::string text;
  };
  hal::RenderPipelineDescriptor no_vs = base_desc();
  no_vs.Vertex.Module = nullptr;
  hal::RenderPipelineDescriptor no_entry = base_desc();
  no_entry.Vertex.EntryPoint = "";
  // One target keeps the target count valid, leaving the missing module as the sole fault. The
  // entry point row below does the same.
  hal::RenderPipelineDescriptor no_fs = with_fragment(1);
  no_fs.Fragment->Module = nullptr;
  hal::RenderPipelineDescriptor no_fs_entry = with_fragment(1);
  no_fs_entry.Fragment->EntryPoint = "";
  hal::RenderPipelineDescriptor two_samples = base_desc();
  two_samples.Multisample.Count = 2;
  // The first row leaves Multisample.Count at its default and must be accepted, although the
  // message for a count of 2 names just 1 and 4. Nine targets is the first count above the default
  // maximum of 8.
  const Case cases[] = {
      {"vertex only, count 0", base_desc(), -1, ""},
      {"no vertex module", no_vs, 0, "render pipeline \"p\": vertex shader module must not be nil"},
      {"no vertex entry", no_entry, 1, "render pipeline \"p\": vertex entry point must not be empty"},
      {"no fragment module", no_fs, 2,
       "render pipeline \"p\": fragment shader module must not be nil"},
      {"no fragment entry", no_fs_entry, 3,
       "render pipeline \"p\": fragment entry point must not be empty"},
      {"no targets", with_fragment(0), 4,
       "render pipeline \"p\": fragment stage must have at least one color target"},
      {"too many targets", with_fragment(9), 5,
       "render pipeline \"p\": color target count 9 exceeds maximum 8"},
      {"two samples", two_samples, 6,
       "render pipeline \"p\": invalid sample count 2 (must be 1 or 4)"},
  };
  const proxel::Limits def = proxel::DefaultLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err = ValidateRenderPipelineDescriptor(&c.desc, &def);
    if (c.kind < 0) {
      EXPECT_FALSE(err.has_value());
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(static_cast<int>(base::As<CreateRenderPipelineError>(*err)->Kind), c.kind);
    EXPECT_EQ(err->Message(), c.text);
  }
}

// Every entry is visible to the fragment stage, so the entries of one layout add up against the
// same per-stage limit.
proxel::BindGroupLayoutEntry Entry(uint32_t binding, proxel::BufferBindingType type) {
  proxel::BindGroupLayoutEntry e;
  e.Binding = binding;
  e.Visibility = proxel::ShaderStage::Fragment;
  e.Buffer = proxel::BufferBindingLayout{type, false, 0};
  return e;
}

TEST(ValidateBindGroupLayoutTest, Rules) {
  using BT = proxel::BufferBindingType;
  proxel::Limits lim = proxel::DefaultLimits();
  // Set explicitly so that nine storage buffers and two samplers each go one over, and the limits
  // quoted in the expected texts do not depend on the defaults.
  lim.MaxStorageBuffersPerShaderStage = 8;
  lim.MaxSamplersPerShaderStage = 1;

  // Takes its arguments by value and moves from those copies, so nine_storage is still intact when
  // it is used again further down.
  auto layout = [](std::string label, std::vector<proxel::BindGroupLayoutEntry> entries) {
    return hal::BindGroupLayoutDescriptor{std::move(label), std::move(entries)};
  };
  std::vector<proxel::BindGroupLayoutEntry> nine_storage;
  // Bindings 0 to 8 are all distinct, so the duplicate rule cannot fire before the storage count
  // is compared.
  for (uint32_t i = 0; i < 9; ++i) nine_storage.push_back(Entry(i, BT::Storage));
  proxel::BindGroupLayoutEntry none = Entry(1, BT::Uniform);
  none.Buffer.reset();
  // This entry has binding number 1 but sits first in its layout, and the expected text says
  // "entry 0": messages name the position in the list, not the binding number. The visibility row
  // shows the same.
  proxel::BindGroupLayoutEntry two = Entry(1, BT::Uniform);
  two.Sampler = proxel::SamplerBindingLayout{};
  proxel::BindGroupLayoutEntry vis = Entry(1, BT::Uniform);
  vis.Visibility = proxel::ShaderStage{8};
  proxel::BindGroupLayoutEntry sampler = Entry(3, BT::Uniform);
  sampler.Buffer.reset();
  sampler.Sampler = proxel::SamplerBindingLayout{};
  proxel::BindGroupLayoutEntry sampler2 = sampler;
  // Without a new number the pair would be reported as a duplicate binding instead of as too many
  // samplers.
  sampler2.Binding = 4;

  struct Case {
    const char* name;
    hal::BindGroupLayoutDescriptor desc;
    std::string text;  // empty: accepted
  };
  // An empty label is printed as "" here, unlike the <unnamed> used for textures. A buffer of
  // undefined type still satisfies the rule of exactly one binding type.
  const Case cases[] = {
      {"duplicate", layout("g", {Entry(0, BT::Uniform), Entry(0, BT::Storage)}),
       "bind group layout \"g\": duplicate binding number 0"},
      {"nine storage", layout("", nine_storage),
       "bind group layout \"\": 9 storage buffers exceeds limit 8"},
      {"two samplers", layout("s", {sampler, sampler2}),
       "bind group layout \"s\": 2 samplers exceeds limit 1"},
      {"undefined buffer type counts as nothing", layout("u", {Entry(0, BT::Undefined)}), ""},
      {"no binding kind", layout("k", {Entry(0, BT::Uniform), none}),
       "bind group layout \"k\": entry 1 must have exactly one binding type"},
      {"two binding kinds", layout("k", {two}),
       "bind group layout \"k\": entry 0 must have exactly one binding type"},
      {"visibility beyond stages", layout("k", {vis}),
       "bind group layout \"k\": entry 0 has invalid visibility 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err = ValidateBindGroupLayoutDescriptor(&c.desc, &lim);
    if (c.text.empty()) {
      EXPECT_FALSE(err.has_value());
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message(), c.text);
    }
  }

  // With every per-stage limit 0 only the count and duplicate rules apply.
  proxel::Limits zero_stage = proxel::DefaultLimits();
  // A per-stage limit of 0 turns the check off, so nine storage buffers pass; a maximum texture
  // dimension of 0, by contrast, refuses everything.
  zero_stage.MaxStorageBuffersPerShaderStage = 0;
  zero_stage.MaxBindingsPerBindGroup = 9;
  hal::BindGroupLayoutDescriptor d = layout("z", nine_storage);
  EXPECT_FALSE(ValidateBindGroupLayoutDescriptor(&d, &zero_stage).has_value());
  // Nine entries passed with a maximum of 9, so the bound is inclusive; at 8 the same descriptor
  // is refused.
  zero_stage.MaxBindingsPerBindGroup = 8;
  auto err = ValidateBindGroupLayoutDescriptor(&d, &zero_stage);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "bind group layout \"z\": binding count 9 exceeds maximum 8");
  EXPECT_EQ(base::As<CreateBindGroupLayoutError>(*err)->Kind,
            CreateBindGroupLayoutErrorKind::TooManyBindings);
}

TEST(CreationErrorTest, TextsAndCauses) {
  base::Error cause = base::NewError("boom");
  struct Case {
    base::Error err;
    std::string text;
  };
  // The optional callback fills in the fields that the message of that kind prints, such as the
  // two clamps or the wrapped HAL error. Kind 9 has no text of its own and falls back to "unknown
  // error".
  const Case cases[] = {
      {MakeCreationError<CreateSamplerError>(CreateSamplerErrorKind::InvalidLodMaxClamp, "s",
                                             [](CreateSamplerError& e) {
                                               e.LodMinClamp = 2;
                                               e.LodMaxClamp = 1;
                                             }),
       "sampler \"s\": LodMaxClamp (1.000000) must be >= LodMinClamp (2.000000)"},
      {MakeCreationError<CreateShaderModuleError>(CreateShaderModuleErrorKind::HAL, "",
                                                  [&](CreateShaderModuleError& e) {
                                                    e.HALError = cause;
                                                  }),
       "shader module \"<unnamed>\": HAL error: boom"},
      {MakeCreationError<CreateComputePipelineError>(CreateComputePipelineErrorKind{9}, "c"),
       "compute pipeline \"c\": unknown error"},
      {MakeCreationError<CreateBindGroupError>(CreateBindGroupErrorKind::MissingLayout, "b"),
       "bind group \"b\": layout must not be nil"},
      {MakeCreationError<CreateCommandEncoderError>(CreateCommandEncoderErrorKind::HAL, "e",
                                                    [&](CreateCommandEncoderError& e) {
                                                      e.HALError = cause;
                                                    }),
       "command encoder \"e\": HAL error: boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.text);
  // These checks pick rows by index: row 1 wraps the cause and row 0 has none, so keep those two
  // in place when adding rows.
  EXPECT_TRUE(base::Is(cases[1].err, cause));
  EXPECT_FALSE(base::Is(cases[0].err, cause));
}

}  // namespace
}  // namespace strova::core
