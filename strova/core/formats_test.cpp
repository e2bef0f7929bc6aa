/*
 * Checks the format capability functions against tables of formats and expected answers, with
 * single expectations for the plain yes-or-no questions. The rows are mostly chosen in pairs on
 * either side of a rule, so that a rule made too loose or too strict changes at least one answer.
 * Table rows use EXPECT and print their format, so one wrong row is identified and does not stop
 * the rest.
 */
#include "strova/core/formats.h"

#include <gtest/gtest.h>

namespace strova::core {
namespace {

using F = proxel::TextureFormat;
using A = proxel::TextureAspect;
using S = proxel::TextureSampleType;

// Covers the exact matches and the one-way allowance for UnfilterableFloat: RGBA8Unorm and
// Depth32Float may bind as it, but R32Float may not bind as Float.
TEST(FormatsTest, SampleTypes) {
  struct Case {
    F format;
    A aspect;
    S want;
    bool fits;
  };
  // An Undefined wish must act as Float. Depth24PlusStencil8 shows that the aspect decides, since
  // StencilOnly gives Uint and no longer Depth, while Stencil8 gives Uint even with All.
  for (const Case& c : {
           Case{F::RGBA8Unorm, A::All, S::Float, true},
           Case{F::RGBA8Unorm, A::All, S::Undefined, true},
           Case{F::RGBA8Unorm, A::All, S::UnfilterableFloat, true},
           Case{F::RGBA8Unorm, A::All, S::Uint, false},
           Case{F::R32Float, A::All, S::Float, false},
           Case{F::R32Float, A::All, S::UnfilterableFloat, true},
           Case{F::RGBA8Uint, A::All, S::Uint, true},
           Case{F::RGBA8Uint, A::All, S::Sint, false},
           Case{F::R16Sint, A::All, S::Sint, true},
           Case{F::RG11B10Ufloat, A::All, S::Float, true},
           Case{F::Depth32Float, A::All, S::Depth, true},
           Case{F::Depth32Float, A::All, S::UnfilterableFloat, true},
           Case{F::Depth32Float, A::All, S::Float, false},
           Case{F::Depth24PlusStencil8, A::StencilOnly, S::Uint, true},
           Case{F::Depth24PlusStencil8, A::StencilOnly, S::Depth, false},
           Case{F::Stencil8, A::All, S::Uint, true},
       }) {
    EXPECT_EQ(SampleTypeFits(c.format, c.aspect, c.want), c.fits)
        << proxel::ToString(c.format) << " " << proxel::ToString(c.aspect) << " as " << proxel::ToString(c.want);
  }
}

TEST(FormatsTest, CapabilitiesAndCopies) {
  EXPECT_TRUE(IsColorRenderable(F::BGRA8UnormSrgb));
  // Shows that renderability does not follow from being a colour format: this one can be sampled
  // and stored but not drawn into.
  EXPECT_FALSE(IsColorRenderable(F::RGBA8Snorm));
  EXPECT_FALSE(IsColorRenderable(F::Depth16Unorm));
  EXPECT_FALSE(IsColorRenderable(F::BC1RGBAUnorm));
  EXPECT_TRUE(IsBlendable(F::RGBA16Float));
  EXPECT_TRUE(IsBlendable(F::BGRA8UnormSrgb));
  // Renderable, yet not blendable because it is unfilterable; RGBA8Uint below fails as an integer
  // format, and RGBA8Snorm because it is not renderable.
  EXPECT_FALSE(IsBlendable(F::R32Float));
  EXPECT_FALSE(IsBlendable(F::RGBA8Uint));
  EXPECT_FALSE(IsBlendable(F::RGBA8Snorm));
  EXPECT_TRUE(IsStorageFormat(F::RGBA16Float));
  EXPECT_FALSE(IsStorageFormat(F::BGRA8Unorm));
  EXPECT_TRUE(IsReadWriteStorageFormat(F::R32Uint));
  EXPECT_FALSE(IsReadWriteStorageFormat(F::RGBA8Unorm));
  // The sRGB pairing is tested from the sRGB side, as the match must hold in both directions.
  // Swapping the channel order, as in the next line, is not a compatible view.
  EXPECT_TRUE(ViewFormatCompatible(F::BGRA8UnormSrgb, F::BGRA8Unorm));
  EXPECT_FALSE(ViewFormatCompatible(F::RGBA8Unorm, F::BGRA8Unorm));
  struct Copy {
    F format;
    A aspect;
    bool copyable;
  };
  // The combined formats show the main rules: Depth24PlusStencil8 is refused with All because no
  // single aspect is named, refused with DepthOnly because of its depth, and accepted with
  // StencilOnly. Depth32FloatStencil8 accepts either aspect when it is named. Naming an aspect
  // that the format lacks is refused, as for Stencil8 with DepthOnly.
  for (const Copy& c : {Copy{F::RGBA8Unorm, A::All, true}, Copy{F::RGBA8Unorm, A::Undefined, true},
                        Copy{F::RGBA8Unorm, A::DepthOnly, false}, Copy{F::R32Float, A::StencilOnly, false},
                        Copy{F::Depth16Unorm, A::All, true},
                        Copy{F::Depth32Float, A::DepthOnly, true}, Copy{F::Depth24Plus, A::All, false},
                        Copy{F::Depth24Plus, A::DepthOnly, false}, Copy{F::Depth24PlusStencil8, A::All, false},
                        Copy{F::Depth24PlusStencil8, A::DepthOnly, false},
                        Copy{F::Depth24PlusStencil8, A::StencilOnly, true},
                        Copy{F::Depth32FloatStencil8, A::DepthOnly, true},
                        Copy{F::Depth32FloatStencil8, A::StencilOnly, true}, Copy{F::Stencil8, A::All, true},
                        Copy{F::Stencil8, A::StencilOnly, true}, Copy{F::Stencil8, A::DepthOnly, false},
                        Copy{F::Depth16Unorm, A::StencilOnly, false}}) {
    EXPECT_EQ(CopyableAspect(c.format, c.aspect), c.copyable)
        << proxel::ToString(c.format) << " " << proxel::ToString(c.aspect);
  }
}

// The feature each format needs, at the edges of the families that need one.
TEST(FormatsTest, RequiredFeatures) {
  using Ft = proxel::Feature;
  // A typed empty optional, so that rows without a feature compare directly with what
  // RequiredFeature returns.
  const std::optional<Ft> none;
  struct Case {
    F format;
    std::optional<Ft> feature;
  };
  // The first and last format of each compressed family are both tested, since the lookup uses
  // inclusive ranges. The cast value must fall outside all of them.
  for (const Case& c : {Case{F::Undefined, none}, Case{F::RGBA32Sint, none}, Case{F::Depth32Float, none},
                        Case{F::Depth24PlusStencil8, none}, Case{F::Depth32FloatStencil8, Ft::Depth32FloatStencil8},
                        Case{F::BC1RGBAUnorm, Ft::TextureCompressionBC}, Case{F::BC7RGBAUnormSrgb, Ft::TextureCompressionBC},
                        Case{F::ETC2RGB8Unorm, Ft::TextureCompressionETC2}, Case{F::EACRG11Snorm, Ft::TextureCompressionETC2},
                        Case{F::ASTC4x4Unorm, Ft::TextureCompressionASTC},
                        Case{F::ASTC12x12UnormSrgb, Ft::TextureCompressionASTC}, Case{static_cast<F>(102), none}}) {
    EXPECT_EQ(RequiredFeature(c.format), c.feature) << proxel::ToString(c.format);
  }
}

}  // namespace
}  // namespace strova::core
