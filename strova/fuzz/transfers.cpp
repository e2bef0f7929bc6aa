#include "strova/fuzz/transfers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/testing/random.h"

namespace strova::fuzz {
namespace {

using F = proxel::TextureFormat;
using A = proxel::TextureAspect;
using TU = proxel::TextureUsage;
using BU = proxel::BufferUsage;

// Every colour format the queue writes and copies read: the uncompressed ones.
constexpr std::array<F, 43> kColourFormats = {
    F::R8Unorm,      F::R8Snorm,        F::R8Uint,       F::R8Sint,        F::R16Unorm,     F::R16Snorm,
    F::R16Uint,      F::R16Sint,        F::R16Float,     F::RG8Unorm,      F::RG8Snorm,     F::RG8Uint,
    F::RG8Sint,      F::R32Float,       F::R32Uint,      F::R32Sint,       F::RG16Unorm,    F::RG16Snorm,
    F::RG16Uint,     F::RG16Sint,       F::RG16Float,    F::RGBA8Unorm,    F::RGBA8UnormSrgb, F::RGBA8Snorm,
    F::RGBA8Uint,    F::RGBA8Sint,      F::BGRA8Unorm,   F::BGRA8UnormSrgb, F::RGB10A2Uint,  F::RGB10A2Unorm,
    F::RG11B10Ufloat, F::RGB9E5Ufloat,  F::RG32Float,    F::RG32Uint,      F::RG32Sint,     F::RGBA16Unorm,
    F::RGBA16Snorm,  F::RGBA16Uint,     F::RGBA16Sint,   F::RGBA16Float,   F::RGBA32Float,  F::RGBA32Uint,
    F::RGBA32Sint,
};

// Compressed formats, written and copied in whole blocks: every BC format (lavapipe offers
// that family), and of the others one of each block size, whose textures the backends
// without their feature refuse (the runner then compares the others alone).
constexpr std::array<F, 18> kCompressedFormats = {
    F::BC1RGBAUnorm,    F::BC1RGBAUnormSrgb, F::BC2RGBAUnorm,  F::BC2RGBAUnormSrgb, F::BC3RGBAUnorm,
    F::BC3RGBAUnormSrgb, F::BC4RUnorm,       F::BC4RSnorm,     F::BC5RGUnorm,       F::BC5RGSnorm,
    F::BC6HRGBUfloat,   F::BC6HRGBFloat,     F::BC7RGBAUnorm,  F::BC7RGBAUnormSrgb, F::ETC2RGB8A1Unorm,
    F::EACRG11Snorm,    F::ASTC5x4Unorm,     F::ASTC12x12UnormSrgb,
};

// Depth and stencil formats, filled by render-pass clears. Depth24Plus has no copyable
// aspect: its programs only try copies that must be refused.
constexpr std::array<F, 6> kDepthFormats = {F::Depth16Unorm, F::Depth32Float, F::Stencil8,
                                            F::Depth24PlusStencil8, F::Depth32FloatStencil8, F::Depth24Plus};

// Bytes of a texel of a colour format, of a block of a compressed one.
uint32_t ColourTexelSize(F f) {
  if (const std::optional<proxel::TextureBlock> b = proxel::CompressedBlock(f)) return b->Bytes;
  switch (f) {
    case F::R8Unorm: case F::R8Snorm: case F::R8Uint: case F::R8Sint:
      return 1;
    case F::R16Unorm: case F::R16Snorm: case F::R16Uint: case F::R16Sint: case F::R16Float:
    case F::RG8Unorm: case F::RG8Snorm: case F::RG8Uint: case F::RG8Sint:
      return 2;
    case F::RG32Float: case F::RG32Uint: case F::RG32Sint: case F::RGBA16Unorm: case F::RGBA16Snorm:
    case F::RGBA16Uint: case F::RGBA16Sint: case F::RGBA16Float:
      return 8;
    case F::RGBA32Float: case F::RGBA32Uint: case F::RGBA32Sint:
      return 16;
    default:
      return proxel::IsDepthStencil(f) ? 0 : 4;
  }
}

// The texture's bytes as copies give them: one plane for a colour format, a depth and a
// stencil plane for depth and stencil formats.
enum Plane : uint8_t { kColour, kDepth, kStencil };

constexpr std::array<std::string_view, 3> kPlaneNames = {"colour", "depth", "stencil"};

// Bytes a texel (a block, of a compressed format) of `plane` of `format` takes in a copy;
// 0 when the plane has no defined bytes (a colour format's depth, Depth24Plus's depth).
uint32_t PlaneTexel(F f, Plane p) {
  if (!proxel::IsDepthStencil(f)) return p == kColour ? ColourTexelSize(f) : 0;
  if (p == kStencil) return proxel::HasStencil(f) ? 1 : 0;
  if (p == kDepth) {
    if (f == F::Depth16Unorm) return 2;
    if (f == F::Depth32Float || f == F::Depth32FloatStencil8) return 4;
  }
  return 0;
}

// The plane a copy of `aspect` reads, or none when that aspect may not be copied: a
// combined depth-stencil format copies one aspect at a time.
std::optional<Plane> CopiedPlane(F f, A aspect) {
  if (!proxel::IsDepthStencil(f)) {
    if (aspect == A::All || aspect == A::Undefined) return kColour;
    return std::nullopt;
  }
  const bool depth = proxel::HasDepth(f), stencil = proxel::HasStencil(f);
  Plane p = kColour;
  if (aspect == A::DepthOnly) {
    if (!depth) return std::nullopt;
    p = kDepth;
  } else if (aspect == A::StencilOnly) {
    if (!stencil) return std::nullopt;
    p = kStencil;
  } else if (aspect == A::All || aspect == A::Undefined) {
    if (depth && stencil) return std::nullopt;
    p = depth ? kDepth : kStencil;
  } else {
    return std::nullopt;
  }
  if (PlaneTexel(f, p) == 0) return std::nullopt;
  return p;
}

// Where a copy's buffer offset must start: at a whole texel or block, at a multiple of 4
// for depth and stencil.
uint32_t OffsetAlignment(F f, Plane p) { return proxel::IsDepthStencil(f) ? 4 : PlaneTexel(f, p); }

// The texture a CreateTexture call makes.
struct Shape {
  F format = F::Undefined;
  uint32_t dim = 2;  // proxel::TextureDimension
  uint32_t w = 1, h = 1, d = 1, mips = 1;

  static Shape Of(const Call& c) {
    return {static_cast<F>(c.U("format")), static_cast<uint32_t>(c.U("dim", 2)), static_cast<uint32_t>(c.U("w")),
            static_cast<uint32_t>(c.U("h")), static_cast<uint32_t>(c.U("d", 1)),
            static_cast<uint32_t>(c.U("mips", 1))};
  }
  // The texels a copy moves as one: a compressed format's block, else one texel.
  uint32_t BlockWidth() const { return proxel::CompressedBlock(format).value_or(proxel::TextureBlock{}).Width; }
  uint32_t BlockHeight() const { return proxel::CompressedBlock(format).value_or(proxel::TextureBlock{}).Height; }
  // Mip level `m`'s width, height and depth or layers: a 1D texture is one row, a 3D
  // texture's levels halve its depth, an array keeps its layers.
  std::array<uint32_t, 3> Level(uint32_t m) const {
    auto half = [&](uint32_t v) { return m >= 32 ? 1u : std::max(1u, v >> m); };
    return {half(w), dim == 1 ? 1u : half(h), dim == 3 ? half(d) : d};
  }
  // Level `m` in blocks (in texels for uncompressed formats): its size rounded up to
  // whole blocks, which is as far as copies reach.
  std::array<uint32_t, 3> Blocks(uint32_t m) const {
    const auto e = Level(m);
    const uint32_t bw = BlockWidth(), bh = BlockHeight();
    return {(e[0] + bw - 1) / bw, (e[1] + bh - 1) / bh, e[2]};
  }
};

// The bytes from a layout's offset to the end of the copy's last row of blocks (`bytes`
// a block of `bw` x `bh` texels; 1 x 1 for uncompressed formats); 0 for an empty copy.
uint64_t Footprint(const TransferRegion& r, uint32_t bytes, uint32_t bw = 1, uint32_t bh = 1) {
  const uint64_t cols = r.w / bw, rows = r.h / bh;
  if (cols == 0 || rows == 0 || r.d == 0) return 0;
  const uint64_t image = r.rowsPerImage != 0 ? r.rowsPerImage : rows;
  return uint64_t{r.bytesPerRow} * (image * (r.d - 1) + rows - 1) + cols * bytes;
}

std::string Key(size_t index, std::string_view name) {
  return index == 0 ? std::string(name) : fmt::format("r{}.{}", index, name);
}

void SetRegion(Call& c, size_t index, const TransferRegion& r) {
  c.Set(Key(index, "mip"), r.mip);
  c.Set(Key(index, "x"), r.x).Set(Key(index, "y"), r.y).Set(Key(index, "z"), r.z);
  c.Set(Key(index, "w"), r.w).Set(Key(index, "h"), r.h).Set(Key(index, "d"), r.d);
  c.Set(Key(index, "offset"), static_cast<double>(r.offset));
  c.Set(Key(index, "bytesPerRow"), r.bytesPerRow).Set(Key(index, "rowsPerImage"), r.rowsPerImage);
  if (r.aspect != 0) c.Set(Key(index, "aspect"), r.aspect);
}

// Keeps the texel at `p` to values that every backend must hand back unchanged: WebGPU
// lets a float NaN's payload change in transit (so NaNs become infinities here) and lets
// a snorm minimum (-128, which is -1.0 as -127 is) come back as -127 (so it becomes -127).
// Every other bit pattern, denormals and infinities included, is written as drawn.
void Sanitize(F f, uint8_t* p) {
  auto load = [&](uint32_t at, uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint32_t{p[at + i]} << (8 * i);
    return v;
  };
  auto store = [&](uint32_t at, uint32_t bytes, uint32_t v) {
    for (uint32_t i = 0; i < bytes; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // A float field of `mantissa` bits under `exponent` bits at bit `shift` of a word.
  auto noNaN = [](uint32_t v, uint32_t shift, uint32_t mantissa, uint32_t exponent) {
    const uint32_t m = ((1u << mantissa) - 1) << shift, e = ((1u << exponent) - 1) << (shift + mantissa);
    return (v & e) == e && (v & m) != 0 ? v & ~m : v;
  };
  auto each = [&](uint32_t count, uint32_t bytes, auto fix) {
    for (uint32_t i = 0; i < count; ++i) store(i * bytes, bytes, fix(load(i * bytes, bytes)));
  };
  auto half = [&](uint32_t v) { return noNaN(v, 0, 10, 5); };
  auto single = [&](uint32_t v) { return noNaN(v, 0, 23, 8); };
  auto snorm8 = [](uint32_t v) { return v == 0x80 ? 0x81u : v; };
  auto snorm16 = [](uint32_t v) { return v == 0x8000 ? 0x8001u : v; };
  switch (f) {
    case F::R16Float: each(1, 2, half); break;
    case F::RG16Float: each(2, 2, half); break;
    case F::RGBA16Float: each(4, 2, half); break;
    case F::R32Float: each(1, 4, single); break;
    case F::RG32Float: each(2, 4, single); break;
    case F::RGBA32Float: each(4, 4, single); break;
    case F::R8Snorm: each(1, 1, snorm8); break;
    case F::RG8Snorm: each(2, 1, snorm8); break;
    case F::RGBA8Snorm: each(4, 1, snorm8); break;
    case F::R16Snorm: each(1, 2, snorm16); break;
    case F::RG16Snorm: each(2, 2, snorm16); break;
    case F::RGBA16Snorm: each(4, 2, snorm16); break;
    case F::RG11B10Ufloat:
      each(1, 4, [&](uint32_t v) { return noNaN(noNaN(noNaN(v, 0, 6, 5), 11, 6, 5), 22, 5, 5); });
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------
// The generator.

class TransferGen {
 public:
  explicit TransferGen(uint64_t seed) : rng_(seed) { program_.seed = seed; }

  Program Make() {
    PickShape();
    Call t = Make(Op::CreateTexture, {});
    t.Set("format", Num(shape_.format)).Set("dim", shape_.dim).Set("w", shape_.w).Set("h", shape_.h);
    t.Set("d", shape_.d).Set("mips", shape_.mips).Set("samples", 1).Set("usage", Num(usage_));
    texture_ = Add(t);
    bufferSize_ = 4 * (8 + rng_.Below(1500));
    buffer_ = Add(Make(Op::CreateBuffer, {}, {{"size", double(bufferSize_)}, {"usage", Num(BU::CopyDst | BU::MapRead)}}));
    // The pattern that the bytes outside every copy's footprint must keep.
    Add(Make(Op::WriteBuffer, {buffer_}, {{"offset", 0}, {"size", double(bufferSize_)}}));
    const uint64_t rounds = 1 + rng_.Below(3);
    for (uint64_t round = 0; round < rounds; ++round) {
      for (uint64_t n = (round == 0) + rng_.Below(3); n > 0; --n) {
        if (depth_ && rng_.OneIn(10)) {
          DepthWrite();
        } else if (depth_) {
          const int32_t enc = Add(Make(Op::CreateCommandEncoder, {}));
          Clear(enc);
          Submit(enc, true);
        } else {
          Write();
        }
      }
      for (uint64_t n = 1 + rng_.Below(2); n > 0; --n) Encoder();
      if (round + 1 == rounds || rng_.OneIn(2)) {
        Add(Make(Op::ReadBuffer, {buffer_}, {{"offset", 0}, {"size", double(bufferSize_)}}));
      }
    }
    return program_;
  }

 private:
  static Call Make(Op op, std::vector<int32_t> refs, std::vector<std::pair<std::string, double>> args = {}) {
    return MakeCall(op, std::move(refs), std::move(args), Expect::Accepted);
  }
  int32_t Add(Call c) {
    program_.calls.push_back(std::move(c));
    return static_cast<int32_t>(program_.calls.size() - 1);
  }
  // A side of 1 one time in five, else up to `max`.
  uint32_t Side(uint64_t max) { return rng_.OneIn(5) ? 1 : static_cast<uint32_t>(1 + rng_.Below(max)); }

  void PickShape() {
    depth_ = rng_.OneIn(4);
    Shape& s = shape_;
    if (depth_) {
      s.format = kDepthFormats[rng_.Below(kDepthFormats.size())];
      s.dim = 2;
      s.w = Side(24), s.h = Side(16), s.d = rng_.OneIn(2) ? 1 : Side(4);
      usage_ = TU::RenderAttachment | TU::CopySrc;
      // With CopyDst a queue write is refused for the format alone.
      if (rng_.OneIn(2)) usage_ = usage_ | TU::CopyDst;
    } else if (rng_.OneIn(5)) {
      // Compressed textures are 2D, whole blocks on each side.
      s.format = kCompressedFormats[rng_.Below(kCompressedFormats.size())];
      s.dim = 2;
      s.w = s.BlockWidth() * Side(6), s.h = s.BlockHeight() * Side(4), s.d = rng_.OneIn(2) ? 1 : Side(4);
      usage_ = TU::CopySrc | TU::CopyDst;
    } else {
      s.format = kColourFormats[rng_.Below(kColourFormats.size())];
      const uint64_t dim = rng_.Below(10);
      s.dim = dim < 2 ? 1 : dim < 7 ? 2 : 3;
      if (s.dim == 1) {
        s.w = Side(64), s.h = 1, s.d = 1;
      } else if (s.dim == 2) {
        s.w = Side(33), s.h = Side(17), s.d = rng_.OneIn(2) ? 1 : Side(6);
      } else {
        s.w = Side(12), s.h = Side(12), s.d = Side(8);
      }
      usage_ = TU::CopySrc | TU::CopyDst;
    }
    if (rng_.OneIn(3)) usage_ = usage_ | TU::TextureBinding;
    const uint32_t largest = std::max({s.w, s.dim == 1 ? 1u : s.h, s.dim == 3 ? s.d : 1u});
    const auto levels = static_cast<uint32_t>(std::bit_width(largest));
    s.mips = rng_.OneIn(2) ? 1 : static_cast<uint32_t>(1 + rng_.Below(levels));
  }

  // A region of a random mip level, in whole blocks of a compressed format: often whole
  // sides, now and then an empty one.
  TransferRegion PickRegion() {
    TransferRegion r;
    r.mip = static_cast<uint32_t>(rng_.Below(shape_.mips));
    const auto ext = shape_.Blocks(r.mip);
    auto span = [&](uint32_t extent, uint32_t& at, uint32_t& size) {
      at = rng_.OneIn(3) ? 0 : static_cast<uint32_t>(rng_.Below(extent));
      size = rng_.OneIn(3) ? extent - at : static_cast<uint32_t>(1 + rng_.Below(extent - at));
    };
    span(ext[0], r.x, r.w);
    span(ext[1], r.y, r.h);
    span(ext[2], r.z, r.d);
    if (rng_.OneIn(30)) (rng_.OneIn(3) ? r.w : rng_.OneIn(2) ? r.h : r.d) = 0;
    const uint32_t bw = shape_.BlockWidth(), bh = shape_.BlockHeight();
    r.x *= bw, r.w *= bw, r.y *= bh, r.h *= bh;
    return r;
  }
  // The footprint of `r` in texels (blocks) of `texel` bytes.
  uint64_t Foot(const TransferRegion& r, uint32_t texel) const {
    return Footprint(r, texel, shape_.BlockWidth(), shape_.BlockHeight());
  }
  // Region `r`'s columns and rows of blocks (of texels, uncompressed).
  uint32_t Cols(const TransferRegion& r) const { return r.w / shape_.BlockWidth(); }
  uint32_t Rows(const TransferRegion& r) const { return r.h / shape_.BlockHeight(); }

  // A layout for `r`: BytesPerRow at least a row (0, "one row", only for a single row),
  // a whole number of texels for a copy and not aligned to anything in particular for a
  // queue write (but for whole blocks of a compressed format); RowsPerImage 0 or at
  // least the height. Rows are rows of blocks for a compressed format.
  void PickLayout(TransferRegion& r, uint32_t texel, bool copy) {
    const uint32_t row = Cols(r) * texel;
    const bool whole = copy || shape_.BlockWidth() > 1;
    auto extra = [&]() -> uint32_t {
      uint32_t e = 0;
      switch (rng_.Below(3)) {
        case 0: break;
        case 1: e = static_cast<uint32_t>(rng_.Below(8)); break;
        default: e = static_cast<uint32_t>(rng_.Below(300)); break;
      }
      return whole ? e / texel * texel : e;
    };
    r.bytesPerRow = Rows(r) <= 1 && r.d <= 1 && rng_.OneIn(3) ? 0 : row + extra();
    r.rowsPerImage = rng_.OneIn(2) ? 0 : Rows(r) + (rng_.OneIn(2) ? 0 : static_cast<uint32_t>(rng_.Below(4)));
  }

  // Queue writes of colour textures.
  void Write() {
    TransferRegion r = PickRegion();
    const uint32_t texel = ColourTexelSize(shape_.format);
    PickLayout(r, texel, false);
    r.offset = rng_.Below(40);
    if (rng_.OneIn(4)) r.aspect = static_cast<uint32_t>(A::All);
    int32_t target = texture_;
    std::string misuse;
    uint64_t dataSize = r.offset + Foot(r, texel) + (rng_.OneIn(2) ? 0 : rng_.Below(16));
    if (rng_.OneIn(10)) {
      if (shape_.BlockWidth() > 1 && rng_.OneIn(4)) {
        misuse = InsideBlock(r, "write");
      } else {
        switch (rng_.Below(6)) {
        case 0: misuse = PastLevel(r); break;
        case 1: misuse = PastMips(r); break;
        case 2: misuse = ShortRows(r, texel, "write"); break;
        case 3: misuse = ShortImages(r, "write"); break;
        case 4:
          if (r.w > 0 && r.h > 0 && r.d > 0) {
            misuse = "write-data-too-small";
            dataSize = r.offset + Foot(r, texel) - 1 - rng_.Below(std::min<uint64_t>(Foot(r, texel), 4));
          }
          break;
        default:
          misuse = "write-missing-usage";
          target = Texture(noCopyDst_, TU::CopySrc);
        }
      }
      if (misuse == "region-past-mip" || misuse == "mip-past-count") {
        misuse = "write-" + misuse;
        PickLayout(r, texel, false);
        dataSize = r.offset + Foot(r, texel);
      }
    }
    Call c = Make(Op::WriteTexture, {target});
    SetRegion(c, 0, r);
    c.Set("dataSize", double(dataSize)).Set("dataSeed", double(rng_.Below(uint64_t{1} << 40)));
    Mark(c, misuse);
    Add(std::move(c));
  }

  // A queue write into the depth or stencil texture, which only passes may fill.
  void DepthWrite() {
    TransferRegion r = PickRegion();
    const uint32_t texel = std::max(PlaneTexel(shape_.format, proxel::HasDepth(shape_.format) ? kDepth : kStencil), 1u);
    PickLayout(r, texel, false);
    Call c = Make(Op::WriteTexture, {texture_});
    SetRegion(c, 0, r);
    c.Set("dataSize", double(Foot(r, texel))).Set("dataSeed", double(rng_.Below(uint64_t{1} << 40)));
    Mark(c, "write-depth-format");
    Add(std::move(c));
  }

  // A depth clear of a single level and layer, in pass recorded on `enc`.
  void Clear(int32_t enc) {
    const auto mip = rng_.Below(shape_.mips);
    const auto layer = rng_.Below(shape_.d);
    const int32_t view = Add(Make(Op::CreateView, {texture_},
                                  {{"dim", Num(proxel::TextureViewDimension::k2D)}, {"baseMip", double(mip)}, {"mips", 1},
                                   {"baseLayer", double(layer)}, {"layers", 1}}));
    Call pass = Make(Op::BeginRenderPass, {enc, view}, {{"color", 0}, {"depth", 1}});
    const F f = shape_.format;
    pass.Set("depthOps", proxel::HasDepth(f));
    if (proxel::HasDepth(f)) {
      // Values each depth format holds exactly: k / 65535 for 16-bit unorm, k / 2^24 for floats.
      const double k = double(rng_.Below(f == F::Depth16Unorm ? 65536 : (1 << 24) + 1));
      pass.Set("depthClear", f == F::Depth16Unorm ? k / 65535 : k / (1 << 24));
    }
    if (proxel::HasStencil(f)) {
      // Now and then past 8 bits, of which the stencil keeps the low ones.
      pass.Set("stencilOps", 1).Set("stencilClear", double(rng_.OneIn(8) ? rng_.Below(1 << 16) : rng_.Below(256)));
    }
    const int32_t p = Add(std::move(pass));
    Add(Make(Op::End, {p}));
  }

  // An encoder with copies (and clears of depth formats), then its submission; now and
  // then a queue write between recording and submission, which the copies must see.
  void Encoder() {
    const int32_t enc = Add(Make(Op::CreateCommandEncoder, {}));
    for (uint64_t n = 1 + rng_.Below(3); n > 0; --n) {
      if (depth_ && rng_.OneIn(3)) {
        Clear(enc);
      } else {
        Copy(enc);
      }
    }
    if (!depth_ && rng_.OneIn(6)) Write();
    Submit(enc, true);
  }

  void Submit(int32_t enc, bool valid) {
    Call finish = Make(Op::Finish, {enc});
    Call submit = Make(Op::Submit, {});
    if (!valid) finish.expect = submit.expect = Expect::Any;
    submit.refs = {Add(std::move(finish))};
    Add(std::move(submit));
  }

  // Aspects a copy of the texture may name.
  std::vector<A> CopyAspects() const {
    const F f = shape_.format;
    if (!proxel::IsDepthStencil(f)) return {A::Undefined, A::All};
    std::vector<A> out;
    for (A a : {A::Undefined, A::All, A::DepthOnly, A::StencilOnly}) {
      if (CopiedPlane(f, a)) out.push_back(a);
    }
    return out;
  }

  // One copy into the buffer on `enc`, of one to three regions; a misuse goes on an
  // encoder of its own, so that it spoils no valid copy.
  void Copy(int32_t enc) {
    const std::vector<A> aspects = CopyAspects();
    const uint64_t regions = rng_.OneIn(5) ? 2 + rng_.Below(2) : 1;
    Call c = Make(Op::CopyTextureToBuffer, {enc, texture_, buffer_});
    if (regions > 1) c.Set("regions", double(regions));
    std::string misuse;
    for (uint64_t i = 0; i < regions; ++i) {
      TransferRegion r = PickRegion();
      const A aspect = aspects.empty() ? A::DepthOnly : aspects[rng_.Below(aspects.size())];
      r.aspect = static_cast<uint32_t>(aspect);
      const Plane plane = CopiedPlane(shape_.format, aspect).value_or(kDepth);
      const uint32_t texel = std::max(PlaneTexel(shape_.format, plane), 1u);
      Fit(r, texel, OffsetAlignment(shape_.format, plane));
      if (i == 0 && (aspects.empty() || rng_.OneIn(10))) misuse = CopyMisuse(c, r, texel, plane);
      SetRegion(c, i, r);
    }
    if (!misuse.empty()) {
      c.refs[0] = Add(Make(Op::CreateCommandEncoder, {}));
      enc = c.refs[0];
    }
    Mark(c, misuse);
    Add(std::move(c));
    if (!misuse.empty()) Submit(enc, false);
  }

  // Picks a layout for `r` whose footprint fits the buffer at an offset aligned to
  // `align`, halving the region until one does.
  void Fit(TransferRegion& r, uint32_t texel, uint32_t align) {
    for (int attempt = 0;; ++attempt) {
      PickLayout(r, texel, true);
      if (attempt > 4) r.bytesPerRow = Rows(r) <= 1 && r.d <= 1 ? 0 : Cols(r) * texel, r.rowsPerImage = 0;
      const uint64_t need = Foot(r, texel);
      if (need <= bufferSize_) {
        r.offset = rng_.Below(bufferSize_ - need + 1) / align * align;
        return;
      }
      // Halved in whole blocks.
      const uint32_t bw = shape_.BlockWidth(), bh = shape_.BlockHeight();
      if (r.d > 1) {
        r.d /= 2;
      } else if (Rows(r) > 1) {
        r.h = Rows(r) / 2 * bh;
      } else {
        r.w = Cols(r) / 2 * bw;
      }
    }
  }

  // Breaks region 0 of copy `c` one way; the misuse's name, empty when none applied.
  std::string CopyMisuse(Call& c, TransferRegion& r, uint32_t texel, Plane plane) {
    const F f = shape_.format;
    if (CopyAspects().empty() || rng_.OneIn(9)) {
      // An aspect the format cannot copy: depth or stencil of a colour format, both
      // aspects of a combined format, Depth24Plus's depth.
      std::vector<A> bad;
      for (A a : {A::All, A::DepthOnly, A::StencilOnly}) {
        if (!CopiedPlane(f, a)) bad.push_back(a);
      }
      if (!bad.empty()) {
        r.aspect = static_cast<uint32_t>(bad[rng_.Below(bad.size())]);
        return "copy-aspect-not-copyable";
      }
    }
    if (shape_.BlockWidth() > 1 && rng_.OneIn(4)) return InsideBlock(r, "copy");
    switch (rng_.Below(9)) {
      case 8:
        // Rows that start inside a texel.
        if (texel < 2 || r.h == 0 || r.d == 0) return {};
        r.bytesPerRow = std::max(r.bytesPerRow, Cols(r) * texel) + 1 + static_cast<uint32_t>(rng_.Below(texel - 1));
        return "copy-bytes-per-row-not-whole-texels";
      case 0:
      case 1: {
        // The layout follows the region, so that only the region is wrong.
        const std::string name = "copy-" + (rng_.OneIn(2) ? PastLevel(r) : PastMips(r));
        PickLayout(r, texel, true);
        return name;
      }
      case 2: return ShortRows(r, texel, "copy");
      case 3: return ShortImages(r, "copy");
      case 4: {
        const uint32_t align = OffsetAlignment(f, plane);
        if (align <= 1) return {};
        r.offset += 1 + rng_.Below(align - 1);
        return "copy-offset-not-whole-texel";
      }
      case 5: {
        const uint64_t need = Foot(r, texel);
        if (need == 0) return {};
        const uint32_t align = OffsetAlignment(f, plane);
        r.offset = need > bufferSize_ ? 0 : (bufferSize_ - need + align) / align * align;
        return "copy-buffer-too-small";
      }
      case 6:
        c.refs[1] = Texture(noCopySrc_, TU::CopyDst);
        return "copy-texture-missing-usage";
      default:
        if (otherBuffer_ < 0) {
          otherBuffer_ = Add(Make(Op::CreateBuffer, {}, {{"size", double(bufferSize_)}, {"usage", Num(BU::CopySrc)}}));
        }
        c.refs[2] = otherBuffer_;
        return "copy-buffer-missing-usage";
    }
  }

  // A region past its mip level's size (in whole blocks) on one axis, by whole blocks.
  std::string PastLevel(TransferRegion& r) {
    const auto ext = shape_.Blocks(r.mip);
    const uint32_t bw = shape_.BlockWidth(), bh = shape_.BlockHeight();
    switch (rng_.Below(3)) {
      case 0: r.w = (ext[0] + 1 + static_cast<uint32_t>(rng_.Below(2))) * bw - r.x; break;
      case 1: r.h = (ext[1] + 1) * bh - r.y; break;
      default: r.d = ext[2] - r.z + 1; break;
    }
    return "region-past-mip";
  }
  // A mip level the texture does not have; the region a single texel (block).
  std::string PastMips(TransferRegion& r) {
    r.mip = shape_.mips + static_cast<uint32_t>(rng_.Below(2));
    r.x = r.y = r.z = 0, r.w = shape_.BlockWidth(), r.h = shape_.BlockHeight(), r.d = 1;
    return "mip-past-count";
  }
  // BytesPerRow short of a row (which needs a row of two bytes or more).
  std::string ShortRows(TransferRegion& r, uint32_t texel, std::string_view what) {
    if (Cols(r) * texel < 2 || Rows(r) == 0 || r.d == 0) return {};
    r.bytesPerRow = static_cast<uint32_t>(1 + rng_.Below(Cols(r) * texel - 1));
    return fmt::format("{}-bytes-per-row-under-row", what);
  }
  // RowsPerImage short of the height (which needs two rows or more).
  std::string ShortImages(TransferRegion& r, std::string_view what) {
    if (Rows(r) < 2 || r.w == 0 || r.d == 0) return {};
    r.rowsPerImage = static_cast<uint32_t>(1 + rng_.Below(Rows(r) - 1));
    return fmt::format("{}-rows-per-image-under-height", what);
  }
  // A region of a compressed texture that starts or ends inside a block: its origin moved
  // into a block, or its width or height cut short of whole blocks (also where that
  // reaches the edge of a level that is not whole blocks itself).
  std::string InsideBlock(TransferRegion& r, std::string_view what) {
    if (r.w == 0 || r.h == 0 || r.d == 0) return {};
    const uint32_t bw = shape_.BlockWidth(), bh = shape_.BlockHeight();
    // A side cut to the level's edge when the region passes it, else by part of a block.
    auto cut = [&](uint32_t at, uint32_t& size, uint32_t level, uint32_t block) {
      const bool edge = at + size > level && at < level && rng_.OneIn(2);
      size = edge ? level - at : size - 1 - static_cast<uint32_t>(rng_.Below(block - 1));
      if (size % block == 0) size -= 1;
      return fmt::format("{}-size-inside-block", what);
    };
    switch (rng_.Below(4)) {
      case 0: r.x += 1 + static_cast<uint32_t>(rng_.Below(bw - 1)); break;
      case 1: r.y += 1 + static_cast<uint32_t>(rng_.Below(bh - 1)); break;
      case 2: return cut(r.x, r.w, shape_.Level(r.mip)[0], bw);
      default: return cut(r.y, r.h, shape_.Level(r.mip)[1], bh);
    }
    return fmt::format("{}-region-inside-block", what);
  }

  // A texture like the program's but with `usage` in place of its copy usages, made the
  // first time a misuse needs it.
  int32_t Texture(int32_t& made, TU usage) {
    if (made < 0) {
      Call c = program_.calls[texture_];
      c.Set("usage", Num(usage));
      made = Add(std::move(c));
    }
    return made;
  }

  static void Mark(Call& c, const std::string& misuse) {
    if (misuse.empty()) return;
    c.misuse = misuse;
    c.expect = Expect::Refused;
  }

  base::testing::Rng rng_;
  Program program_;
  Shape shape_;
  bool depth_ = false;
  TU usage_ = TU::None;
  int32_t texture_ = -1, buffer_ = -1;
  uint64_t bufferSize_ = 0;
  // Objects only misuses use.
  int32_t noCopyDst_ = -1, noCopySrc_ = -1, otherBuffer_ = -1;
};

// ---------------------------------------------------------------------------------------
// The model.

// One mip level of a plane, in texels, or in blocks for a compressed format (whose level
// is its size rounded up to whole blocks): texel is then a block's bytes.
struct Level {
  uint32_t w = 0, h = 0, d = 0, texel = 0;
  std::vector<uint8_t> bytes;   // texels row by row, image by image
  std::vector<int32_t> writer;  // by texel: the call that gave it, -1 for none

  std::optional<size_t> Texel(uint64_t x, uint64_t y, uint64_t z) const {
    if (x >= w || y >= h || z >= d) return std::nullopt;
    return static_cast<size_t>((z * h + y) * w + x);
  }
};

struct TextureModel {
  Shape shape;
  std::array<std::vector<Level>, 3> planes;  // by Plane, by mip; empty for planes it lacks

  explicit TextureModel(const Shape& s) : shape(s) {
    for (Plane p : {kColour, kDepth, kStencil}) {
      const uint32_t texel = PlaneTexel(s.format, p);
      if (texel == 0) continue;
      for (uint32_t m = 0; m < s.mips; ++m) {
        const auto e = s.Blocks(m);
        const size_t texels = size_t{e[0]} * e[1] * e[2];
        planes[p].push_back({e[0], e[1], e[2], texel, std::vector<uint8_t>(texels * texel), std::vector<int32_t>(texels, -1)});
      }
    }
  }
  Level* At(Plane p, uint32_t mip) { return mip < planes[p].size() ? &planes[p][mip] : nullptr; }
};

// A transfer region in the units of its level (blocks of a compressed format), and where
// each of its texels (blocks) lies in the buffer or data.
struct Blocked {
  uint64_t x, y, cols, rows, pitch, image, offset, texel;

  Blocked(const TransferRegion& r, const Shape& s, uint32_t bytes) : texel(bytes) {
    const uint32_t bw = s.BlockWidth(), bh = s.BlockHeight();
    x = r.x / bw, y = r.y / bh, cols = r.w / bw, rows = r.h / bh;
    pitch = r.bytesPerRow != 0 ? r.bytesPerRow : cols * bytes;
    image = r.rowsPerImage != 0 ? r.rowsPerImage : rows;
    offset = r.offset;
  }
  uint64_t At(uint64_t bx, uint64_t by, uint64_t z) const { return offset + (z * image + by) * pitch + bx * texel; }
};

struct BufferModel {
  std::vector<uint8_t> bytes;
  std::vector<ByteSource> from;
};

struct EncoderModel {
  bool refused = false;
  std::optional<size_t> openPass;
  std::vector<size_t> commands;  // BeginRenderPass and CopyTextureToBuffer calls, in order
};

class Model {
 public:
  explicit Model(const Program& p) : program_(p) {}

  std::map<size_t, ExpectedRead> Run() {
    for (size_t i = 0; i < program_.calls.size(); ++i) Step(i);
    return reads_;
  }

 private:
  void Step(size_t i) {
    const Call& c = program_.calls[i];
    auto ref = [&](size_t k) { return k < c.refs.size() ? c.refs[k] : -1; };
    auto encoder = [&](int32_t e) { return encoders_.contains(e) ? &encoders_[e] : nullptr; };
    if (c.expect == Expect::Refused) {
      // A refused encoder call spoils its encoder; a refused queue call changes nothing.
      if (c.op == Op::CopyTextureToBuffer || c.op == Op::BeginRenderPass) {
        if (EncoderModel* e = encoder(ref(0))) e->refused = true;
      }
      return;
    }
    switch (c.op) {
      case Op::CreateTexture: textures_.emplace(static_cast<int32_t>(i), TextureModel(Shape::Of(c))); break;
      case Op::CreateBuffer: {
        const uint64_t size = c.U("size");
        buffers_[static_cast<int32_t>(i)] = {std::vector<uint8_t>(size), std::vector<ByteSource>(size)};
        break;
      }
      case Op::WriteBuffer: {
        auto b = buffers_.find(ref(0));
        if (b == buffers_.end()) break;
        const uint64_t offset = c.U("offset"), size = c.U("size");
        for (uint64_t k = 0; k < size && offset + k < b->second.bytes.size(); ++k) {
          b->second.bytes[offset + k] = PatternByte(k);
          b->second.from[offset + k] = {static_cast<int32_t>(i)};
        }
        break;
      }
      case Op::WriteTexture: Write(i); break;
      case Op::CreateCommandEncoder: encoders_[static_cast<int32_t>(i)] = {}; break;
      case Op::BeginRenderPass:
        if (EncoderModel* e = encoder(ref(0))) e->openPass = i;
        passes_[static_cast<int32_t>(i)] = ref(0);
        break;
      case Op::End:
        if (auto p = passes_.find(ref(0)); p != passes_.end()) {
          if (EncoderModel* e = encoder(p->second); e && e->openPass == static_cast<size_t>(ref(0))) {
            e->commands.push_back(*e->openPass);
            e->openPass.reset();
          }
        }
        break;
      case Op::CopyTextureToBuffer:
        if (EncoderModel* e = encoder(ref(0))) e->commands.push_back(i);
        break;
      case Op::Finish:
        if (EncoderModel* e = encoder(ref(0)); e && !e->refused && !e->openPass) {
          finished_[static_cast<int32_t>(i)] = std::move(e->commands);
        }
        encoders_.erase(ref(0));
        break;
      case Op::Submit:
        for (int32_t cb : c.refs) {
          auto f = finished_.find(cb);
          if (f == finished_.end()) continue;
          for (size_t command : f->second) {
            if (program_.calls[command].op == Op::BeginRenderPass) {
              ClearPass(command);
            } else {
              CopyOut(command);
            }
          }
          finished_.erase(f);
        }
        break;
      case Op::ReadBuffer: {
        auto b = buffers_.find(ref(0));
        if (b == buffers_.end()) break;
        const uint64_t offset = std::min<uint64_t>(c.U("offset"), b->second.bytes.size());
        const uint64_t end = std::min<uint64_t>(offset + c.U("size"), b->second.bytes.size());
        reads_[i] = {std::vector<uint8_t>(b->second.bytes.begin() + offset, b->second.bytes.begin() + end),
                     std::vector<ByteSource>(b->second.from.begin() + offset, b->second.from.begin() + end)};
        break;
      }
      default: break;
    }
  }

  void Write(size_t i) {
    const Call& c = program_.calls[i];
    auto t = textures_.find(c.refs.empty() ? -1 : c.refs[0]);
    if (t == textures_.end()) return;
    const TransferRegion r = RegionOf(c, 0);
    Level* level = t->second.At(kColour, r.mip);
    if (level == nullptr) return;
    const std::vector<uint8_t> data = TransferData(c, t->second.shape.format);
    const Blocked b(r, t->second.shape, level->texel);
    for (uint64_t z = 0; z < r.d; ++z) {
      for (uint64_t y = 0; y < b.rows; ++y) {
        for (uint64_t x = 0; x < b.cols; ++x) {
          const uint64_t at = b.At(x, y, z);
          const auto texel = level->Texel(b.x + x, b.y + y, r.z + z);
          if (!texel || at + level->texel > data.size()) continue;
          std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), level->texel, level->bytes.begin() + static_cast<ptrdiff_t>(*texel * level->texel));
          level->writer[*texel] = static_cast<int32_t>(i);
        }
      }
    }
  }

  // A pass that clears the depth and stencil of one level and layer.
  void ClearPass(size_t i) {
    const Call& c = program_.calls[i];
    const size_t at = 1 + (c.U("color") != 0) + (c.U("resolve") != 0);
    if (c.U("depth") == 0 || at >= c.refs.size()) return;
    const Call& view = program_.calls[c.refs[at]];
    auto t = textures_.find(view.refs.empty() ? -1 : view.refs[0]);
    if (t == textures_.end()) return;
    const F f = t->second.shape.format;
    const auto mip = static_cast<uint32_t>(view.U("baseMip"));
    const uint64_t layer = view.U("baseLayer");
    auto fill = [&](Plane p, uint32_t value) {
      Level* level = t->second.At(p, mip);
      if (level == nullptr || layer >= level->d) return;
      const size_t first = layer * level->w * level->h;
      for (size_t k = first; k < first + size_t{level->w} * level->h; ++k) {
        for (uint32_t b = 0; b < level->texel; ++b) level->bytes[k * level->texel + b] = static_cast<uint8_t>(value >> (8 * b));
        level->writer[k] = static_cast<int32_t>(i);
      }
    };
    if (c.U("depthOps", 1) != 0) {
      const auto depth = static_cast<float>(c.Arg("depthClear", 1));
      fill(kDepth, f == F::Depth16Unorm ? static_cast<uint32_t>(std::lround(static_cast<double>(depth) * 65535))
                                        : std::bit_cast<uint32_t>(depth));
    }
    if (c.U("stencilOps") != 0) fill(kStencil, c.U("stencilClear") & 0xFF);
  }

  void CopyOut(size_t i) {
    const Call& c = program_.calls[i];
    if (c.refs.size() < 3) return;
    auto t = textures_.find(c.refs[1]);
    auto b = buffers_.find(c.refs[2]);
    if (t == textures_.end() || b == buffers_.end()) return;
    BufferModel& buffer = b->second;
    const uint64_t regions = std::max<uint64_t>(c.U("regions", 1), 1);
    for (size_t k = 0; k < regions; ++k) {
      const TransferRegion r = RegionOf(c, k);
      const auto plane = CopiedPlane(t->second.shape.format, static_cast<A>(r.aspect));
      Level* level = plane ? t->second.At(*plane, r.mip) : nullptr;
      if (level == nullptr) continue;
      const Blocked b(r, t->second.shape, level->texel);
      for (uint64_t z = 0; z < r.d; ++z) {
        for (uint64_t y = 0; y < b.rows; ++y) {
          for (uint64_t x = 0; x < b.cols; ++x) {
            const auto texel = level->Texel(b.x + x, b.y + y, r.z + z);
            const uint64_t at = b.At(x, y, z);
            if (!texel || at + level->texel > buffer.bytes.size()) continue;
            for (uint32_t byte = 0; byte < level->texel; ++byte) {
              buffer.bytes[at + byte] = level->bytes[*texel * level->texel + byte];
              buffer.from[at + byte] = {static_cast<int32_t>(i), true, level->writer[*texel], static_cast<uint8_t>(*plane),
                                        static_cast<uint8_t>(r.mip), static_cast<uint8_t>(byte),
                                        static_cast<uint16_t>(b.x + x), static_cast<uint16_t>(b.y + y),
                                        static_cast<uint16_t>(r.z + z)};
            }
          }
        }
      }
    }
  }

  const Program& program_;
  std::map<int32_t, TextureModel> textures_;
  std::map<int32_t, BufferModel> buffers_;
  std::map<int32_t, EncoderModel> encoders_;
  std::map<int32_t, int32_t> passes_;  // BeginRenderPass call -> its encoder's call
  std::map<int32_t, std::vector<size_t>> finished_;  // by Finish call: the commands to run
  std::map<size_t, ExpectedRead> reads_;
};

}  // namespace

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i * 7 + 1); }

TransferRegion RegionOf(const Call& c, size_t index) {
  auto u32 = [&](std::string_view name, uint64_t fallback = 0) {
    return static_cast<uint32_t>(c.U(Key(index, name), fallback));
  };
  TransferRegion r;
  r.mip = u32("mip");
  r.x = u32("x"), r.y = u32("y"), r.z = u32("z");
  r.w = u32("w"), r.h = u32("h"), r.d = u32("d", 1);
  r.offset = c.U(Key(index, "offset"));
  r.bytesPerRow = u32("bytesPerRow"), r.rowsPerImage = u32("rowsPerImage");
  r.aspect = u32("aspect");
  return r;
}

Program GenerateTransfers(uint64_t seed) { return TransferGen(seed).Make(); }

std::vector<uint8_t> TransferData(const Call& write, F format) {
  std::vector<uint8_t> data(write.U("dataSize"));
  base::testing::Rng rng(write.U("dataSeed"));
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t v = rng.Next();
    for (size_t j = 0; j < 8 && i + j < data.size(); ++j) data[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  const uint32_t texel = ColourTexelSize(format);
  const TransferRegion r = RegionOf(write, 0);
  // Blocks of a compressed format come back as written, whatever their bits.
  if (texel == 0 || proxel::CompressedBlock(format)) return data;
  const uint64_t pitch = r.bytesPerRow != 0 ? r.bytesPerRow : uint64_t{r.w} * texel;
  const uint64_t rows = r.rowsPerImage != 0 ? r.rowsPerImage : r.h;
  for (uint64_t z = 0; z < r.d; ++z) {
    for (uint64_t y = 0; y < r.h; ++y) {
      for (uint64_t x = 0; x < r.w; ++x) {
        const uint64_t at = r.offset + (z * rows + y) * pitch + x * texel;
        if (at + texel <= data.size()) Sanitize(format, data.data() + at);
      }
    }
  }
  return data;
}

std::map<size_t, ExpectedRead> ExpectedReads(const Program& program) { return Model(program).Run(); }

std::string Mismatch(const ExpectedRead& want, std::span<const uint8_t> got) {
  std::string out;
  if (got.size() != want.bytes.size()) out = fmt::format("read {} bytes where {} were asked for\n", got.size(), want.bytes.size());
  size_t wrong = 0;
  std::string shown;
  for (size_t i = 0; i < std::min(got.size(), want.bytes.size()); ++i) {
    if (got[i] == want.bytes[i]) continue;
    if (++wrong > 8) continue;
    const ByteSource& s = want.from[i];
    std::string source;
    if (s.call < 0) {
      source = "the buffer's zero start";
    } else if (!s.texel) {
      source = fmt::format("the pattern of #{}", s.call);
    } else {
      source = fmt::format("#{}: {} of mip {} texel ({}, {}, {}) byte {}, {}", s.call, kPlaneNames[s.aspect], s.mip, s.x,
                           s.y, s.z, s.byte, s.writer < 0 ? std::string("never written") : fmt::format("from #{}", s.writer));
    }
    shown += fmt::format("    byte {}: got {:#04x}, want {:#04x} ({})\n", i, got[i], want.bytes[i], source);
  }
  if (wrong == 0 && out.empty()) return {};
  return out + fmt::format("{} of {} bytes differ{}\n", wrong, want.bytes.size(), wrong > 8 ? ", the first 8:" : ":") + shown;
}

}  // namespace strova::fuzz
