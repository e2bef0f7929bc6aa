// Texture built-ins from a seeded generator, on GL (llvmpipe) and Vulkan (lavapipe,
// validation on), against a CPU model of WebGPU's sampling rules: textureLoad,
// textureDimensions, textureNumLevels and textureNumLayers, textureSampleLevel and
// textureSampleGrad with every address mode, filter, mipmap filter and LOD clamp,
// textureGather of each component, and textureSampleCompareLevel and textureGatherCompare
// with each compare function, over formats of every sample type and 1D, 2D, 2D-array, 3D
// and cube textures, from a compute shader; and textureSample, textureSampleBias and
// textureSampleCompare, whose LOD comes from the derivatives, from a fragment shader.
//
// Every sampling built-in takes a constant texel offset on 2D and 2D-array textures, and
// all but the gathers on 3D ones; two cases in three have one, each component anywhere in
// -8..7. The model adds it to the integer texel coordinates of the level read, each level
// of a mipmapped lookup alike, before the address modes wrap or clamp them. Depth
// textures are 2D, 2D arrays or cubes, drawn layer by layer into one level.
//
// Coordinates keep clear of the points where a rule switches (a texel edge for nearest
// filtering, the middle between two levels for nearest mipmaps), so that the expected value
// is the rule's and not a rounding's: sampled sizes are powers of two and coordinates
// (k + f) / size with f in {0.2, 0.35, 0.65, 0.8}; fragment-stage points, a pixel apart,
// are left unchecked where that does not hold. Offsets are whole texels and move no
// coordinate nearer such a point.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "strova/conformance/texture_cases.h"

namespace strova::conformance {
namespace {

enum class Dim { k1D, k2D, k2DArray, k3D, Cube };
// Sample, SampleBias and SampleCompare run in a fragment shader, one invocation a pixel
// of a kWidth x kHeight target; the others in a compute shader, one invocation a point.
enum class Builtin {
  Load, Dimensions, SampleLevel, SampleGrad, Gather, CompareLevel, GatherCompare, Sample, SampleBias, SampleCompare
};

std::string_view Name(Dim d) {
  constexpr std::string_view names[] = {"1d", "2d", "2d_array", "3d", "cube"};
  return names[static_cast<int>(d)];
}
std::string_view Name(Builtin b) {
  constexpr std::string_view names[] = {"textureLoad",   "textureDimensions",         "textureSampleLevel",
                                        "textureSampleGrad", "textureGather", "textureSampleCompareLevel",
                                        "textureGatherCompare", "textureSample", "textureSampleBias",
                                        "textureSampleCompare"};
  return names[static_cast<int>(b)];
}

proxel::TextureViewDimension ViewDimension(Dim d) {
  using V = proxel::TextureViewDimension;
  constexpr V dims[] = {V::k1D, V::k2D, V::k2DArray, V::k3D, V::Cube};
  return dims[static_cast<int>(d)];
}

// One invocation's inputs: a = (u, v, w, level or lod), b = (layer, x, y, z or depth
// reference or gradient scale). A fragment-stage case passes its `frag` as a and its
// layer and depth reference as b.
struct Point {
  std::array<float, 4> a{}, b{};
};

struct Case {
  uint32_t seed = 0;
  TextureFormat format{};
  Dim dim{};
  Builtin builtin{};
  uint32_t w = 1, h = 1, d = 1, mips = 1;  // d: layers, or depth of a 3D texture
  SamplerDescriptor sampler;
  uint32_t component = 0;  // of a gather
  // In texels of the level read, added before the address modes apply; z of 3D only.
  std::optional<std::array<int, 3>> offset;
  // Of a fragment-stage case: pixel (x, y) samples at frag.xy + (x + 0.5, y + 0.5) *
  // frag.z / size, a LOD of log2(frag.z), biased by frag.w; `layer` of an array.
  std::array<float, 4> frag{};
  uint32_t layer = 0;
  float reference = 0;  // of a fragment-stage comparison

  bool Fragment() const {
    return builtin == Builtin::Sample || builtin == Builtin::SampleBias || builtin == Builtin::SampleCompare;
  }
  bool Compares() const {
    return builtin == Builtin::CompareLevel || builtin == Builtin::GatherCompare || builtin == Builtin::SampleCompare;
  }
  std::vector<Point> points;

  std::string Describe() const {
    const auto& s = sampler;
    return fmt::format(
        "seed {}: {} on {} {} {}x{}x{} mips {}; address {} {} {}, mag {} min {} mip {}, lod {}..{}, compare {}, "
        "component {}, offset {}",
        seed, Name(builtin), format, Name(dim), w, h, d, mips, s.AddressModeU, s.AddressModeV, s.AddressModeW,
        s.MagFilter, s.MinFilter, s.MipmapFilter, s.LodMinClamp, s.LodMaxClamp, s.Compare, component,
        offset ? fmt::format("({})", fmt::join(std::span(offset->data(), dim == Dim::k3D ? 3 : 2), ", ")) : "none");
  }
};

// ---------------------------------------------------------------------------------------
// The CPU model.

int Wrap(int i, int size, proxel::AddressMode mode) {
  switch (mode) {
    case proxel::AddressMode::Repeat: return ((i % size) + size) % size;
    case proxel::AddressMode::MirrorRepeat: {
      const int m = ((i % (2 * size)) + 2 * size) % (2 * size);
      return m < size ? m : 2 * size - 1 - m;
    }
    default: return std::clamp(i, 0, size - 1);
  }
}

bool Compare(proxel::CompareFunction f, float ref, float texel) {
  using C = proxel::CompareFunction;
  switch (f) {
    case C::Never: return false;
    case C::Less: return ref < texel;
    case C::Equal: return ref == texel;
    case C::LessEqual: return ref <= texel;
    case C::Greater: return ref > texel;
    case C::NotEqual: return ref != texel;
    case C::GreaterEqual: return ref >= texel;
    default: return true;
  }
}

class Model {
 public:
  Model(const Case& c, std::vector<TexelLevel> levels) : c_(c), levels_(std::move(levels)) {}

  std::array<uint32_t, 4> Expected(const Point& p) const {
    switch (c_.builtin) {
      case Builtin::Load: {
        const auto& l = levels_[static_cast<size_t>(p.a[3])];
        const uint32_t z = c_.dim == Dim::k2DArray ? static_cast<uint32_t>(p.b[0]) : static_cast<uint32_t>(p.b[3]);
        auto bits = l.Bits(static_cast<uint32_t>(p.b[1]), static_cast<uint32_t>(p.b[2]), z);
        if (c_.format == TextureFormat::Depth16Unorm) bits[3] = 0;  // a depth load is one f32
        return bits;
      }
      case Builtin::Dimensions: {
        const auto& l = levels_[static_cast<size_t>(p.a[3])];
        switch (c_.dim) {
          case Dim::k1D: return {l.w, 0, c_.mips, 0};
          case Dim::k2D:
          case Dim::Cube: return {l.w, l.h, c_.mips, 0};
          case Dim::k2DArray: return {l.w, l.h, c_.mips, c_.d};
          case Dim::k3D: return {l.w, l.h, l.d, c_.mips};
        }
        return {};
      }
      case Builtin::SampleLevel:
      case Builtin::Sample:
      case Builtin::SampleBias: return Bits(SampleLevel(p, p.a[3]));
      // Gradients of b.w texels a step along each axis: a LOD of log2(b.w).
      case Builtin::SampleGrad: return Bits(SampleLevel(p, std::log2(p.b[3])));
      case Builtin::Gather:
      case Builtin::GatherCompare: {
        const auto& l = levels_[0];
        const Footprint f = footprint(p, l);
        const bool compare = c_.builtin == Builtin::GatherCompare;
        auto at = [&](int i, int j) {
          return compare ? std::bit_cast<uint32_t>(texel(l, f.x[i], f.y[j], f.layer, p, true)[0])
                         : l.Bits(f.x[i], f.y[j], f.layer)[c_.component];
        };
        return {at(0, 1), at(1, 1), at(1, 0), at(0, 0)};
      }
      case Builtin::CompareLevel: return Bits(SampleLevel(p, 0.0f, true));
      case Builtin::SampleCompare: return Bits(SampleLevel(p, p.a[3], true));
    }
    return {};
  }

 private:
  // The 2 x 2 texels about a point on one level, wrapped, and the weights of the second
  // of each pair.
  struct Footprint {
    uint32_t x[2], y[2], z[2], layer;
    float ax, ay, az;
  };

  static std::array<uint32_t, 4> Bits(const std::array<float, 4>& v) {
    return {std::bit_cast<uint32_t>(v[0]), std::bit_cast<uint32_t>(v[1]), std::bit_cast<uint32_t>(v[2]),
            std::bit_cast<uint32_t>(v[3])};
  }

  // The face and face coordinates a cube direction selects (the major axis's face).
  static void CubeFace(const std::array<float, 4>& dir, uint32_t* face, float* s, float* t) {
    const float x = dir[0], y = dir[1], z = dir[2];
    const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    float sc, tc, m;
    if (ax >= ay && ax >= az) {
      *face = x > 0 ? 0 : 1, sc = x > 0 ? -z : z, tc = -y, m = ax;
    } else if (ay >= az) {
      *face = y > 0 ? 2 : 3, sc = x, tc = y > 0 ? z : -z, m = ay;
    } else {
      *face = z > 0 ? 4 : 5, sc = z > 0 ? x : -x, tc = -y, m = az;
    }
    *s = (sc / m + 1.0f) / 2.0f;
    *t = (tc / m + 1.0f) / 2.0f;
  }

  Footprint footprint(const Point& p, const TexelLevel& l, bool linear = true) const {
    float s = p.a[0], t = p.a[1], r = p.a[2];
    uint32_t layer = c_.dim == Dim::k2DArray ? static_cast<uint32_t>(p.b[0]) : 0;
    if (c_.dim == Dim::Cube) CubeFace(p.a, &layer, &s, &t);
    const float half = linear ? 0.5f : 0.0f;
    const float u = s * static_cast<float>(l.w) - half, v = t * static_cast<float>(l.h) - half;
    const float wz = r * static_cast<float>(l.d) - half;
    Footprint f{};
    const auto& sd = c_.sampler;
    auto axis = [&](float coord, uint32_t size, proxel::AddressMode mode, uint32_t* out, float* alpha, int offset = 0) {
      const float fl = std::floor(coord);
      const int i = static_cast<int>(fl) + offset;
      out[0] = static_cast<uint32_t>(Wrap(i, static_cast<int>(size), mode));
      out[1] = static_cast<uint32_t>(Wrap(i + 1, static_cast<int>(size), mode));
      *alpha = coord - fl;
    };
    const std::array<int, 3> offset = c_.offset.value_or(std::array<int, 3>{0, 0, 0});
    axis(u, l.w, sd.AddressModeU, f.x, &f.ax, offset[0]);
    axis(v, l.h, sd.AddressModeV, f.y, &f.ay, offset[1]);
    if (c_.dim == Dim::k3D) {
      axis(wz, l.d, sd.AddressModeW, f.z, &f.az, offset[2]);
    } else {
      f.z[0] = f.z[1] = layer, f.az = 0;
    }
    f.layer = layer;
    return f;
  }

  std::array<float, 4> texel(const TexelLevel& l, uint32_t x, uint32_t y, uint32_t z, const Point& p,
                             bool compare) const {
    auto v = l.Value(x, y, z);
    if (!compare) return v;
    return {Compare(c_.sampler.Compare, p.b[3], v[0]) ? 1.0f : 0.0f, 0, 0, 0};
  }

  std::array<float, 4> filtered(const Point& p, uint32_t level, bool linear, bool compare) const {
    const TexelLevel& l = levels_[level];
    const Footprint f = footprint(p, l, linear);
    if (!linear) return texel(l, f.x[0], f.y[0], f.z[0], p, compare);
    std::array<float, 4> out{};
    const bool three = c_.dim == Dim::k3D;
    for (int k = 0; k < (three ? 2 : 1); ++k) {
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          const float weight = (i ? f.ax : 1 - f.ax) * (j ? f.ay : 1 - f.ay) * (three ? (k ? f.az : 1 - f.az) : 1.0f);
          const auto t = texel(l, f.x[i], f.y[j], f.z[k], p, compare);
          for (int c = 0; c < 4; ++c) out[c] += weight * t[c];
        }
      }
    }
    return out;
  }

  std::array<float, 4> SampleLevel(const Point& p, float lod, bool compare = false) const {
    using F = proxel::FilterMode;
    const auto& sd = c_.sampler;
    const float lambda = std::clamp(lod, sd.LodMinClamp, sd.LodMaxClamp);
    const bool linear = (lambda <= 0 ? sd.MagFilter : sd.MinFilter) == F::Linear;
    const float q = static_cast<float>(c_.mips - 1);
    const float dl = std::clamp(lambda, 0.0f, q);
    if (sd.MipmapFilter != F::Linear) {
      return filtered(p, static_cast<uint32_t>(std::ceil(dl + 0.5f) - 1), linear, compare);
    }
    const float hi = std::floor(dl);
    const float delta = dl - hi;
    const uint32_t lo = static_cast<uint32_t>(hi);
    const auto a = filtered(p, lo, linear, compare);
    if (delta == 0) return a;
    const auto b = filtered(p, std::min(lo + 1, c_.mips - 1), linear, compare);
    std::array<float, 4> out;
    for (int c = 0; c < 4; ++c) out[c] = (1 - delta) * a[c] + delta * b[c];
    return out;
  }

  const Case& c_;
  std::vector<TexelLevel> levels_;

 public:
  // Whether a fragment-stage point lies within a hundredth of a texel of a nearest
  // filter's edge on a level it reads, where the derivatives' rounding may decide.
  bool Ambiguous(const Point& p) const {
    using F = proxel::FilterMode;
    const auto& sd = c_.sampler;
    const float lambda = std::clamp(p.a[3], sd.LodMinClamp, sd.LodMaxClamp);
    if ((lambda <= 0 ? sd.MagFilter : sd.MinFilter) == F::Linear) return false;
    const float dl = std::clamp(lambda, 0.0f, static_cast<float>(c_.mips - 1));
    for (uint32_t level : {static_cast<uint32_t>(std::floor(dl)), std::min(static_cast<uint32_t>(std::floor(dl)) + 1, c_.mips - 1)}) {
      for (const auto& [coord, size] : {std::pair{p.a[0], levels_[level].w}, std::pair{p.a[1], levels_[level].h}}) {
        const float texels = coord * static_cast<float>(size);
        const float f = texels - std::floor(texels);
        if (f < 0.01f || f > 0.99f) return true;
      }
    }
    return false;
  }
};

// ---------------------------------------------------------------------------------------
// The generator.

class Generator {
 public:
  explicit Generator(uint32_t seed) : seed_(seed), rng_(seed) {}

  Case Next() {
    Case c;
    c.seed = seed_;
    const TextureFormat formats[] = {TextureFormat::RGBA8Unorm, TextureFormat::RGBA8Snorm, TextureFormat::R8Unorm,
                                     TextureFormat::RG8Unorm,   TextureFormat::RGBA16Float, TextureFormat::R32Float,
                                     TextureFormat::RGBA32Float, TextureFormat::RGBA8Uint,  TextureFormat::R32Sint,
                                     TextureFormat::RG32Uint,   TextureFormat::Depth16Unorm, TextureFormat::Depth16Unorm,
                                     TextureFormat::Depth16Unorm, TextureFormat::Depth16Unorm};
    // Depth four times: three built-ins of its own, and two of them on two dimensions.
    c.format = pick(formats);
    const SampleKind kind = KindOf(c.format);
    // What each kind of format allows: loads and sizes everywhere; sampling for floats,
    // gathers for colour formats, comparisons for depth.
    std::vector<Builtin> builtins = {Builtin::Load, Builtin::Dimensions};
    if (kind == SampleKind::Float || kind == SampleKind::Unfilterable) {
      builtins.insert(builtins.end(), {Builtin::SampleLevel, Builtin::SampleLevel, Builtin::SampleGrad,
                                       Builtin::Sample, Builtin::SampleBias});
    }
    if (kind != SampleKind::Depth) builtins.push_back(Builtin::Gather);
    if (kind == SampleKind::Depth) {
      builtins.insert(builtins.end(), {Builtin::CompareLevel, Builtin::GatherCompare, Builtin::SampleCompare});
    }
    c.builtin = pick(builtins);
    std::vector<Dim> dims;
    switch (c.builtin) {
      case Builtin::Load: dims = {Dim::k1D, Dim::k2D, Dim::k2DArray, Dim::k3D}; break;
      case Builtin::Dimensions: dims = {Dim::k1D, Dim::k2D, Dim::k2DArray, Dim::k3D, Dim::Cube}; break;
      case Builtin::SampleLevel: dims = {Dim::k2D, Dim::k2DArray, Dim::k3D, Dim::Cube}; break;
      case Builtin::SampleGrad: dims = {Dim::k2D, Dim::k2DArray, Dim::k3D}; break;
      case Builtin::Sample:
      case Builtin::SampleBias:
      case Builtin::SampleCompare:
      case Builtin::Gather: dims = {Dim::k2D, Dim::k2DArray}; break;
      case Builtin::CompareLevel:
      case Builtin::GatherCompare: dims = {Dim::k2D, Dim::k2DArray, Dim::Cube}; break;
    }
    // Depth textures are drawn layer by layer, a pass into each layer: 2D, 2D arrays and
    // cubes (six layers), no 1D or 3D.
    if (kind == SampleKind::Depth) std::erase_if(dims, [](Dim d) { return d == Dim::k1D || d == Dim::k3D; });
    c.dim = pick(dims);
    // Sampled sizes are powers of two, so that every level's coordinates stay clear of
    // texel edges; loaded ones any size.
    const bool sampled = c.builtin != Builtin::Load && c.builtin != Builtin::Dimensions;
    auto size = [&](uint32_t most) { return sampled ? 1u << (rng_() % (std::bit_width(most))) : 1 + rng_() % most; };
    switch (c.dim) {
      case Dim::k1D: c.w = 1 + rng_() % 16; break;
      case Dim::k2D: c.w = size(8), c.h = size(8); break;
      case Dim::k2DArray: c.w = size(8), c.h = size(8), c.d = 2 + rng_() % 3; break;
      case Dim::k3D: c.w = size(4), c.h = size(4), c.d = size(4); break;
      case Dim::Cube: c.w = c.h = 2u << (rng_() % 2), c.d = 6; break;
    }
    const uint32_t largest = std::max({c.w, c.h, c.dim == Dim::k3D ? c.d : 1u});
    // One level for depth textures (drawn into level 0: OpenGL views one level of a 2D
    // texture only as a whole), 1D textures, cubes (whose edges the model leaves out) and
    // gathers (which read level 0).
    const bool oneLevel = c.dim == Dim::k1D || c.dim == Dim::Cube || kind == SampleKind::Depth ||
                          c.builtin == Builtin::Gather;
    c.mips = oneLevel ? 1 : 1 + rng_() % std::bit_width(largest);
    makeSampler(c, kind);
    if (c.builtin == Builtin::Gather) c.component = rng_() % 4;
    // Every sampling built-in takes an offset on 2D, 2D-array and (outside gathers) 3D
    // textures; two cases in three have one, each component in -8..7.
    if (sampled && c.dim != Dim::Cube && rng_() % 3 != 0) {
      c.offset = std::array<int, 3>{};
      for (int i = 0; i < (c.dim == Dim::k3D ? 3 : 2); ++i) (*c.offset)[i] = static_cast<int>(rng_() % 16) - 8;
    }
    if (c.Fragment()) {
      fragmentPoints(c);
    } else {
      for (int i = 0; i < 8; ++i) c.points.push_back(point(c));
    }
    return c;
  }

 private:
  template <class T, size_t N>
  T pick(const T (&from)[N]) {
    return from[rng_() % N];
  }
  template <class T>
  T pick(const std::vector<T>& from) {
    return from[rng_() % from.size()];
  }

  void makeSampler(Case& c, SampleKind kind) {
    using A = proxel::AddressMode;
    using F = proxel::FilterMode;
    const A modes[] = {A::ClampToEdge, A::Repeat, A::MirrorRepeat};
    const F filters[] = {F::Nearest, F::Linear};
    auto& s = c.sampler;
    s.AddressModeU = pick(modes), s.AddressModeV = pick(modes), s.AddressModeW = pick(modes);
    s.MagFilter = pick(filters), s.MinFilter = pick(filters), s.MipmapFilter = pick(filters);
    if (kind == SampleKind::Unfilterable || kind == SampleKind::Uint || kind == SampleKind::Sint) {
      s.MagFilter = s.MinFilter = s.MipmapFilter = F::Nearest;
    }
    const float mins[] = {0.0f, 0.0f, 0.25f, 1.0f};
    const float maxes[] = {32.0f, 32.0f, 1.25f, 2.3f};
    s.LodMinClamp = pick(mins);
    s.LodMaxClamp = std::max(pick(maxes), s.LodMinClamp);
    if (c.Compares()) {
      const proxel::CompareFunction fns[] = {
          proxel::CompareFunction::Never,   proxel::CompareFunction::Less,     proxel::CompareFunction::Equal,
          proxel::CompareFunction::LessEqual, proxel::CompareFunction::Greater, proxel::CompareFunction::NotEqual,
          proxel::CompareFunction::GreaterEqual, proxel::CompareFunction::Always};
      s.Compare = pick(fns);
      s.LodMinClamp = 0;  // level 0 is magnified: the mag filter decides
    }
  }

  // A coordinate on an axis of `size` texels, up to one size beyond either edge.
  float coordinate(uint32_t size) {
    const float fractions[] = {0.2f, 0.35f, 0.65f, 0.8f};
    const int n = static_cast<int>(size);
    const int k = static_cast<int>(rng_() % (3 * size)) - n;
    return (static_cast<float>(k) + pick(fractions)) / static_cast<float>(n);
  }

  // A LOD of -1, 1 or 2 from the derivatives, biased by up to a quarter (never near 0,
  // where magnification turns to minification, nor near a half).
  void fragmentPoints(Case& c) {
    const float scales[] = {0.5f, 2.0f, 4.0f};
    const float biases[] = {0.0f, 0.25f, -0.25f};
    c.frag = {coordinate(c.w), coordinate(c.h), pick(scales), c.builtin == Builtin::SampleBias ? pick(biases) : 0.0f};
    if (c.dim == Dim::k2DArray) c.layer = rng_() % c.d;
    if (c.builtin == Builtin::SampleCompare) c.reference = pick(kReferences);
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        Point p;
        p.a[0] = c.frag[0] + (static_cast<float>(x) + 0.5f) * c.frag[2] / static_cast<float>(c.w);
        p.a[1] = c.frag[1] + (static_cast<float>(y) + 0.5f) * c.frag[2] / static_cast<float>(c.h);
        p.a[3] = std::log2(c.frag[2]) + c.frag[3];
        p.b[0] = static_cast<float>(c.layer);
        p.b[3] = c.reference;
        c.points.push_back(p);
      }
    }
  }

  Point point(const Case& c) {
    Point p;
    if (c.builtin == Builtin::Load || c.builtin == Builtin::Dimensions) {
      const uint32_t level = rng_() % c.mips;
      auto at = [&](uint32_t v) { return std::max(v >> level, 1u); };
      p.a[3] = static_cast<float>(level);
      p.b[1] = static_cast<float>(rng_() % at(c.w));
      p.b[2] = static_cast<float>(rng_() % at(c.h));
      p.b[3] = static_cast<float>(rng_() % (c.dim == Dim::k3D ? at(c.d) : 1));
      p.b[0] = static_cast<float>(rng_() % (c.dim == Dim::k2DArray ? c.d : 1));
      return p;
    }
    if (c.dim == Dim::Cube) {
      // A direction to a face's inside: its footprint stays on the face.
      const uint32_t face = rng_() % 6;
      auto inner = [&] {
        const float fractions[] = {0.2f, 0.35f, 0.65f, 0.8f};
        const float texels = 0.5f + static_cast<float>(rng_() % (c.w - 1)) + pick(fractions);
        return texels / static_cast<float>(c.w) * 2 - 1;
      };
      const float sc = inner(), tc = inner();
      const std::array<float, 3> dirs[6] = {{1, -tc, -sc}, {-1, -tc, sc}, {sc, 1, tc},
                                            {sc, -1, -tc}, {sc, -tc, 1}, {-sc, -tc, -1}};
      p.a = {dirs[face][0], dirs[face][1], dirs[face][2], 0};
    } else {
      p.a[0] = coordinate(c.w);
      p.a[1] = coordinate(c.h);
      p.a[2] = c.dim == Dim::k3D ? coordinate(c.d) : 0.0f;
    }
    const float lods[] = {-0.5f, 0.0f, 0.25f, 0.75f, 1.25f, 1.6f, 2.3f, 3.0f, 7.0f};
    p.a[3] = pick(lods);
    if (c.dim == Dim::k2DArray) p.b[0] = static_cast<float>(rng_() % c.d);
    if (c.builtin == Builtin::SampleGrad) {
      // Powers of two, whose logarithm no approximation misses.
      const float scales[] = {0.5f, 1.0f, 2.0f, 4.0f, 8.0f};
      p.b[3] = pick(scales);
    }
    if (c.Compares()) p.b[3] = pick(kReferences);
    return p;
  }

  // Depth references: halfway between two stored depths, or the exactly stored ends.
  static constexpr float kReferences[] = {0.0f,      1.0f,      0.5f / 16,  3.5f / 16,
                                          7.5f / 16, 8.5f / 16, 12.5f / 16, 15.5f / 16};

  uint32_t seed_;
  std::mt19937 rng_;
};

// A case's offset as the built-ins' last argument, or nothing.
std::string OffsetArgument(const Case& c) {
  if (!c.offset) return "";
  const auto& o = *c.offset;
  return c.dim == Dim::k3D ? fmt::format(", vec3<i32>({}, {}, {})", o[0], o[1], o[2])
                           : fmt::format(", vec2<i32>({}, {})", o[0], o[1]);
}

// The fragment shader of a case's built-in: one invocation a pixel, writing its result
// at its pixel's index. The target is two triangles split along the diagonal from its top
// left corner (see SplitQuad).
std::string FragmentShader(const Case& c) {
  const std::string_view layer = c.dim == Dim::k2DArray ? ", i32(b.x)" : "";
  const std::string offset = OffsetArgument(c);
  std::string texture = fmt::format("texture_{}<f32>", Name(c.dim)), sampler = "sampler", sample;
  switch (c.builtin) {
    case Builtin::SampleBias: sample = fmt::format("textureSampleBias(t, s, uv{}, a.w{})", layer, offset); break;
    case Builtin::SampleCompare:
      texture = fmt::format("texture_depth_{}", Name(c.dim)), sampler = "sampler_comparison";
      sample = fmt::format("vec4<f32>(textureSampleCompare(t, s, uv{}, b.w{}), 0.0, 0.0, 0.0)", layer, offset);
      break;
    default: sample = fmt::format("textureSample(t, s, uv{}{})", layer, offset);
  }
  return fmt::format(R"(
@group(0) @binding(0) var t: {};
@group(0) @binding(1) var s: {};
@group(0) @binding(2) var<storage, read> coords: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read_write> out: array<vec4<u32>>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {{
  let corners = array<vec2<f32>, 6>(vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0), vec2<f32>(1.0, -1.0),
                                    vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, -1.0));
  return vec4<f32>(corners[i], 0.0, 1.0);
}}
@fragment fn main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {{
  let a = coords[0];
  let b = coords[1];
  let uv = a.xy + p.xy * a.z / vec2<f32>(textureDimensions(t));
  out[u32(p.y) * {}u + u32(p.x)] = bitcast<vec4<u32>>({});
  return vec4<f32>(0.0);
}}
)",
                     texture, sampler, kWidth, sample);
}

// The compute shader of a case's built-in, dimension and sample type.
std::string Shader(const Case& c) {
  const SampleKind kind = KindOf(c.format);
  const std::string_view type = SampleTypeName(c.format);
  const bool depth = kind == SampleKind::Depth;
  const std::string texture = depth ? fmt::format("texture_depth_{}", Name(c.dim))
                                    : fmt::format("texture_{}<{}>", Name(c.dim), type);
  std::string sampler, expr;
  const std::string_view layer = c.dim == Dim::k2DArray ? ", i32(b.x)" : "";
  const std::string_view coords = c.dim == Dim::k3D || c.dim == Dim::Cube ? "a.xyz" : "a.xy";
  const std::string offset = OffsetArgument(c);
  switch (c.builtin) {
    case Builtin::Load: {
      const std::string_view at = c.dim == Dim::k1D   ? "i32(b.y)"
                                  : c.dim == Dim::k3D ? "vec3<i32>(b.yzw)"
                                                      : "vec2<i32>(b.yz)";
      expr = fmt::format("textureLoad(t, {}{}, i32(a.w))", at, layer);
      if (depth) expr = fmt::format("vec4<f32>({}, 0.0, 0.0, 0.0)", expr);
      break;
    }
    case Builtin::Dimensions: {
      const std::string_view size = "textureDimensions(t, u32(a.w))";
      switch (c.dim) {
        case Dim::k1D: return fmt::format(R"(
@group(0) @binding(0) var t: {};
@group(0) @binding(2) var<storage, read> coords: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read_write> out: array<vec4<u32>>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {{
  let a = coords[2u * id.x];
  out[id.x] = vec4<u32>({}, 0u, textureNumLevels(t), 0u);
}}
)",
                                          texture, size);
        case Dim::k3D: expr = fmt::format("vec4<u32>({}, textureNumLevels(t))", size); break;
        case Dim::k2DArray: expr = fmt::format("vec4<u32>({}, textureNumLevels(t), textureNumLayers(t))", size); break;
        default: expr = fmt::format("vec4<u32>({}, textureNumLevels(t), 0u)", size);
      }
      break;
    }
    case Builtin::SampleLevel:
      sampler = "sampler";
      expr = fmt::format("textureSampleLevel(t, s, {}{}, a.w{})", coords, layer, offset);
      break;
    case Builtin::Gather:
      sampler = "sampler";
      expr = fmt::format("textureGather({}, t, s, {}{}{})", c.component, coords, layer, offset);
      break;
    case Builtin::SampleGrad: {
      sampler = "sampler";
      const bool three = c.dim == Dim::k3D;
      const std::string g = fmt::format("b.w / vec{}<f32>(textureDimensions(t))", three ? 3 : 2);
      expr = three ? fmt::format("textureSampleGrad(t, s, a.xyz, vec3<f32>(({}).x, 0.0, 0.0), "
                                 "vec3<f32>(0.0, ({}).y, 0.0){})",
                                 g, g, offset)
                   : fmt::format("textureSampleGrad(t, s, a.xy{}, vec2<f32>(({}).x, 0.0), vec2<f32>(0.0, ({}).y){})",
                                 layer, g, g, offset);
      break;
    }
    case Builtin::CompareLevel:
      sampler = "sampler_comparison";
      expr = fmt::format("vec4<f32>(textureSampleCompareLevel(t, s, {}{}, b.w{}), 0.0, 0.0, 0.0)", coords, layer,
                         offset);
      break;
    case Builtin::GatherCompare:
      sampler = "sampler_comparison";
      expr = fmt::format("textureGatherCompare(t, s, {}{}, b.w{})", coords, layer, offset);
      break;
    case Builtin::Sample:
    case Builtin::SampleBias:
    case Builtin::SampleCompare: return FragmentShader(c);
  }
  return fmt::format(R"(
@group(0) @binding(0) var t: {};
{}
@group(0) @binding(2) var<storage, read> coords: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read_write> out: array<vec4<u32>>;
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {{
  let a = coords[2u * id.x];
  let b = coords[2u * id.x + 1u];
  out[id.x] = bitcast<vec4<u32>>({});
}}
)",
                     texture, sampler.empty() ? "" : fmt::format("@group(0) @binding(1) var s: {};", sampler), expr);
}

// Whether the 2 x 2 quad of pixel i of the kWidth x kHeight target has pixels on both
// sides of the diagonal the fragment shader's two triangles share (or on it). Where a
// quad is split, llvmpipe and lavapipe take the derivatives of the helper lanes from the
// other triangle's quad and come out with another LOD; such pixels are not checked.
bool SplitQuad(uint32_t i) {
  const uint32_t qx = (i % kWidth) & ~1u, qy = (i / kWidth) & ~1u;
  int above = 0;
  for (uint32_t y = qy; y < qy + 2; ++y) {
    for (uint32_t x = qx; x < qx + 2; ++x) {
      // Below the line y = x * kHeight / kWidth when positive; 0 on it.
      const float side = (static_cast<float>(y) + 0.5f) * kWidth - (static_cast<float>(x) + 0.5f) * kHeight;
      if (side == 0) return true;
      above += side < 0 ? 1 : 0;
    }
  }
  return above != 0 && above != 4;
}

class TextureBuiltinsTest : public TextureTest {};

TEST_P(TextureBuiltinsTest, AgreeWithTheSamplingRules) {
#if defined(__SANITIZE_THREAD__)
  // The drivers compile a shader for every sampler state; past a few dozen, their JIT holds
  // more locks at once than ThreadSanitizer's deadlock detector tracks, and it aborts.
  // Nothing here runs concurrently: AddressSanitizer's run covers the table.
  GTEST_SKIP() << "the drivers' shader compiler exceeds ThreadSanitizer's lock tracking";
#endif
  constexpr uint32_t kCases = 300;
  int failed = 0;
  std::map<Builtin, int> made, offsets;
  int depthArrays = 0;
  int ambiguous = 0;  // fragment-stage points left unchecked
  for (uint32_t seed = 1; seed <= kCases && failed < 10; ++seed) {
    const Case c = Generator(seed).Next();
    ++made[c.builtin];
    offsets[c.builtin] += c.offset ? 1 : 0;
    depthArrays += KindOf(c.format) == SampleKind::Depth && c.dim == Dim::k2DArray ? 1 : 0;
    SCOPED_TRACE(c.Describe());
    const bool cube = c.dim == Dim::Cube;
    TextureDescriptor d{"t", {c.w, c.h, c.d}, c.mips, 1,
                        c.dim == Dim::k1D ? TextureDimension::k1D
                        : c.dim == Dim::k3D ? TextureDimension::k3D
                                            : TextureDimension2D,
                        c.format, TextureUsageTextureBinding | TextureUsageCopyDst, {}};
    const bool depth = KindOf(c.format) == SampleKind::Depth;
    if (depth) d.Usage = TextureUsageTextureBinding | TextureUsageRenderAttachment;
    if (cube) d.ViewFormats = {c.format};
    auto t = device_->CreateTexture(&d);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    TexelSource source(c.format, c.seed * 7919);
    std::vector<TexelLevel> levels;
    for (uint32_t m = 0; m < c.mips; ++m) {
      auto at = [&](uint32_t v) { return std::max(v >> m, 1u); };
      levels.push_back(source.Level(at(c.w), c.dim == Dim::k1D ? 1 : at(c.h), c.dim == Dim::k3D ? at(c.d) : c.d));
      if (depth) {
        FillDepth(*t, levels.back());
      } else {
        ASSERT_TRUE(Upload(*t, m, levels.back()));
      }
    }
    std::shared_ptr<Sampler> sampler;
    auto samplerType = proxel::SamplerBindingType::Filtering;
    if (c.builtin != Builtin::Load && c.builtin != Builtin::Dimensions) {
      sampler = Must(device_->CreateSampler(&c.sampler));
      const SampleKind kind = KindOf(c.format);
      if (c.Compares()) {
        samplerType = proxel::SamplerBindingType::Comparison;
      } else if (kind != SampleKind::Float) {
        samplerType = proxel::SamplerBindingType::NonFiltering;
      }
    }
    std::vector<float> coords;
    if (c.Fragment()) {
      coords.insert(coords.end(), c.frag.begin(), c.frag.end());
      coords.insert(coords.end(), {static_cast<float>(c.layer), 0, 0, c.reference});
    }
    for (const Point& p : c.points) {
      if (c.Fragment()) break;
      coords.insert(coords.end(), p.a.begin(), p.a.end());
      coords.insert(coords.end(), p.b.begin(), p.b.end());
    }
    const auto n = static_cast<uint32_t>(c.points.size());
    const auto got = Run(Shader(c), *t, ViewDimension(c.dim), sampler, samplerType, n, n, coords, c.Fragment());
    ASSERT_EQ(got.size(), n);
    const Model model(c, std::move(levels));
    const SampleKind kind = KindOf(c.format);
    const bool floats = c.builtin != Builtin::Dimensions && kind != SampleKind::Uint && kind != SampleKind::Sint;
    using F = proxel::FilterMode;
    const bool filtered = (c.builtin == Builtin::SampleLevel || c.builtin == Builtin::SampleGrad ||
                           c.builtin == Builtin::CompareLevel || c.Fragment()) &&
                          (c.sampler.MagFilter == F::Linear || c.sampler.MinFilter == F::Linear ||
                           c.sampler.MipmapFilter == F::Linear);
    for (uint32_t i = 0; i < n; ++i) {
      if (c.Fragment() && (SplitQuad(i) || model.Ambiguous(c.points[i]))) {
        ++ambiguous;
        continue;
      }
      const auto want = model.Expected(c.points[i]);
      // Filtering weighs texels in fixed point (8 bits of fraction on both drivers).
      const bool ok = SameTexel(got[i], want, floats, filtered ? 1.0f / 64 : 1e-6f);
      EXPECT_TRUE(ok) << "point " << i << " (" << fmt::format("{}", fmt::join(c.points[i].a, ", ")) << " / "
                      << fmt::format("{}", fmt::join(c.points[i].b, ", ")) << "): " << ShowTexel(got[i], floats)
                      << " for " << ShowTexel(want, floats);
      if (!ok) {
        ++failed;
        break;
      }
    }
  }
  // Split quads are half of the target: at most a little more goes unchecked.
  EXPECT_LT(ambiguous, (made[Builtin::Sample] + made[Builtin::SampleBias] + made[Builtin::SampleCompare]) * 20);
  // Every built-in is drawn often enough to matter, every one that samples with offsets too.
  for (int i = 0; i <= static_cast<int>(Builtin::SampleCompare); ++i) {
    const auto b = static_cast<Builtin>(i);
    EXPECT_GE(made[b], 10) << Name(b);
    if (b != Builtin::Load && b != Builtin::Dimensions) {
      EXPECT_GE(offsets[b], 4) << Name(b);
    }
  }
  EXPECT_GE(depthArrays, 10);
}

INSTANTIATE_TEST_SUITE_P(Backends, TextureBuiltinsTest, ::testing::ValuesIn(kTextureBackends), CaseName);

}  // namespace
}  // namespace strova::conformance
