/*
 * Turns a seed into a random program that samples, loads, gathers, queries or stores texels, and
 * judges what each backend read back from it. While the program's calls are appended, a CPU copy
 * of every texture level is kept, and expected results are decoded from that copy. The
 * expectations do not travel with the program: the checker generates again from the program's seed
 * and looks up the plan for the read, so all choices must come from the seeded generator, drawn in
 * the same order each time. Results the model cannot predict, such as filtered ones, are held
 * backend against backend within a slack.
 */
#include "strova/fuzz/sampling.h"
#include "strova/fuzz/shaders.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/testing/random.h"
#include "proxel/types.h"

namespace strova::fuzz {
namespace {
// A namespace of its own: the batched builds compile this file with the other generators.
namespace sampled {

using F = proxel::TextureFormat;
using VD = proxel::TextureViewDimension;
using TU = proxel::TextureUsage;
using BU = proxel::BufferUsage;
using AM = proxel::AddressMode;
using FM = proxel::FilterMode;
using CF = proxel::CompareFunction;

// How texels of a format are stored and what a shader reads of them.
enum class Enc : uint8_t { Unorm8, Srgb8, Snorm8, Half, Float, Unorm10, Uint8, Sint8, Uint16, Sint16, Uint32, Sint32, DepthCleared };

// One row of the format table, which drives both the WGSL types and the CPU model. For colour
// formats `bytes` is also the size used for uploads and copies. Depth formats are never uploaded:
// their 4 bytes are the 32-bit float the model keeps per texel, even for Depth16Unorm.
struct Format {
  F format;
  uint32_t bytes;     // a texel's
  uint32_t channels;  // stored, in memory order
  char kind;          // 'f' filterable float, 'g' unfilterable float, 'u', 's', 'd' depth
  Enc enc;
  bool bgra = false;  // memory order B, G, R, A
};

// The first row doubles as the fallback of FormatOf and as the replacement for integer formats in
// fragment programs, so it has to stay a filterable float format. Rows are drawn by index, so
// moving or adding one changes which format a seed gives. The array size must match the rows, as
// missing ones would be zeroed entries that can still be drawn.
constexpr std::array<Format, 24> kFormats = {{
    {F::RGBA8Unorm, 4, 4, 'f', Enc::Unorm8},          {F::RGBA8UnormSrgb, 4, 4, 'f', Enc::Srgb8},
    {F::BGRA8Unorm, 4, 4, 'f', Enc::Unorm8, true},    {F::BGRA8UnormSrgb, 4, 4, 'f', Enc::Srgb8, true},
    {F::RGBA8Snorm, 4, 4, 'f', Enc::Snorm8},          {F::R8Unorm, 1, 1, 'f', Enc::Unorm8},
    {F::RG8Unorm, 2, 2, 'f', Enc::Unorm8},            {F::RGBA16Float, 8, 4, 'f', Enc::Half},
    {F::R16Float, 2, 1, 'f', Enc::Half},              {F::RG16Float, 4, 2, 'f', Enc::Half},
    {F::R32Float, 4, 1, 'g', Enc::Float},             {F::RGBA32Float, 16, 4, 'g', Enc::Float},
    {F::RGB10A2Unorm, 4, 4, 'f', Enc::Unorm10},       {F::RGBA8Uint, 4, 4, 'u', Enc::Uint8},
    {F::RGBA8Sint, 4, 4, 's', Enc::Sint8},            {F::R32Uint, 4, 1, 'u', Enc::Uint32},
    {F::R32Sint, 4, 1, 's', Enc::Sint32},             {F::RG32Uint, 8, 2, 'u', Enc::Uint32},
    {F::RGBA16Uint, 8, 4, 'u', Enc::Uint16},          {F::RGBA16Sint, 8, 4, 's', Enc::Sint16},
    {F::Depth16Unorm, 4, 1, 'd', Enc::DepthCleared},  {F::Depth32Float, 4, 1, 'd', Enc::DepthCleared},
    {F::Depth24Plus, 4, 1, 'd', Enc::DepthCleared},   {F::Depth24PlusStencil8, 4, 1, 'd', Enc::DepthCleared},
}};

// A linear search is enough for two dozen rows. The result refers into the constant table, so it
// stays valid for the whole run.
const Format& FormatOf(F f) {
  for (const Format& x : kFormats) {
    if (x.format == f) return x;
  }
  // The formats asked for here all have a row. A storage format added without one would be
  // modelled as RGBA8Unorm, so its row in kFormats has to come first.
  return kFormats[0];
}

// Storage formats, with the access modes WGSL allows them.
struct StorageFormat {
  F format;
  std::string_view wgsl;
  // When false, Storage still draws read-only or write-only access for the format.
  bool readWrite;
};
// Each format here needs a row in kFormats too, as Storage takes the texel size and the encoding
// from there.
constexpr std::array<StorageFormat, 12> kStorageFormats = {{
    {F::RGBA8Unorm, "rgba8unorm", false},   {F::RGBA8Snorm, "rgba8snorm", false}, {F::RGBA8Uint, "rgba8uint", false},
    {F::RGBA8Sint, "rgba8sint", false},     {F::RGBA16Float, "rgba16float", false}, {F::RGBA16Uint, "rgba16uint", false},
    {F::R32Float, "r32float", true},        {F::R32Uint, "r32uint", true},          {F::R32Sint, "r32sint", true},
    {F::RG32Uint, "rg32uint", false},       {F::RGBA32Float, "rgba32float", false}, {F::RGBA16Sint, "rgba16sint", false},
}};

// Takes finite halves only, which is what RandomTexel makes: exponent 31 has no case of its own.
// 0xC000 has its sign bit set, exponent 16 and mantissa 0, so the exponent becomes 16 - 15 + 127 =
// 128 and the result is -2.0.
float FromHalf(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1f, man = h & 0x3ff;
  // Exponent 0 covers zero and the subnormals, whose value is the mantissa times 2^-24. The sign
  // is merged in as a bit, so negative zero survives.
  if (exp == 0) return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(static_cast<float>(man) * 0x1p-24f));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (man << 13));
}

// The sRGB curve: a straight line near black, a power above it. Byte 10 is 0.0392 and takes the
// line, giving about 0.00304; byte 128 is 0.502 and takes the power, giving about 0.216. The work
// is done in double and rounded to float once at the end.
float SrgbToLinear(uint8_t c) {
  const double v = c / 255.0;
  return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

using Vec = std::array<uint32_t, 4>;  // what a shader reads: f32 bits, or u32 / i32 values

// Expected values are carried as 32-bit words, matching the shaders, which bitcast their results
// to u32. Floats therefore travel through buffers and integer targets without any conversion.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
float Float(uint32_t b) { return std::bit_cast<float>(b); }

// The vec4 a shader reads of a stored texel `p` of `f` (a depth texel: its depth, then
// zeros; absent colour channels 0, 0, 1).
Vec Decode(const Format& f, const uint8_t* p) {
  // Puts `n` bytes together lowest first, so bytes 0x34, 0x12 give 0x1234. Working by bytes also
  // spares `p` any alignment requirement.
  auto word = [&](uint32_t at, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint32_t{p[at + i]} << (8 * i);
    return v;
  };
  // The alpha that fills in for an absent channel has to be in the shader's own type: integer 1
  // for integer textures, the bits of 1.0 otherwise.
  const bool ints = f.kind == 'u' || f.kind == 's';
  Vec out = {0, 0, 0, ints ? 1u : Bits(1.0f)};
  // The generated WGSL wraps a depth result as vec4(depth, 0, 0, 0), so the expected alpha is 0
  // here and not 1.
  if (f.kind == 'd') out[3] = 0;
  std::array<uint32_t, 4> c{};
  for (uint32_t i = 0; i < f.channels; ++i) {
    switch (f.enc) {
      case Enc::Unorm8: c[i] = Bits(static_cast<float>(p[i]) / 255.0f); break;
      // Alpha is stored linearly even in an sRGB format; just the three colour channels go through
      // the curve.
      case Enc::Srgb8: c[i] = i == 3 ? Bits(static_cast<float>(p[i]) / 255.0f) : Bits(SrgbToLinear(p[i])); break;
      // Signed normalised bytes divide by 127, so -128 would land just below -1 and is clamped to
      // -1.
      case Enc::Snorm8: c[i] = Bits(std::max(static_cast<float>(static_cast<int8_t>(p[i])) / 127.0f, -1.0f)); break;
      case Enc::Half: c[i] = Bits(FromHalf(static_cast<uint16_t>(word(2 * i, 2)))); break;
      case Enc::Float:
      // The model already holds 32-bit floats for these, depth included, so the bits pass through
      // unchanged.
      case Enc::DepthCleared: c[i] = word(4 * i, 4); break;
      case Enc::Unorm10: {
        const uint32_t w = word(0, 4);
        // One word holds all four channels: ten bits each for red, green and blue from the lowest
        // bit up, then two for alpha. For 0xC00003FF red is 1023 / 1023 = 1, green and blue are 0,
        // and alpha is 3 / 3 = 1.
        c[i] = i == 3 ? Bits(static_cast<float>(w >> 30) / 3.0f) : Bits(static_cast<float>((w >> (10 * i)) & 0x3ff) / 1023.0f);
        break;
      }
      case Enc::Uint8: c[i] = p[i]; break;
      // Sign-extends to 32 bits before storing as a word: byte 0xFF becomes 0xFFFFFFFF, the bits
      // of the i32 value -1 that the shader returns.
      case Enc::Sint8: c[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i]))); break;
      case Enc::Uint16: c[i] = word(2 * i, 2); break;
      case Enc::Sint16: c[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word(2 * i, 2)))); break;
      case Enc::Uint32:
      case Enc::Sint32: c[i] = word(4 * i, 4); break;
    }
  }
  // Channels were decoded in memory order, so blue sits at index 0. Swapping afterwards is enough
  // because red and blue share one decoding and alpha is at index 3 in both orders.
  if (f.bgra) std::swap(c[0], c[2]);
  for (uint32_t i = 0; i < f.channels; ++i) out[i] = c[i];
  return out;
}

// A random stored texel of `f` whose value every backend keeps exactly: no NaN, no
// snorm -128, floats multiples of 1/32 within -2..2.
void RandomTexel(const Format& f, base::testing::Rng& rng, uint8_t* p) {
  // The inverse of `word` in Decode: writes the low `n` bytes of `v`, lowest first. Both must keep
  // the same byte order or the model would disagree with its own uploads.
  auto put = [&](uint32_t at, uint32_t n, uint32_t v) {
    for (uint32_t i = 0; i < n; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Draws 0..128, shifts it to -64..64 and divides by 32, giving -2..2. Such values need so few
  // mantissa bits that a half holds them exactly, so Half and Float formats can share the draw.
  auto value = [&] { return static_cast<float>(static_cast<int64_t>(rng.Below(129)) - 64) / 32.0f; };
  if (f.enc == Enc::Unorm10) return put(0, 4, static_cast<uint32_t>(rng.Next()));  // one word of four channels
  for (uint32_t i = 0; i < f.channels; ++i) {
    switch (f.enc) {
      case Enc::Half: put(2 * i, 2, Half(value())); break;
      case Enc::Float: put(4 * i, 4, Bits(value())); break;
      // Draws 0..254 and subtracts 127, giving -127..127. The left-out -128 would read as -1.0
      // just like -127, so a value stored back could not tell which byte it came from.
      case Enc::Snorm8: p[i] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int>(rng.Below(255)) - 127)); break;
      case Enc::Uint16:
      case Enc::Sint16: put(2 * i, 2, static_cast<uint32_t>(rng.Next())); break;
      case Enc::Uint32:
      case Enc::Sint32: put(4 * i, 4, static_cast<uint32_t>(rng.Next())); break;
      // Eight-bit unorm, sRGB and integer channels take any byte. Depth formats never get here,
      // since MakeTexture fills them by clears.
      default: p[i] = static_cast<uint8_t>(rng.Next());
    }
  }
}

// One result of a read and how it is checked.
enum class Check : uint8_t {
  Exact,     // the model's value: bit for bit for integers and stored floats, a hair for converted ones
  Filtered,  // backend against backend, within the format's filtering slack
  AnyTexel,  // an out-of-range load: some texel of the texture, or zero
};

// One checked place in a read-back buffer. For typed slots `want` holds four words; for raw 'b'
// slots its first `size` bytes are the stored texel, which is why `size` may not exceed 16.
struct Slot {
  std::string call;  // the WGSL that made it, or the texel it is
  size_t at = 0;     // byte offset in the read
  uint32_t size = 16;
  char type = 'f';   // 'f' floats, 'u' / 's' integers, 'b' raw bytes
  Check check = Check::Exact;
  Vec want{};
  float slack = 0;   // of Exact floats and of Filtered results
};

// The expectations for one ReadBuffer call. `anyTexel` stays empty unless a slot needs it, because
// collecting it decodes the whole texture.
struct ReadPlan {
  std::vector<Slot> slots;
  std::vector<Vec> anyTexel;  // for AnyTexel slots: every texel of the texture, as the view reads it
};

// The program together with its model. The keys of `reads` are call indices in the program as
// generated, so they mean nothing once calls have been removed from it.
struct Built {
  Program program;
  std::map<size_t, ReadPlan> reads;  // by ReadBuffer call
};

// Nine significant digits bring a 32-bit float back exactly. Whole numbers print without a point,
// so ".0" is added to keep them float literals: 2 becomes "2.0", 0.25 stays as it is. From 1e9 up
// the format switches to an exponent, which already marks a float.
std::string Lit(float v) { return fmt::format("{:.9g}", v) + (v == std::floor(v) && std::fabs(v) < 1e9f ? ".0" : ""); }

// Maps a texel index that may lie outside the texture to one in 0..size-1, as the address mode
// demands. `size` must be at least 1.
int Wrap(int64_t i, int64_t size, AM mode) {
  switch (mode) {
    // The remainder of a negative number is negative in C++, hence the added size and the second
    // remainder: for size 5, index -1 gives -1, then 4.
    case AM::Repeat: return static_cast<int>(((i % size) + size) % size);
    case AM::MirrorRepeat: {
      // Mirroring repeats every 2 * size texels, with the edge texel appearing twice in a row. For
      // size 5, index -1 gives m = 9 and texel 0, and index 5 gives m = 5 and texel 4.
      const int64_t m = ((i % (2 * size)) + 2 * size) % (2 * size);
      return static_cast<int>(m < size ? m : 2 * size - 1 - m);
    }
    default: return static_cast<int>(std::clamp<int64_t>(i, 0, size - 1));
  }
}

// The reference is the left operand and the stored depth the right one, as in WebGPU, so Less
// passes when the reference is nearer zero than the texel. Swapping them would invert the ordered
// comparisons.
bool Passes(CF f, float ref, float texel) {
  switch (f) {
    case CF::Never: return false;
    case CF::Less: return ref < texel;
    case CF::Equal: return ref == texel;
    case CF::LessEqual: return ref <= texel;
    case CF::Greater: return ref > texel;
    case CF::NotEqual: return ref != texel;
    case CF::GreaterEqual: return ref >= texel;
    default: return true;
  }
}

// One level of the texture as stored: w x h x d texels (d layers, or a 3D level's depth).
struct Level {
  uint32_t w = 1, h = 1, d = 1;
  // Packed without row padding, x fastest, then y, then z: texel (x, y, z) starts at ((z * h + y)
  // * w + x) times the texel size. Buffers filled by texture copies have padded rows and need
  // another formula.
  std::vector<uint8_t> bytes;
};

// Builds one program per object. The shape, formats, view and sampler are first chosen into
// members; MakeTexture, MakeView, MakeSampler and the WGSL builders then read those members, so
// nothing they depend on may change in between. The texture has to be made before any expected
// value is computed, since that fills levels_. Generate moves the result out and is therefore good
// for one call.
class Generator {
 public:
  // Multiplying by an odd constant and adding another maps different seeds to different generator
  // seeds. The program keeps the plain seed, because that is what SampledMismatch passes in again.
  explicit Generator(uint64_t seed) : rng_(seed * 0x9e3779b97f4a7c15ULL + 0x53414d50) { built_.program.seed = seed; }

  // Of 16 draws, two give a stretch, two a storage texture, three a fragment program and nine a
  // compute program. The first draw decides this, so changing the split changes what existing
  // seeds produce.
  Built Generate() {
    const uint64_t kind = rng_.Below(16);
    if (kind < 2) {
      Stretch();
    } else if (kind < 4) {
      Storage();
    } else {
      Sampled(kind < 7);
    }
    return std::move(built_);
  }

 private:
  // The returned index is how later calls name the object made by this one, so a call has to be
  // added after those it refers to. Calls that make nothing, such as Draw, take up an index too.
  int32_t Add(Call c) {
    built_.program.calls.push_back(std::move(c));
    return static_cast<int32_t>(built_.program.calls.size() - 1);
  }
  static Call Make(Op op, std::vector<int32_t> refs, std::vector<std::pair<std::string, double>> args = {}) {
    return MakeCall(op, std::move(refs), std::move(args));
  }
  // Costs one draw whatever the list holds. Repeating a value in the list raises its odds: with
  // {0, 0, 0.25, 1} zero comes up in two cases of four.
  template <class T>
  T Pick(std::initializer_list<T> from) {
    return from.begin()[rng_.Below(from.size())];
  }
  // Gives 1..most, so no texture side or target side is ever zero.
  uint32_t Size(uint32_t most) { return static_cast<uint32_t>(1 + rng_.Below(most)); }

  // ---- the texture, its contents and its view --------------------------------------

  // Makes the texture and fills it: colour levels by queue writes of random texels,
  // depth formats by clearing each level and layer to a depth of its own.
  int32_t MakeTexture(TU usage, F viewFormat = F::Undefined) {
    // Colour levels arrive by queue writes and need CopyDst. Depth levels are filled by the clears
    // of render passes, so they need RenderAttachment in its place.
    TU u = usage | TU::CopyDst;
    if (format_.enc == Enc::DepthCleared) u = usage | TU::RenderAttachment;
    Call c = Make(Op::CreateTexture, {},
                  {{"w", w_}, {"h", h_}, {"d", d_}, {"mips", mips_}, {"dim", Num(dim_)}, {"format", Num(format_.format)},
                   {"usage", Num(u)}});
    // A texture has to announce at creation any other format its views will use, otherwise making
    // such a view is refused.
    if (viewFormat != F::Undefined) c.Set("viewFormat", Num(viewFormat));
    const int32_t tex = Add(std::move(c));
    const bool three = dim_ == proxel::TextureDimension::k3D;
    for (uint32_t m = 0; m < mips_; ++m) {
      // Sides halve per level and stop at 1. The third extent halves for 3D textures alone, as
      // array layers keep their number on every level: a 9 x 5 x 4 volume is 2 x 1 x 1 at level 2,
      // while an array of 4 layers still has 4.
      Level l{std::max(w_ >> m, 1u), std::max(h_ >> m, 1u), three ? std::max(d_ >> m, 1u) : d_, {}};
      l.bytes.resize(size_t{l.w} * l.h * l.d * format_.bytes);
      if (format_.enc == Enc::DepthCleared) {
        ClearDepth(tex, m, l);
      } else {
        for (size_t t = 0; t < size_t{l.w} * l.h * l.d; ++t) RandomTexel(format_, rng_, &l.bytes[t * format_.bytes]);
        // Queue writes take rows packed tightly, so the model's bytes go up as they are. The
        // 256-byte row rule applies to copies between textures and buffers.
        Call w = Make(Op::WriteTexture, {tex},
                      {{"mip", m}, {"w", l.w}, {"h", l.h}, {"d", l.d}, {"bytesPerRow", l.w * format_.bytes}, {"rowsPerImage", l.h}});
        w.data.assign(l.bytes.begin(), l.bytes.end());
        Add(std::move(w));
      }
      // Levels are appended in order, so levels_[m] is texture level m. `l` is moved from here,
      // after the upload or the clears have used it.
      levels_.push_back(std::move(l));
    }
    return tex;
  }

  // Clears each layer of level `m` to one depth, in a pass of its own.
  void ClearDepth(int32_t tex, uint32_t m, Level& l) {
    // One encoder carries a pass for each layer of the level and is submitted once. The model is
    // filled in the same loop, so passes and expected depths cannot drift apart.
    const int32_t enc = Add(Make(Op::CreateCommandEncoder, {}));
    for (uint32_t z = 0; z < l.d; ++z) {
      const float depth = Pick({0.0f, 0.25f, 0.5f, 0.75f, 1.0f});
      // Unorm depths keep 16 or 24 bits: a quarter reads back a hair off, which the
      // references (halfway between these) never meet.
      const double steps = format_.format == F::Depth16Unorm ? 65535.0 : 16777215.0;
      float stored = depth;
      // The model keeps the depth as the texture will hold it. With 16 bits, 0.25 * 65535 =
      // 16383.75 rounds to 16384, which reads back as about 0.2500038; 0 and 1 come back exactly.
      // Depth32Float keeps the clear value itself.
      if (format_.format != F::Depth32Float) stored = static_cast<float>(std::nearbyint(depth * steps) / steps);
      for (uint32_t t = 0; t < l.w * l.h; ++t) std::memcpy(&l.bytes[(size_t{z} * l.w * l.h + t) * 4], &stored, 4);
      // A render attachment view must cover exactly one level and one layer, so every pass gets a
      // view of its own.
      const int32_t view = Add(Make(Op::CreateView, {tex},
                                    {{"dim", Num(VD::k2D)}, {"baseMip", m}, {"mips", 1}, {"baseLayer", z}, {"layers", 1}}));
      Call begin = Make(Op::BeginRenderPass, {enc, view}, {{"depth", 1}, {"depthOps", 1}, {"depthClear", depth}});
      // A format with a stencil aspect needs load and store operations for it too, or the pass
      // would be refused.
      if (format_.format == F::Depth24PlusStencil8) begin.Set("stencilOps", 1);
      const int32_t pass = Add(std::move(begin));
      Add(Make(Op::End, {pass}));
    }
    const int32_t cb = Add(Make(Op::Finish, {enc}));
    Add(Make(Op::Submit, {cb}));
  }


  // The vec4 the view reads at texture level `m`, texel (x, y, z).
  Vec TexelAt(uint32_t m, uint32_t x, uint32_t y, uint32_t z) const {
    // `m` and `z` count from the start of the texture, not of the view: callers add baseMip and
    // baseLayer themselves. Bytes are located with the texture's format and decoded with the
    // view's, which works because the two always have the same texel size.
    const Level& l = levels_[m];
    return Decode(viewFormat_, &l.bytes[((size_t{z} * l.h + y) * l.w + x) * format_.bytes]);
  }

  // Covers the whole texture, including levels and layers outside the view. The set drops
  // duplicates, which keeps the list short for cleared depth levels where each layer holds a
  // single value.
  std::vector<Vec> EveryTexel() const {
    std::set<Vec> all;
    for (uint32_t m = 0; m < levels_.size(); ++m) {
      const Level& l = levels_[m];
      for (uint32_t z = 0; z < l.d; ++z) {
        for (uint32_t y = 0; y < l.h; ++y) {
          for (uint32_t x = 0; x < l.w; ++x) all.insert(TexelAt(m, x, y, z));
        }
      }
    }
    return {all.begin(), all.end()};
  }

  // Picks the texture's shape and format, then a view of it.
  void PickTextureAndView() {
    std::vector<const Format*> formats;
    for (const Format& f : kFormats) formats.push_back(&f);
    format_ = *formats[rng_.Below(formats.size())];
    const bool depth = format_.kind == 'd';
    enum Shape { k1D, k2D, kArray, kCube, kCubeArray, k3D };
    // Plain 2D is listed twice, so it comes up in two draws of seven. Depth textures get their own
    // list, because 1D and 3D ones do not exist in WebGPU.
    std::vector<Shape> shapes = {k2D, k2D, kArray, kCube, kCubeArray, k3D, k1D};
    if (depth) shapes = {k2D, kArray, kCube, kCubeArray};
    const Shape shape = shapes[rng_.Below(shapes.size())];
    d_ = 1;
    dim_ = proxel::TextureDimension::k2D;
    switch (shape) {
      case k1D: w_ = Size(19), h_ = 1, dim_ = proxel::TextureDimension::k1D; break;
      case k2D: w_ = Size(19), h_ = Size(19); break;
      // One array in three is made square on purpose. With 2 to 8 layers it can then also be
      // viewed as a cube when it has at least six.
      case kArray: w_ = Size(13), h_ = rng_.OneIn(3) ? w_ : Size(13), d_ = 2 + static_cast<uint32_t>(rng_.Below(7)); break;
      case kCube: w_ = h_ = Size(11), d_ = 6; break;
      case kCubeArray: w_ = h_ = Size(9), d_ = 12; break;
      case k3D: w_ = Size(9), h_ = Size(9), d_ = Size(9), dim_ = proxel::TextureDimension::k3D; break;
    }
    // Array layers do not count towards the number of levels; the depth of a 3D texture does.
    const uint32_t largest = std::max({w_, h_, shape == k3D ? d_ : 1u});
    // bit_width gives the length of the full chain: for a largest side of 19 it is 5, the sides
    // being 19, 9, 4, 2 and 1. The draw then takes 1 to 5 levels. 1D textures are allowed a single
    // one.
    mips_ = shape == k1D ? 1 : 1 + static_cast<uint32_t>(rng_.Below(std::bit_width(largest)));
    // Each depth level costs a render pass per layer, so a cube array with two levels already
    // takes 24.
    if (format_.enc == Enc::DepthCleared) mips_ = std::min(mips_, 2u);

    // The view: a range of levels and layers of the texture, maybe of another dimension.
    view_ = {};
    // The base is drawn first and the count from what is left above it, so the range stays inside
    // the texture: with 5 levels and base 3, the view has 1 or 2 levels.
    view_.baseMip = static_cast<uint32_t>(rng_.Below(mips_));
    view_.mips = 1 + static_cast<uint32_t>(rng_.Below(mips_ - view_.baseMip));
    view_.layers = 1;
    switch (shape) {
      case k1D: view_.dim = VD::k1D; break;
      case k3D: view_.dim = VD::k3D; break;
      case k2D: view_.dim = VD::k2D; break;
      default: {
        std::vector<VD> dims = {VD::k2D, VD::k2DArray};
        // A cube needs square layers and six of them, a cube array view twelve here. Both are
        // inserted twice, so square textures are viewed as cubes more often than not.
        if (w_ == h_ && d_ >= 6) dims.insert(dims.end(), {VD::Cube, VD::Cube});
        if (w_ == h_ && d_ >= 12) dims.insert(dims.end(), {VD::CubeArray, VD::CubeArray});
        // Textures shaped as cubes keep the array and cube views but not the single-layer one.
        if (shape == kCube || shape == kCubeArray) std::erase(dims, VD::k2D);
        view_.dim = dims[rng_.Below(dims.size())];
        // Cube views take layers in sixes. For 12 layers a cube array view draws 1 or 2 cubes, so
        // 6 or 12 layers.
        const uint32_t per = view_.dim == VD::Cube || view_.dim == VD::CubeArray ? 6 : 1;
        uint32_t count = view_.dim == VD::k2D ? 1 : view_.dim == VD::Cube ? 6 : per * (1 + static_cast<uint32_t>(rng_.Below(d_ / per)));
        if (view_.dim == VD::k2DArray) count = 1 + static_cast<uint32_t>(rng_.Below(d_));
        view_.layers = count;
        // Leaves room for all `count` layers: a cube view of an 8-layer array starts at layer 0, 1
        // or 2, while a view of all layers can start at 0 only.
        view_.baseLayer = static_cast<uint32_t>(rng_.Below(d_ - count + 1));
      }
    }
    // A whole-texture view half the time leaves its ranges to their defaults.
    view_.defaults = view_.baseMip == 0 && view_.mips == mips_ && view_.baseLayer == 0 &&
                     (view_.layers == d_ || dim_ == proxel::TextureDimension::k3D) && rng_.OneIn(2);
    // Starts out equal to the texture's format, and the pairs below may change it. Expected values
    // decode through this one.
    viewFormat_ = format_;
    // An sRGB view of a unorm texture, or the other way about.
    static constexpr std::array<std::pair<F, F>, 4> kPairs = {{{F::RGBA8Unorm, F::RGBA8UnormSrgb},
                                                               {F::RGBA8UnormSrgb, F::RGBA8Unorm},
                                                               {F::BGRA8Unorm, F::BGRA8UnormSrgb},
                                                               {F::BGRA8UnormSrgb, F::BGRA8Unorm}}};
    for (const auto& [from, to] : kPairs) {
      // The formats of a pair differ just in whether the colour goes through the sRGB curve, so
      // the stored bytes serve both and the model needs no conversion.
      if (format_.format == from && rng_.OneIn(2)) viewFormat_ = FormatOf(to);
    }
  }

  int32_t MakeView(int32_t tex) {
    Call c = Make(Op::CreateView, {tex});
    if (!view_.defaults) {
      c.Set("dim", Num(view_.dim)).Set("baseMip", view_.baseMip).Set("mips", view_.mips);
      // The third extent of a 3D texture is depth and not layers, so no layer range is named for
      // it.
      if (dim_ != proxel::TextureDimension::k3D) c.Set("baseLayer", view_.baseLayer).Set("layers", view_.layers);
    } else {
      // The default dimension is the texture's (an array for a 2D texture of layers):
      // name any other.
      const VD implied = dim_ == proxel::TextureDimension::k1D   ? VD::k1D
                         : dim_ == proxel::TextureDimension::k3D ? VD::k3D
                         : d_ > 1                                ? VD::k2DArray
                                                                 : VD::k2D;
      if (view_.dim != implied) c.Set("dim", Num(view_.dim));
    }
    if (viewFormat_.format != format_.format) c.Set("format", Num(viewFormat_.format));
    // A texture with both depth and stencil must be narrowed to one aspect before a shader can
    // read it. For depth-only formats the aspect changes nothing, so it is named just some of the
    // time.
    if (format_.format == F::Depth24PlusStencil8 || (format_.kind == 'd' && rng_.OneIn(3))) {
      c.Set("aspect", Num(proxel::TextureAspect::DepthOnly));
    }
    return Add(std::move(c));
  }

  // ---- the sampler ------------------------------------------------------------------

  struct SamplerState {
    AM u = AM::ClampToEdge, v = AM::ClampToEdge, w = AM::ClampToEdge;
    FM mag = FM::Nearest, min = FM::Nearest, mip = FM::Nearest;
    float lodMin = 0, lodMax = 32;
    CF compare = CF::Undefined;
    uint32_t anisotropy = 1;
    // True when no filter blends texels or levels. This is the condition for the model to predict
    // a sampled value; one linear filter is enough to turn the check into backend against backend.
    bool Nearest() const { return mag == FM::Nearest && min == FM::Nearest && mip == FM::Nearest; }
  };

  // Callers pass `filtering` for formats that may be filtered, and for depth. For others every
  // filter stays Nearest, because a non-filtering sampler may not have a linear one.
  void PickSampler(bool filtering, bool comparison) {
    SamplerState& s = sampler_;
    s.u = Pick({AM::ClampToEdge, AM::Repeat, AM::MirrorRepeat});
    s.v = Pick({AM::ClampToEdge, AM::Repeat, AM::MirrorRepeat});
    s.w = Pick({AM::ClampToEdge, AM::Repeat, AM::MirrorRepeat});
    // A third of the filterable cases keep all filters at Nearest, on top of those that draw it
    // three times. That keeps a good share of the calls checkable against the model.
    if (filtering && !rng_.OneIn(3)) {
      s.mag = Pick({FM::Nearest, FM::Linear});
      s.min = Pick({FM::Nearest, FM::Linear});
      s.mip = Pick({FM::Nearest, FM::Linear});
    }
    s.lodMin = Pick({0.0f, 0.0f, 0.25f, 1.0f});
    // The upper clamp may not lie below the lower one: with lodMin 1 and a draw of 0.75, lodMax
    // becomes 1.
    s.lodMax = std::max(s.lodMin, Pick({32.0f, 32.0f, 0.75f, 2.25f, 1.25f}));
    if (comparison) s.compare = Pick({CF::Never, CF::Less, CF::Equal, CF::LessEqual, CF::Greater, CF::NotEqual, CF::GreaterEqual, CF::Always});
    // WebGPU accepts an anisotropy above 1 only when all three filters are linear, so the draw
    // waits until they are known.
    if (filtering && s.mag == FM::Linear && s.min == FM::Linear && s.mip == FM::Linear && rng_.OneIn(2)) {
      s.anisotropy = Pick({2u, 4u, 16u});
    }
  }

  int32_t MakeSampler() {
    const SamplerState& s = sampler_;
    return Add(Make(Op::CreateSampler, {},
                    {{"addrU", Num(s.u)}, {"addrV", Num(s.v)}, {"addrW", Num(s.w)}, {"mag", Num(s.mag)}, {"min", Num(s.min)},
                     {"mipmap", Num(s.mip)}, {"lodMin", s.lodMin}, {"lodMax", s.lodMax}, {"compare", Num(s.compare)},
                     {"anisotropy", s.anisotropy}}));
  }

  // ---- the WGSL ---------------------------------------------------------------------

  std::string_view DimName() const {
    switch (view_.dim) {
      case VD::k1D: return "1d";
      case VD::k2DArray: return "2d_array";
      case VD::Cube: return "cube";
      case VD::CubeArray: return "cube_array";
      case VD::k3D: return "3d";
      default: return "2d";
    }
  }
  bool Arrayed() const { return view_.dim == VD::k2DArray || view_.dim == VD::CubeArray; }
  bool Cubed() const { return view_.dim == VD::Cube || view_.dim == VD::CubeArray; }
  // Everything that is not an integer format, depth included, reads as f32. This letter also
  // becomes the type of the result slots, which decides how they are compared and shown.
  char Scalar() const { return format_.kind == 'u' ? 'u' : format_.kind == 's' ? 's' : 'f'; }
  std::string_view ScalarName() const { return Scalar() == 'u' ? "u32" : Scalar() == 's' ? "i32" : "f32"; }
  std::string TextureType() const {
    if (format_.kind == 'd') return fmt::format("texture_depth_{}", DimName());
    return fmt::format("texture_{}<{}>", DimName(), ScalarName());
  }
  proxel::TextureSampleType SampleType() const {
    switch (format_.kind) {
      case 'g': return proxel::TextureSampleType::UnfilterableFloat;
      case 'u': return proxel::TextureSampleType::Uint;
      case 's': return proxel::TextureSampleType::Sint;
      case 'd': return proxel::TextureSampleType::Depth;
      default: return proxel::TextureSampleType::Float;
    }
  }
  proxel::SamplerBindingType SamplerType() const {
    // Depth textures are paired with comparison samplers here, and the WGSL declares
    // `sampler_comparison` for them. Layout and shader must agree on this or the pipeline is
    // refused.
    if (format_.kind == 'd') return proxel::SamplerBindingType::Comparison;
    return format_.kind == 'f' ? proxel::SamplerBindingType::Filtering : proxel::SamplerBindingType::NonFiltering;
  }

  // The size of view level `l` (texture level baseMip + l).
  std::array<uint32_t, 3> ViewSize(uint32_t l) const {
    // The third value is the depth of a 3D level and 1 for all else. Layers are left out, just as
    // textureDimensions leaves them out.
    const Level& v = levels_[view_.baseMip + l];
    return {v.w, v.h, dim_ == proxel::TextureDimension::k3D ? v.d : 1};
  }

  // The slack of a filtered result: a 128th of the format's range (the drivers weigh
  // texels with eight fractional bits; the backends share one sampler, so most agree to
  // the bit).
  float FilterSlack() const {
    // Half and float texels span -2..2, so a 128th of the range is 4 / 128; signed normalised ones
    // span 2, the rest 1. Integer results get the last value too, but Differ ignores the slack for
    // integers.
    switch (viewFormat_.enc) {
      case Enc::Half:
      case Enc::Float: return 4.0f / 128;
      case Enc::Snorm8: return 2.0f / 128;
      default: return 1.0f / 128;
    }
  }
  // sRGB texels decode through the drivers' tables, within a few thousandths of the curve.
  float ExactSlack() const { return viewFormat_.enc == Enc::Srgb8 ? 2e-3f : 2e-7f; }

  // `size` and `at` keep their defaults: the size of 16 fits the vec4 each call writes, and the
  // offset is set once the position in the output is known.
  Slot Result(std::string call, Check check, Vec want = {}) {
    Slot s;
    s.call = std::move(call);
    s.type = Scalar();
    s.check = check;
    s.want = want;
    s.slack = check == Check::Filtered ? FilterSlack() : ExactSlack();
    return s;
  }

  // A coordinate on an axis of `size` texels, up to one size beyond either edge, a
  // fraction of a texel clear of the texel edges (and of the middles, where a linear
  // footprint turns).
  float Coordinate(uint32_t size) {
    // `k` runs from -n to 2n - 1, so about a third of the draws fall on either side of the texture
    // and exercise the address modes. For size 4, k = -3 with 0.35 gives -2.65 / 4 = -0.6625. The
    // fractions stay 0.2 of a texel from edges and 0.15 from middles.
    const int64_t n = size;
    const int64_t k = static_cast<int64_t>(rng_.Below(3 * size)) - n;
    return (static_cast<float>(k) + Pick({0.2f, 0.35f, 0.65f, 0.8f})) / static_cast<float>(n);
  }

  // The level the nearest mipmap filter picks at LOD `lod`, or none when a filter
  // other than nearest decides.
  std::optional<uint32_t> NearestLevel(float lod) const {
    // All three filters must be Nearest, not just the mipmap one: a linear one within the level
    // would blend texels and leave no single texel to expect.
    if (!sampler_.Nearest()) return std::nullopt;
    const float lambda = std::clamp(lod, sampler_.lodMin, sampler_.lodMax);
    const float q = static_cast<float>(view_.mips - 1);
    // The LOD is clamped by the sampler, rounded to the nearest level, then held within the view.
    // With a LOD of 2.75 and lodMax 2.25, floor(2.25 + 0.5) gives level 2. None of the LODs and
    // clamps drawn here ends on a half, where rounding could go either way. The level counts from
    // the view's base.
    return static_cast<uint32_t>(std::clamp(std::floor(lambda + 0.5f), 0.0f, q));
  }

  // The texel a nearest lookup reads at view level `l` for coordinates `uvw` plus `offset`.
  Vec NearestTexel(uint32_t l, const std::array<float, 3>& uvw, const std::array<int, 3>& offset, uint32_t layer) const {
    const auto size = ViewSize(l);
    std::array<uint32_t, 3> at{};
    const std::array<AM, 3> modes = {sampler_.u, sampler_.v, sampler_.w};
    for (int a = 0; a < 3; ++a) {
      // The offset counts whole texels and is added before wrapping, as an offset may itself cross
      // an edge: on 4 texels, -0.2 scales to -0.8 and floors to -1, and an offset of 2 makes it 1.
      // Coordinates keep away from edges, so rounding in the product cannot change the floor.
      const int64_t i = static_cast<int64_t>(std::floor(static_cast<double>(uvw[a]) * size[a])) + offset[a];
      at[a] = static_cast<uint32_t>(Wrap(i, size[a], modes[a]));
    }
    // A 3D texture takes its slice from the third coordinate. For other textures that coordinate
    // is ignored and the view's base layer is added to the array index.
    const uint32_t z = dim_ == proxel::TextureDimension::k3D ? at[2] : view_.baseLayer + layer;
    return TexelAt(view_.baseMip + l, at[0], at[1], z);
  }

  // A direction towards the inside of a cube face, and that face.
  std::array<float, 3> CubeDirection() {
    // The two minor components stay within 0.8 of a major axis of length 1. The direction thus
    // points well inside one face, clear of the seams where backends may choose different faces.
    const float sc = static_cast<float>(rng_.Uniform(-0.8, 0.8)), tc = static_cast<float>(rng_.Uniform(-0.8, 0.8));
    const std::array<std::array<float, 3>, 6> dirs = {{{1, -tc, -sc}, {-1, -tc, sc}, {sc, 1, tc}, {sc, -1, -tc}, {sc, -tc, 1}, {-sc, -tc, -1}}};
    return dirs[rng_.Below(6)];
  }

  std::string Vec2I(int a, int b) const { return fmt::format("vec2<i32>({}, {})", a, b); }

  // One call of the compute shader: its WGSL, as a vec4 of the texture's scalar (queries:
  // of u32), and how its result is checked.
  std::pair<std::string, Slot> ComputeCall() {
    const bool depth = format_.kind == 'd';
    enum What { Dims, DimsLevel, Levels, Layers, Load, LoadOut, SampleLevel, SampleGrad, Gather, CompareLevel, GatherCompare };
    // The list collects the calls that fit the view and the format, with repeated entries to weigh
    // them. The size and level queries fit every texture, so the list is never empty.
    std::vector<What> whats = {Dims, DimsLevel, Levels};
    if (Arrayed()) whats.push_back(Layers);
    // WGSL has no textureLoad on cube textures, so cubes are read through samplers and gathers
    // alone.
    if (!Cubed()) whats.insert(whats.end(), {Load, Load, Load, LoadOut, LoadOut});
    if (depth) {
      if (view_.dim != VD::k1D && view_.dim != VD::k3D) whats.insert(whats.end(), {CompareLevel, CompareLevel, GatherCompare, GatherCompare});
    } else if (format_.kind == 'f' || format_.kind == 'g') {
      if (view_.dim != VD::k1D) whats.insert(whats.end(), {SampleLevel, SampleLevel, SampleLevel, SampleGrad, SampleGrad});
    }
    // Gathers work for integer formats as well, the one sampler call those get here. WGSL has none
    // for 1D and 3D textures.
    if (!depth && view_.dim != VD::k1D && view_.dim != VD::k3D) whats.insert(whats.end(), {Gather, Gather});
    const What what = whats[rng_.Below(whats.size())];
    // Widens an expression of `n` components to a vec4 by adding zeros, so every call fills one
    // output element: with n = 2 it gives vec4<u32>(textureDimensions(t), 0u, 0u). The padding
    // must match the zeros in the expected value.
    const auto u32 = [](std::string e, size_t n) {
      static constexpr std::array<std::string_view, 4> kPad = {"", ", 0u, 0u, 0u", ", 0u, 0u", ", 0u"};
      return n == 4 ? e : fmt::format("vec4<u32>({}{})", e, kPad[n]);
    };
    auto query = [&](std::string e, Vec want) {
      Slot s = Result(e, Check::Exact, want);
      // Queries return unsigned integers whatever the texture holds, so the scalar type that
      // Result took from the format is replaced.
      s.type = 'u';
      return std::pair{e, s};
    };
    const size_t dims = view_.dim == VD::k1D ? 1 : view_.dim == VD::k3D ? 3 : 2;
    switch (what) {
      case Dims:
      case DimsLevel: {
        // Without a level argument textureDimensions reports the view's first level, which is the
        // view's level 0 and not the texture's.
        const uint32_t l = what == Dims ? 0 : static_cast<uint32_t>(rng_.Below(view_.mips));
        const auto size = ViewSize(l);
        const std::string e = what == Dims ? "textureDimensions(t)" : fmt::format("textureDimensions(t, {}u)", l);
        Vec want{};
        for (size_t i = 0; i < dims; ++i) want[i] = size[i];
        return query(u32(e, dims), want);
      }
      case Levels: return query(u32("textureNumLevels(t)", 1), {view_.mips, 0, 0, 0});
      // For cube arrays WGSL counts whole cubes, so 12 layers report 2.
      case Layers: return query(u32("textureNumLayers(t)", 1), {view_.layers / (Cubed() ? 6 : 1), 0, 0, 0});
      case Load:
      case LoadOut: {
        int64_t l = static_cast<int64_t>(rng_.Below(view_.mips));
        const auto size = ViewSize(static_cast<uint32_t>(l));
        // Signed 64-bit values, as the out-of-range variant can move them below zero. For textures
        // that are not 3D the third size is 1, which makes that coordinate 0.
        std::array<int64_t, 3> at = {static_cast<int64_t>(rng_.Below(size[0])), static_cast<int64_t>(rng_.Below(size[1])),
                                     static_cast<int64_t>(rng_.Below(size[2]))};
        int64_t layer = static_cast<int64_t>(rng_.Below(view_.layers));
        if (what == LoadOut) {
          // One thing out of range: a coordinate, the level or the layer.
          const uint64_t which = rng_.Below(Arrayed() ? 3 : 2);
          if (which == 0) {
            const size_t a = rng_.Below(dims);
            // Goes 1 to 3 texels below zero, or from the size itself to two beyond it. Zero and
            // size - 1 are the last valid ones, so both near misses are covered.
            at[a] = rng_.OneIn(2) ? -1 - static_cast<int64_t>(rng_.Below(3)) : size[a] + static_cast<int64_t>(rng_.Below(3));
          } else if (which == 1) {
            // One or two levels past the end of the view. Such a level may still exist in the
            // texture, and EveryTexel includes those levels among the accepted values.
            l = view_.mips + static_cast<int64_t>(rng_.Below(2));
          } else {
            layer = rng_.OneIn(2) ? -1 : view_.layers + static_cast<int64_t>(rng_.Below(2));
          }
        }
        std::string coords = dims == 1   ? fmt::format("{}", at[0])
                             : dims == 2 ? fmt::format("vec2<i32>({}, {})", at[0], at[1])
                                         : fmt::format("vec3<i32>({}, {}, {})", at[0], at[1], at[2]);
        std::string e = Arrayed() ? fmt::format("textureLoad(t, {}, {}, {})", coords, layer, l)
                                  : fmt::format("textureLoad(t, {}, {})", coords, l);
        // Loading depth gives a single f32. The padding matches the zeros Decode puts after a
        // depth.
        if (depth) e = fmt::format("vec4<f32>({}, 0.0, 0.0, 0.0)", e);
        if (what == LoadOut) return {e, Result(e, Check::AnyTexel)};
        // Level, row and column belong to the view, but TexelAt wants texture positions, so the
        // view's base layer is added here and its base level in the next statement.
        const uint32_t z = dim_ == proxel::TextureDimension::k3D ? static_cast<uint32_t>(at[2]) : view_.baseLayer + static_cast<uint32_t>(layer);
        Vec want = TexelAt(view_.baseMip + static_cast<uint32_t>(l), static_cast<uint32_t>(at[0]), static_cast<uint32_t>(at[1]), z);
        return {e, Result(e, Check::Exact, want)};
      }
      case SampleLevel:
      case SampleGrad:
      case Gather:
      case CompareLevel:
      case GatherCompare: break;
    }
    // The sampling calls. Their LOD first: it picks the level whose texels the
    // coordinates keep clear of.
    float lod = 0, scale = 1;
    // -1 and 6 lie outside the chain or near its end, and the fractional values test rounding and
    // blending between levels.
    if (what == SampleLevel) lod = Pick({-1.0f, 0.0f, 0.25f, 1.0f, 1.25f, 2.0f, 2.75f, 3.0f, 6.0f});
    if (what == SampleGrad) {
      // `scale` is the number of texels one gradient step covers, and its log2 the LOD. A scale of
      // 1 gives LOD 0, exactly where the sampler switches between its magnification and
      // minification filters, so it is drawn only when the two are the same.
      scale = sampler_.mag == sampler_.min ? Pick({0.5f, 1.0f, 2.0f, 4.0f}) : Pick({0.5f, 2.0f, 4.0f});
      lod = std::log2(scale);
    }
    const bool gathers = what == Gather || what == GatherCompare;
    const bool compares = what == CompareLevel || what == GatherCompare;
    // From here on a missing level means the model has no answer and the result is compared
    // between backends. The lines below can grant a level or take it away, so their order matters.
    std::optional<uint32_t> level = NearestLevel(lod);
    // A gather reads the view's first level and ignores the filters, so it can be predicted even
    // with a linear sampler.
    if (gathers) level = 0;
    // This call samples at LOD 0, where the magnification filter applies, so that is the one
    // filter that has to be Nearest.
    if (what == CompareLevel) level = sampler_.mag == FM::Nearest ? std::optional<uint32_t>(0) : std::nullopt;
    // Comparisons and gathers read level 0 of the view; a LOD clamp above it is the
    // backends' to agree on.
    if ((gathers || compares) && sampler_.lodMin > 0) level.reset();
    // The drivers gather through an anisotropic sampler's footprint, not the 2 x 2 texels
    // about the point: backend against backend there.
    if (gathers && sampler_.anisotropy > 1) level.reset();
    // Coordinates are spread over the texels of one level. When no level is predicted, any level
    // of the view will do, since it then only shapes the coordinates.
    const uint32_t at = level.value_or(static_cast<uint32_t>(rng_.Below(view_.mips)));
    const auto size = ViewSize(at);
    std::array<float, 3> uvw{};
    std::string coords;
    if (Cubed()) {
      uvw = CubeDirection();
      coords = fmt::format("vec3<f32>({}, {}, {})", Lit(uvw[0]), Lit(uvw[1]), Lit(uvw[2]));
    } else {
      for (size_t a = 0; a < dims; ++a) uvw[a] = Coordinate(size[a]);
      // One dimension never reaches this point, because no sampling call is offered for 1D views;
      // two or three are left.
      coords = dims == 2 ? fmt::format("vec2<f32>({}, {})", Lit(uvw[0]), Lit(uvw[1]))
                         : fmt::format("vec3<f32>({}, {}, {})", Lit(uvw[0]), Lit(uvw[1]), Lit(uvw[2]));
    }
    // Counts whole cubes for cube arrays and layers for 2D arrays. Views that are not arrays have
    // a single one and get 0, which NearestTexel and GatherAt add to the base layer.
    const uint32_t layer = static_cast<uint32_t>(rng_.Below(view_.layers / (Cubed() ? 6 : 1)));
    const std::string layerArg = Arrayed() ? fmt::format(", {}", layer) : "";
    std::array<int, 3> offset{};
    std::string offsetArg;
    // WGSL takes texel offsets for 2D, 2D array and 3D textures, and has no such argument for
    // cubes.
    const bool offsets = (view_.dim == VD::k2D || view_.dim == VD::k2DArray || (view_.dim == VD::k3D && !gathers));
    if (offsets && rng_.OneIn(2)) {
      // Covers -8..7, the whole range WGSL allows for a constant offset.
      for (size_t a = 0; a < dims; ++a) offset[a] = static_cast<int>(rng_.Below(16)) - 8;
      offsetArg = dims == 3 ? fmt::format(", vec3<i32>({}, {}, {})", offset[0], offset[1], offset[2])
                            : fmt::format(", {}", Vec2I(offset[0], offset[1]));
    }
    // Clears use quarters, so the odd eighths fall midway between them, and 0.3 and 0.7 are clear
    // of them too. 0 and 1 do meet stored depths, but those two are exact in every depth format,
    // so Equal has a definite answer.
    const float ref = Pick({0.0f, 1.0f, 0.125f, 0.375f, 0.625f, 0.875f, 0.3f, 0.7f});
    std::string e;
    switch (what) {
      case SampleLevel: e = fmt::format("textureSampleLevel(t, s, {}{}, {}{})", coords, layerArg, Lit(lod), offsetArg); break;
      case SampleGrad: {
        // The gradients are scaled by the size of the view's first level: one step moves `scale`
        // texels along x in `dx` and along y in `dy`. Both have the same length in texels, so the
        // LOD is log2(scale) on either axis.
        const auto base = ViewSize(0);
        const size_t n = Cubed() ? 3 : dims;
        std::string dx = "vec" + std::to_string(n) + "<f32>(", dy = dx;
        for (size_t a = 0; a < n; ++a) {
          const float g = scale / static_cast<float>(base[std::min<size_t>(a, 2)]);
          dx += fmt::format("{}{}", a ? ", " : "", a == 0 ? Lit(g) : "0.0");
          dy += fmt::format("{}{}", a ? ", " : "", a == 1 ? Lit(g) : "0.0");
        }
        // `dx` and `dy` are still missing their closing parentheses, which the format string
        // supplies.
        e = fmt::format("textureSampleGrad(t, s, {}{}, {}), {}){})", coords, layerArg, dx, dy, offsetArg);
        break;
      }
      case Gather: {
        const uint32_t component = static_cast<uint32_t>(rng_.Below(4));
        e = fmt::format("textureGather({}, t, s, {}{}{})", component, coords, layerArg, offsetArg);
        // Near the edge of a cube face the footprint reaches into the next face, which the model
        // does not follow, so cubes go backend against backend.
        if (!level || Cubed()) return {e, Result(e, Check::Filtered)};
        // The component may be one the format lacks. Decode already fills those in with 0, 0 and
        // 1, so the expected value needs no special case.
        return {e, Result(e, Check::Exact, GatherAt(uvw, offset, layer, [&](const Vec& v) { return v[component]; }))};
      }
      case CompareLevel:
        e = fmt::format("vec4<f32>(textureSampleCompareLevel(t, s, {}{}, {}{}), 0.0, 0.0, 0.0)", coords, layerArg, Lit(ref), offsetArg);
        break;
      case GatherCompare: {
        e = fmt::format("textureGatherCompare(t, s, {}{}, {}{})", coords, layerArg, Lit(ref), offsetArg);
        if (!level || Cubed()) return {e, Result(e, Check::Filtered)};
        // Each of the four texels is compared on its own and gives 1 or 0. Nothing is averaged, so
        // the sampler's filters play no part.
        return {e, Result(e, Check::Exact, GatherAt(uvw, offset, layer, [&](const Vec& v) {
                             return Bits(Passes(sampler_.compare, ref, Float(v[0])) ? 1.0f : 0.0f);
                           }))};
      }
      default: break;
    }
    // Level sampling, gradient sampling and the plain comparison end up here. They are exact only
    // if a single texel of a known level decides the result.
    if (!level || Cubed()) return {e, Result(e, Check::Filtered)};
    Vec want = NearestTexel(*level, uvw, offset, layer);
    // Compares the one texel that nearest filtering picks, then pads with zeros as the WGSL above
    // does.
    if (what == CompareLevel) want = {Bits(Passes(sampler_.compare, ref, Float(want[0])) ? 1.0f : 0.0f), 0, 0, 0};
    return {e, Result(e, Check::Exact, want)};
  }

  // The four texels of a gather's footprint on view level 0, as WGSL orders them.
  template <class Of>
  Vec GatherAt(const std::array<float, 3>& uvw, const std::array<int, 3>& offset, uint32_t layer, Of of) const {
    const auto size = ViewSize(0);
    std::array<std::array<uint32_t, 2>, 2> at{};
    const std::array<AM, 2> modes = {sampler_.u, sampler_.v};
    for (int a = 0; a < 2; ++a) {
      // Subtracting half a texel gives the lower of the two texels whose centres surround the
      // point. On 4 texels, u = 0.4125 scales to 1.65, less 0.5 is 1.15, so the columns are 1 and
      // 2.
      const int64_t i = static_cast<int64_t>(std::floor(static_cast<double>(uvw[a]) * size[a] - 0.5)) + offset[a];
      // The two neighbours wrap separately, so they need not be adjacent afterwards: with Repeat
      // on 4 texels, -1 and 0 become 3 and 0.
      at[a] = {static_cast<uint32_t>(Wrap(i, size[a], modes[a])), static_cast<uint32_t>(Wrap(i + 1, size[a], modes[a]))};
    }
    const uint32_t z = view_.baseLayer + layer;
    auto texel = [&](int i, int j) { return of(TexelAt(view_.baseMip, at[0][i], at[1][j], z)); };
    // `i` picks the column and `j` the row. The order starts at the low column of the high row and
    // ends at the low column of the low row: (0, 1), (1, 1), (1, 0), (0, 0).
    return {texel(0, 1), texel(1, 1), texel(1, 0), texel(0, 0)};
  }

  // ---- the programs -----------------------------------------------------------------

  // The bind group layout, bind group and pipeline layout of a texture at binding 0, a
  // sampler at 1 (when `sampler` >= 0) and a storage buffer at 2 (when `out` >= 0).
  std::pair<int32_t, int32_t> Bindings(int32_t view, int32_t sampler, int32_t out, proxel::ShaderStage stage, uint64_t outSize) {
    Call layout = Make(Op::CreateBindGroupLayout, {});
    std::vector<int32_t> refs;
    uint32_t n = 0;
    // Adds the next numbered entry to the layout and returns its prefix, so the caller can attach
    // the fields that only some kinds have. Call it once per entry, because each call advances the
    // count.
    auto entry = [&](uint32_t binding, uint32_t kind, double type) {
      const std::string k = fmt::format("e{}.", n++);
      layout.Set(k + "binding", binding).Set(k + "visibility", Num(stage)).Set(k + "kind", kind).Set(k + "type", type);
      return k;
    };
    // storage_ is set by Storage alone, and its presence turns the texture at binding 0 into a
    // storage texture with an access mode and a format.
    if (storage_) {
      const std::string k = entry(0, 4, Num(storage_->access));
      layout.Set(k + "format", Num(format_.format)).Set(k + "dim", Num(view_.dim));
    } else {
      const std::string k = entry(0, 3, Num(SampleType()));
      layout.Set(k + "dim", Num(view_.dim));
    }
    refs.push_back(view);
    if (sampler >= 0) {
      entry(1, 2, Num(SamplerType()));
      refs.push_back(sampler);
    }
    if (out >= 0) {
      entry(2, 1, Num(proxel::BufferBindingType::Storage));
      refs.push_back(out);
    }
    // Written last, when all entries have been counted.
    layout.Set("n", n);
    const int32_t bgl = Add(std::move(layout));
    Call group = Make(Op::CreateBindGroup, {bgl});
    uint32_t i = 0;
    for (int32_t r : refs) {
      group.refs.push_back(r);
      // The binding is recovered by comparing call indices. These are distinct, and absent objects
      // (-1) never enter the list, so a reference matches one case only.
      const uint32_t binding = r == view ? 0 : r == sampler ? 1 : 2;
      group.Set(fmt::format("e{}.binding", i), binding);
      if (binding == 2) group.Set(fmt::format("e{}.size", i), static_cast<double>(outSize));
      ++i;
    }
    const int32_t bg = Add(std::move(group));
    const int32_t pl = Add(Make(Op::CreatePipelineLayout, {bgl}));
    return {bg, pl};
  }

  // Runs `wgsl`'s compute entry point once with the bind group and reads `slots` vec4s of
  // its output buffer back.
  void ComputeAndRead(const std::string& wgsl, int32_t view, int32_t sampler, std::vector<Slot> slots, bool anyTexel) {
    // Slot i describes the element out[i] that the shader writes, 16 bytes each. Callers must add
    // slots in the order of the output statements.
    const uint64_t size = 16 * slots.size();
    const int32_t out = Add(Make(Op::CreateBuffer, {}, {{"size", static_cast<double>(size)}, {"usage", Num(BU::Storage | BU::CopySrc)}}));
    // A mappable buffer in WebGPU may be used for nothing but copies, so the shader writes `out`
    // and a copy brings the result here.
    const int32_t back = Add(Make(Op::CreateBuffer, {}, {{"size", static_cast<double>(size)}, {"usage", Num(BU::CopyDst | BU::MapRead)}}));
    Call module = Make(Op::CreateShaderModule, {});
    module.data = wgsl;
    const int32_t shader = Add(std::move(module));
    const auto [bg, pl] = Bindings(view, sampler, out, proxel::ShaderStage::Compute, size);
    const int32_t pipeline = Add(Make(Op::CreateComputePipeline, {pl, shader}));
    const int32_t enc = Add(Make(Op::CreateCommandEncoder, {}));
    const int32_t pass = Add(Make(Op::BeginComputePass, {enc}));
    Add(Make(Op::SetPipeline, {pass, pipeline}));
    Add(Make(Op::SetBindGroup, {pass, bg}, {{"index", 0}}));
    Add(Make(Op::Dispatch, {pass}));
    Add(Make(Op::End, {pass}));
    Add(Make(Op::CopyBufferToBuffer, {enc, out, back}, {{"size", static_cast<double>(size)}}));
    const int32_t cb = Add(Make(Op::Finish, {enc}));
    Add(Make(Op::Submit, {cb}));
    for (size_t i = 0; i < slots.size(); ++i) slots[i].at = 16 * i;
    const int32_t read = Add(Make(Op::ReadBuffer, {back}, {{"size", static_cast<double>(size)}, {"sampling", 1}}));
    // Keyed by the index of the ReadBuffer call, the same index SampledMismatch is given as
    // `read`.
    ReadPlan& plan = built_.reads[static_cast<size_t>(read)];
    plan.slots = std::move(slots);
    if (anyTexel) plan.anyTexel = EveryTexel();
  }

  // A texture, a view, a sampler and a handful of built-in calls on them, in a compute
  // shader or (one sampling call a pixel) a fragment shader.
  void Sampled(bool fragment) {
    PickTextureAndView();
    // The fragment calls return floats, so an integer format is swapped for the first table row,
    // shape and view being kept. This has to happen before MakeTexture, which sizes and fills the
    // levels by the format. The view format follows, or texels would decode as the old type.
    if (fragment && (format_.kind == 'u' || format_.kind == 's')) format_ = kFormats[0], viewFormat_ = format_;
    const bool depth = format_.kind == 'd';
    TU usage = TU::TextureBinding;
    F extra = viewFormat_.format != format_.format ? viewFormat_.format : F::Undefined;
    // A six-layer texture viewed as a cube names its own format among its view formats,
    // which tells OpenGL without texture views to make it a cube map.
    if (Cubed() && extra == F::Undefined) extra = format_.format;
    const int32_t tex = MakeTexture(usage, extra);
    const int32_t view = MakeView(tex);
    // Depth counts as filterable here, so a comparison sampler may blend the results of several
    // comparisons. Such calls are then compared between backends.
    PickSampler(format_.kind == 'f' || depth, depth);
    const int32_t sampler = MakeSampler();
    if (fragment) return Fragment(view, sampler);

    // Four to ten calls share one texture, one sampler and one dispatch.
    const size_t calls = 4 + rng_.Below(7);
    std::string body;
    std::vector<Slot> slots;
    bool anyTexel = false;
    for (size_t i = 0; i < calls; ++i) {
      auto [e, slot] = ComputeCall();
      // The bitcast keeps the exact bits of float results, and lets one u32 array hold results of
      // any scalar type.
      body += fmt::format("  out[{}] = bitcast<vec4<u32>>({});\n", i, e);
      anyTexel |= slot.check == Check::AnyTexel;
      slots.push_back(std::move(slot));
    }
    const std::string wgsl = fmt::format(R"(@group(0) @binding(0) var t: {};
@group(0) @binding(1) var s: {};
@group(0) @binding(2) var<storage, read_write> out: array<vec4<u32>>;
@compute @workgroup_size(1) fn main() {{
{}}}
)",
                                         TextureType(), depth ? "sampler_comparison" : "sampler", body);
    ComputeAndRead(wgsl, view, sampler, std::move(slots), anyTexel);
  }

  // One sampling call a pixel of an 8 x 8 RGBA32Uint target, over one triangle that
  // covers it (whole quads, so the derivatives are the coordinates' steps):
  // textureSample, textureSampleBias or textureSampleCompare at uv = base + pixel * step.
  void Fragment(int32_t view, int32_t sampler) {
    constexpr uint32_t kSide = 8;
    const bool depth = format_.kind == 'd';
    const auto size = ViewSize(0);
    // Texels per pixel on the first level: the derivatives then give LODs of -1, 0, 1 and 2 before
    // bias and clamps.
    const float scale = Pick({0.5f, 1.0f, 2.0f, 4.0f});
    const float bu = Coordinate(size[0]), bv = Coordinate(size[1]);
    // `p.xy` is the pixel centre, so pixel 0 lies half a step past the base. At scale 4 the eight
    // pixels span 32 texels, more than any texture side here, so the address modes come into play.
    std::string uv = fmt::format("vec2<f32>({}, {}) + p.xy * vec2<f32>({}, {})", Lit(bu), Lit(bv),
                                 Lit(scale / static_cast<float>(size[0])), Lit(scale / static_cast<float>(size[1])));
    std::string coords = "uv";
    if (view_.dim == VD::k1D) coords = "uv.x";
    if (view_.dim == VD::k3D) coords = fmt::format("vec3<f32>(uv, {})", Lit(Coordinate(size[2])));
    // Maps uv from 0..1 to -1..1 with z fixed at 1, which is the +Z face. Since uv runs past that
    // range, the pixels also cross into neighbouring faces.
    if (Cubed()) coords = "vec3<f32>(uv * 2.0 - vec2<f32>(1.0), 1.0)";
    const std::string layer = Arrayed() ? fmt::format(", {}", rng_.Below(view_.layers / (Cubed() ? 6 : 1))) : "";
    std::string offset;
    if ((view_.dim == VD::k2D || view_.dim == VD::k2DArray) && rng_.OneIn(2)) {
      offset = ", " + Vec2I(static_cast<int>(rng_.Below(16)) - 8, static_cast<int>(rng_.Below(16)) - 8);
    }
    std::string e;
    if (depth) {
      e = fmt::format("vec4<f32>(textureSampleCompare(t, s, {}{}, {}{}), 0.0, 0.0, 0.0)", coords, layer,
                      Lit(Pick({0.125f, 0.375f, 0.625f, 0.875f})), offset);
    } else if (view_.dim != VD::k1D && rng_.OneIn(2)) {  // WGSL has no bias for 1D textures
      e = fmt::format("textureSampleBias(t, s, {}{}, {}{})", coords, layer, Lit(Pick({-1.0f, 0.25f, 1.0f, 2.0f})), offset);
    } else {
      e = fmt::format("textureSample(t, s, {}{}{})", coords, layer, offset);
    }
    const std::string wgsl = fmt::format(R"(@group(0) @binding(0) var t: {};
@group(0) @binding(1) var s: {};
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {{
  let corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(corners[i], 0.0, 1.0);
}}
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<u32> {{
  let uv = {};
  return bitcast<vec4<u32>>({});
}}
)",
                                         TextureType(), depth ? "sampler_comparison" : "sampler", uv, e);
    Call module = Make(Op::CreateShaderModule, {});
    module.data = wgsl;
    const int32_t shader = Add(std::move(module));
    const auto [bg, pl] = Bindings(view, sampler, -1, proxel::ShaderStage::Fragment, 0);
    // An integer target stores the bit patterns as written, with no blending, clamping or rounding
    // of the floats.
    const int32_t pipeline = Add(Make(Op::CreateRenderPipeline, {pl, shader}, {{"target", Num(F::RGBA32Uint)}}));
    std::vector<Slot> slots;
    for (uint32_t y = 0; y < kSide; ++y) {
      for (uint32_t x = 0; x < kSide; ++x) {
        // The driver derives the level from neighbouring pixels, which the model does not imitate,
        // so every pixel is compared between backends only.
        Slot s = Result(fmt::format("pixel ({}, {}) of {}", x, y, e), Check::Filtered);
        // Rows of the copy are 256 bytes apart and pixels take 16 bytes, so pixel (2, 1) is at 256
        // + 32 = 288.
        s.at = size_t{y} * 256 + size_t{x} * 16;
        slots.push_back(std::move(s));
      }
    }
    RenderAndRead(pipeline, bg, F::RGBA32Uint, kSide, kSide, 16, std::move(slots));
  }

  // Draws one triangle of three vertices with `pipeline` into a new target and reads the
  // target back: by the slots when there are some, else as a rendered read compared
  // within the target format's slack.
  void RenderAndRead(int32_t pipeline, int32_t bg, F target, uint32_t w, uint32_t h, uint32_t texel,
                     std::vector<Slot> slots) {
    const int32_t tex = Add(Make(Op::CreateTexture, {},
                                 {{"w", w}, {"h", h}, {"format", Num(target)}, {"usage", Num(TU::RenderAttachment | TU::CopySrc)}}));
    const int32_t view = Add(Make(Op::CreateView, {tex}));
    const int32_t enc = Add(Make(Op::CreateCommandEncoder, {}));
    const int32_t pass = Add(Make(Op::BeginRenderPass, {enc, view},
                                  {{"color", 1}, {"load", 2}, {"store", 1}, {"clearR", 0}, {"clearG", 0}, {"clearB", 0}, {"clearA", 0}}));
    Add(Make(Op::SetPipeline, {pass, pipeline}));
    Add(Make(Op::SetBindGroup, {pass, bg}, {{"index", 0}}));
    Add(Make(Op::Draw, {pass}, {{"vertices", 3}}));
    Add(Make(Op::End, {pass}));
    // Copies to buffers need rows at multiples of 256 bytes. One such row is enough for every
    // caller: 8 pixels of 16 bytes make 128, and the widest stretch target, 48 pixels of 4 bytes,
    // makes 192.
    const uint64_t bytesPerRow = 256;
    // The last row needs no padding: 8 x 8 pixels of 16 bytes take 256 * 7 + 128 = 1920 bytes.
    const uint64_t size = bytesPerRow * (h - 1) + uint64_t{w} * texel;
    const int32_t buffer = Add(Make(Op::CreateBuffer, {}, {{"size", static_cast<double>((size + 3) / 4 * 4)},
                                                           {"usage", Num(BU::CopyDst | BU::MapRead)}}));
    Add(Make(Op::CopyTextureToBuffer, {enc, tex, buffer},
             {{"w", w}, {"h", h}, {"d", 1}, {"bytesPerRow", static_cast<double>(bytesPerRow)}, {"rowsPerImage", h}}));
    const int32_t cb = Add(Make(Op::Finish, {enc}));
    Add(Make(Op::Submit, {cb}));
    Call read = Make(Op::ReadBuffer, {buffer}, {{"size", static_cast<double>(size)}});
    // No slots means that the model has nothing to say. The read then carries the target's format
    // and layout itself, and no plan is recorded for it.
    if (slots.empty()) {
      read.Set("render", 1).Set("format", Num(target)).Set("aspect", Num(proxel::TextureAspect::All)).Set("w", w).Set("h", h);
      read.Set("bytesPerRow", static_cast<double>(bytesPerRow));
      Add(std::move(read));
      return;
    }
    read.Set("sampling", 1);
    built_.reads[static_cast<size_t>(Add(std::move(read)))].slots = std::move(slots);
  }

  // The software backend's texture stretch, as it holds it: an 8-bit texture of one level
  // drawn over a whole RGBA8 target through a random sampler; compared as a rendered
  // target, backend against backend.
  void Stretch() {
    // PickTextureAndView is not used on this path, so every shape, format and view member that
    // MakeTexture reads has to be set here first.
    format_ = FormatOf(rng_.OneIn(2) ? F::RGBA8Unorm : F::BGRA8Unorm);
    viewFormat_ = format_;
    w_ = Size(24), h_ = Size(24), d_ = 1, mips_ = 1, dim_ = proxel::TextureDimension::k2D;
    view_ = {};
    view_.dim = VD::k2D, view_.mips = 1, view_.layers = 1, view_.defaults = true;
    const int32_t tex = MakeTexture(TU::TextureBinding);
    const int32_t view = Add(Make(Op::CreateView, {tex}));
    PickSampler(true, false);
    // PickSampler may have drawn a higher anisotropy. Resetting it here works because MakeSampler
    // reads the state afterwards.
    sampler_.anisotropy = 1;
    const int32_t sampler = MakeSampler();
    Call module = Make(Op::CreateShaderModule, {});
    module.data = std::string(Shaders()[static_cast<size_t>(Shader::Stretch)].wgsl);
    const int32_t shader = Add(std::move(module));
    // The sampler is at binding 0 and the texture at 1, the reverse of what Bindings lays out, so
    // the layout is spelled out here.
    Call layout = Make(Op::CreateBindGroupLayout, {},
                       {{"n", 2}, {"e0.binding", 0}, {"e0.visibility", Num(proxel::ShaderStage::Fragment)}, {"e0.kind", 2},
                        {"e0.type", Num(proxel::SamplerBindingType::Filtering)}, {"e1.binding", 1},
                        {"e1.visibility", Num(proxel::ShaderStage::Fragment)}, {"e1.kind", 3},
                        {"e1.type", Num(proxel::TextureSampleType::Float)}, {"e1.dim", Num(VD::k2D)}});
    const int32_t bgl = Add(std::move(layout));
    const int32_t bg = Add(Make(Op::CreateBindGroup, {bgl, sampler, view}, {{"e0.binding", 0}, {"e1.binding", 1}}));
    const int32_t pl = Add(Make(Op::CreatePipelineLayout, {bgl}));
    const F target = rng_.OneIn(2) ? F::RGBA8Unorm : F::BGRA8Unorm;
    const int32_t pipeline = Add(Make(Op::CreateRenderPipeline, {pl, shader}, {{"target", Num(target)}}));
    // Target sides that put no pixel centre within a hundredth of a texel of a texel edge
    // (or, linearly filtered, of a texel centre), where a nearest lookup may go either way.
    // Twice the texels always is: centres fall on quarters of a texel.
    auto side = [&](uint32_t texels) {
      for (int tries = 0; tries < 32; ++tries) {
        const uint32_t n = Size(24);
        bool clear = true;
        for (uint32_t i = 0; i < n && clear; ++i) {
          // `t` is where a pixel centre falls, in texels. For 4 texels on 4 pixels it is 0.5,
          // whose shifted value 0 is on a boundary, so that side is rejected; on 8 pixels the
          // centres are 0.25, 0.75 and so on, and the side passes.
          const double t = (i + 0.5) * texels / n;
          for (double edge : {t, t - 0.5}) clear &= std::fabs(edge - std::nearbyint(edge)) > 0.01;
        }
        if (clear) return n;
      }
      // Reached after 32 failed draws, which bounds the search. The side may then be as large as
      // 48.
      return 2 * texels;
    };
    RenderAndRead(pipeline, bg, target, side(w_), side(h_), 4, {});
  }

  // A storage texture: stores then loads (read-write), loads of written texels
  // (read-only), or stores read back by a copy (write-only).
  void Storage() {
    const StorageFormat& sf = kStorageFormats[rng_.Below(kStorageFormats.size())];
    format_ = FormatOf(sf.format);
    viewFormat_ = format_;
    storage_ = StorageUse{};
    // Formats that allow it are read-write half the time. What remains is split one to two between
    // read-only and write-only.
    storage_->access = sf.readWrite && rng_.OneIn(2) ? proxel::StorageTextureAccess::ReadWrite
                       : rng_.OneIn(3)              ? proxel::StorageTextureAccess::ReadOnly
                                                    : proxel::StorageTextureAccess::WriteOnly;
    const auto access = storage_->access;
    const uint64_t shape = rng_.Below(4);
    d_ = 1, mips_ = 1, dim_ = proxel::TextureDimension::k2D;
    view_ = {};
    view_.mips = 1, view_.layers = 1, view_.dim = VD::k2D;
    w_ = Size(13), h_ = Size(13);
    // Shape 0 keeps the plain 2D texture set above; the other three change just what they need: 2
    // to 4 layers, a depth of 1 to 5, or a height of 1.
    if (shape == 1) d_ = 2 + static_cast<uint32_t>(rng_.Below(3)), view_.dim = VD::k2DArray, view_.layers = d_;
    if (shape == 2) d_ = Size(5), dim_ = proxel::TextureDimension::k3D, view_.dim = VD::k3D;
    if (shape == 3) h_ = 1, dim_ = proxel::TextureDimension::k1D, view_.dim = VD::k1D;
    view_.defaults = view_.dim != VD::k2DArray;
    TU usage = TU::StorageBinding | TU::CopySrc;
    int32_t tex;
    if (access == proxel::StorageTextureAccess::ReadOnly) {
      // A read-only shader needs contents to load, so the texture is filled with random texels,
      // and MakeTexture adds the CopyDst usage this takes.
      tex = MakeTexture(usage);
    } else {
      tex = Add(Make(Op::CreateTexture, {},
                     {{"w", w_}, {"h", h_}, {"d", d_}, {"dim", Num(dim_)}, {"format", Num(format_.format)}, {"usage", Num(usage)}}));
      // Nothing is uploaded here. WebGPU guarantees that a new texture reads as zeros, and the
      // model's level starts as zero bytes to match.
      levels_.push_back(Level{w_, h_, d_, std::vector<uint8_t>(size_t{w_} * h_ * d_ * format_.bytes)});
    }
    const int32_t view = MakeView(tex);
    const std::string_view scalar = ScalarName();
    const size_t dims = view_.dim == VD::k1D ? 1 : view_.dim == VD::k3D ? 3 : 2;
    auto coords = [&](uint32_t x, uint32_t y, uint32_t z) {
      if (dims == 1) return fmt::format("{}", x);
      if (dims == 3) return fmt::format("vec3<i32>({}, {}, {})", x, y, z);
      return fmt::format("vec2<i32>({}, {}){}", x, y, Arrayed() ? fmt::format(", {}", z) : "");
    };
    auto randomAt = [&] {
      return std::array<uint32_t, 3>{static_cast<uint32_t>(rng_.Below(w_)), static_cast<uint32_t>(rng_.Below(h_)),
                                     static_cast<uint32_t>(rng_.Below(d_))};
    };
    Level& level = levels_[0];
    std::string body;
    const size_t stores = access == proxel::StorageTextureAccess::ReadOnly ? 0 : 1 + rng_.Below(8);
    std::vector<std::array<uint32_t, 3>> stored;
    for (size_t i = 0; i < stores; ++i) {
      const auto at = randomAt();
      // Points into the model, so the random texel below is both the expected content and the
      // source of the stored value. If a position is drawn twice the later store wins, in the
      // model as in the shader, whose single invocation runs its statements in order.
      uint8_t* texel = &level.bytes[((size_t{at[2]} * h_ + at[1]) * w_ + at[0]) * format_.bytes];
      RandomTexel(format_, rng_, texel);
      // Storing the decoded value makes the backend encode it again, and that must give back the
      // very bytes of the model. RandomTexel avoids values for which that would be ambiguous.
      const Vec v = Decode(format_, texel);
      std::string value;
      for (int c = 0; c < 4; ++c) {
        const std::string one = Scalar() == 'f' ? Lit(Float(v[c])) : Scalar() == 'u' ? fmt::format("{}u", v[c])
                                                                                      : fmt::format("{}", static_cast<int32_t>(v[c]));
        // The smallest i32 is written as a sum whose literals each fit the type, since its
        // magnitude alone is one more than the largest i32.
        value += (c ? ", " : "") + (Scalar() == 's' && static_cast<int32_t>(v[c]) == INT32_MIN ? std::string("i32(-2147483647 - 1)") : one);
      }
      body += fmt::format("  textureStore(t, {}, vec4<{}>({}));\n", coords(at[0], at[1], at[2]), scalar, value);
      stored.push_back(at);
    }
    const std::string type = fmt::format("texture_storage_{}<{}, {}>", DimName(), sf.wgsl,
                                         access == proxel::StorageTextureAccess::ReadWrite ? "read_write"
                                         : access == proxel::StorageTextureAccess::ReadOnly ? "read" : "write");
    // A write-only texture cannot be loaded in the shader, so its bytes are copied out and
    // compared raw, without decoding.
    if (access == proxel::StorageTextureAccess::WriteOnly) {
      // Read back by a copy: every texel of the texture, the stored ones and the zeros.
      const std::string wgsl = fmt::format("@group(0) @binding(0) var t: {};\n@compute @workgroup_size(1) fn main() {{\n{}}}\n", type, body);
      Call module = Make(Op::CreateShaderModule, {});
      module.data = wgsl;
      const int32_t shader = Add(std::move(module));
      const auto [bg, pl] = Bindings(view, -1, -1, proxel::ShaderStage::Compute, 0);
      const int32_t pipeline = Add(Make(Op::CreateComputePipeline, {pl, shader}));
      const int32_t enc = Add(Make(Op::CreateCommandEncoder, {}));
      const int32_t pass = Add(Make(Op::BeginComputePass, {enc}));
      Add(Make(Op::SetPipeline, {pass, pipeline}));
      Add(Make(Op::SetBindGroup, {pass, bg}, {{"index", 0}}));
      Add(Make(Op::Dispatch, {pass}));
      Add(Make(Op::End, {pass}));
      // Rounds the row up to a multiple of 256: 13 texels of 16 bytes make 208, which becomes 256.
      const uint64_t bytesPerRow = (uint64_t{w_} * format_.bytes + 255) / 256 * 256;
      const uint64_t size = bytesPerRow * h_ * d_;
      const int32_t buffer = Add(Make(Op::CreateBuffer, {}, {{"size", static_cast<double>(size)}, {"usage", Num(BU::CopyDst | BU::MapRead)}}));
      Add(Make(Op::CopyTextureToBuffer, {enc, tex, buffer},
               {{"w", w_}, {"h", h_}, {"d", d_}, {"bytesPerRow", static_cast<double>(bytesPerRow)}, {"rowsPerImage", h_}}));
      const int32_t cb = Add(Make(Op::Finish, {enc}));
      Add(Make(Op::Submit, {cb}));
      std::vector<Slot> slots;
      for (uint32_t z = 0; z < d_; ++z) {
        for (uint32_t y = 0; y < h_; ++y) {
          for (uint32_t x = 0; x < w_; ++x) {
            Slot s;
            s.call = fmt::format("texel ({}, {}, {}) after {}", x, y, z, body.empty() ? "no stores" : "the stores");
            // The buffer has padded rows while the model's are packed, so this offset and the one
            // into level.bytes below are computed differently.
            s.at = (size_t{z} * h_ + y) * bytesPerRow + size_t{x} * format_.bytes;
            s.size = format_.bytes;
            s.type = 'b';
            // Copies the stored bytes themselves into `want`. A texel has at most 16 bytes, just
            // what the four words hold.
            std::memcpy(s.want.data(), &level.bytes[((size_t{z} * h_ + y) * w_ + x) * format_.bytes], format_.bytes);
            slots.push_back(std::move(s));
          }
        }
      }
      const int32_t read = Add(Make(Op::ReadBuffer, {buffer}, {{"size", static_cast<double>(size)}, {"sampling", 1}}));
      built_.reads[static_cast<size_t>(read)].slots = std::move(slots);
      return;
    }
    // Loads, into the output buffer: of stored texels and others.
    std::vector<Slot> slots;
    const size_t loads = 2 + rng_.Below(6);
    for (size_t i = 0; i < loads; ++i) {
      // Half the loads return to a stored position, which random positions could easily miss in a
      // larger texture. Read-only textures have no stores, so the list is tested before drawing
      // from it.
      const auto at = !stored.empty() && rng_.OneIn(2) ? stored[rng_.Below(stored.size())] : randomAt();
      const std::string e = fmt::format("textureLoad(t, {})", coords(at[0], at[1], at[2]));
      body += fmt::format("  out[{}] = bitcast<vec4<u32>>({});\n", i, e);
      // The loads follow all the stores in the shader, so the expected value comes from the level
      // as the last store left it.
      slots.push_back(Result(e, Check::Exact, Decode(format_, &level.bytes[((size_t{at[2]} * h_ + at[1]) * w_ + at[0]) * format_.bytes])));
    }
    const std::string wgsl = fmt::format(R"(@group(0) @binding(0) var t: {};
@group(0) @binding(2) var<storage, read_write> out: array<vec4<u32>>;
@compute @workgroup_size(1) fn main() {{
{}}}
)",
                                         type, body);
    ComputeAndRead(wgsl, view, -1, std::move(slots), false);
  }

  struct View {
    VD dim = VD::k2D;
    uint32_t baseMip = 0, mips = 1, baseLayer = 0, layers = 1;
    // Makes MakeView leave out the ranges. It may be set only when they equal what the descriptor
    // would default to, because the model keeps using the numbers above.
    bool defaults = false;  // made with the descriptor's defaults
  };
  struct StorageUse {
    proxel::StorageTextureAccess access{};
  };

  // The one source of randomness. An added, removed or reordered draw changes everything a seed
  // produces after it, though generator and checker still agree as they share this code.
  base::testing::Rng rng_;
  Built built_;
  // How the texture is stored; viewFormat_ below is how shaders read it. They differ only for the
  // pairs of sRGB and unorm formats.
  Format format_ = kFormats[0];
  Format viewFormat_ = kFormats[0];
  proxel::TextureDimension dim_ = proxel::TextureDimension::k2D;
  uint32_t w_ = 1, h_ = 1, d_ = 1, mips_ = 1;
  // Indexed by texture level, not view level. Filled by MakeTexture, or by Storage for textures
  // that the shader writes.
  std::vector<Level> levels_;
  View view_;
  SamplerState sampler_;
  std::optional<StorageUse> storage_;
};

// Floats a and b differ by more than `slack` (NaNs alike, infinities by sign).
bool FloatsDiffer(uint32_t a, uint32_t b, float slack) {
  const float x = Float(a), y = Float(b);
  // Two NaNs count as equal whatever their payload; a NaN against a number differs. Without this
  // line the comparison at the end would be false for any NaN and let it pass.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) != std::isnan(y);
  // Infinities must match in sign. Subtracting two equal ones would give NaN.
  if (std::isinf(x) || std::isinf(y)) return x != y;
  // The slack is absolute up to a magnitude of 1 and grows with `b` above it: 1/128 allows 1/64
  // around the value 2.
  return std::fabs(x - y) > slack * std::max(1.0f, std::fabs(y));
}

Vec Words(std::span<const uint8_t> bytes, size_t at) {
  Vec v{};
  // Results beyond the end of a short read come back as zeros, so nothing is read past the buffer.
  if (at + 16 <= bytes.size()) std::memcpy(v.data(), bytes.data() + at, 16);
  return v;
}

bool Differ(const Slot& s, const Vec& got, const Vec& want, float slack) {
  for (int c = 0; c < 4; ++c) {
    // Slack applies to floats alone; integer words must match bit for bit.
    if (s.type == 'f' ? FloatsDiffer(got[c], want[c], slack) : got[c] != want[c]) return true;
  }
  return false;
}

std::string Show(const Slot& s, const Vec& v) {
  if (s.type == 'f') return fmt::format("({}, {}, {}, {})", Float(v[0]), Float(v[1]), Float(v[2]), Float(v[3]));
  if (s.type == 's') {
    return fmt::format("({}, {}, {}, {})", static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                       static_cast<int32_t>(v[3]));
  }
  // Unsigned and raw results are shown in hexadecimal, where a swapped byte or channel is easy to
  // spot.
  return fmt::format("({:#x}, {:#x}, {:#x}, {:#x})", v[0], v[1], v[2], v[3]);
}

}  // namespace sampled
}  // namespace

// Returns the calls and drops the expectations, which SampledMismatch rebuilds from the seed.
Program GenerateSampling(uint64_t seed) { return sampled::Generator(seed).Generate().program; }

// Returns one entry per result that fails, or an empty string when all agree. `read` is the index
// of a ReadBuffer call in `program`, and `reads` holds what each backend returned for it.
std::string SampledMismatch(const Program& program, size_t read, std::span<const BackendRead> reads) {
  using namespace sampled;  // NOLINT: the file's own helpers
  // Relies on Generate being repeatable: the same seed must give the same calls, texels and slots
  // as when the program was made.
  const Built built = sampled::Generator(program.seed).Generate();
  // A cut-down program no longer fills the texture as the model has it: only the backends
  // judge each other then.
  const bool whole = built.program.calls.size() == program.calls.size();
  // SIZE_MAX is no call's index, so for a shortened program the lookup finds nothing and the
  // fallback below is taken.
  const auto plan = built.reads.find(whole ? read : SIZE_MAX);
  std::vector<Slot> slots;
  if (plan != built.reads.end()) {
    slots = plan->second.slots;
  } else {
    // The read's slots, found by the read's size among the program's sampling reads.
    for (const auto& [i, p] : built.reads) {
      // Removed calls shift the indices, so the key cannot be used. The byte count of the read
      // identifies the plan instead.
      if (program.calls[read].U("size") == built.program.calls[i].U("size")) slots = p.slots;
    }
    for (Slot& s : slots) {
      // Typed results lose their expected value and must agree between backends exactly, hence the
      // slack of 0. It also keeps AnyTexel slots out of the loop below, where their branch reads
      // through `plan`, which is the end iterator on this path.
      if (s.check != Check::Filtered) s.check = Check::Filtered, s.slack = 0;
    }
  }
  std::string out;
  int shown = 0;
  for (const Slot& s : slots) {
    std::string wrong;
    if (s.type == 'b') {
      for (const BackendRead& r : reads) {
        // The length is tested first, so a read that is too short counts as a mismatch and is
        // never compared past its end.
        if (s.at + s.size > r.bytes.size() || std::memcmp(r.bytes.data() + s.at, s.want.data(), s.size) != 0) {
          Vec got{};
          if (s.at + s.size <= r.bytes.size()) std::memcpy(got.data(), r.bytes.data() + s.at, s.size);
          wrong += fmt::format("\n    {}: {} for {}", r.backend, Show(s, got), Show(s, s.want));
        }
      }
    } else if (s.check == Check::Exact) {
      // Each backend is held against the model by itself, so an error that all of them share is
      // still reported.
      for (const BackendRead& r : reads) {
        const Vec got = Words(r.bytes, s.at);
        if (Differ(s, got, s.want, s.slack)) wrong += fmt::format("\n    {}: {} for {}", r.backend, Show(s, got), Show(s, s.want));
      }
    } else if (s.check == Check::AnyTexel) {
      // An out-of-range load may give zeros, or zeros with an alpha of one, where one is in the
      // texture's own scalar type.
      const Vec zero{}, one = {0, 0, 0, s.type == 'f' ? Bits(1.0f) : 1u};
      for (const BackendRead& r : reads) {
        const Vec got = Words(r.bytes, s.at);
        // The same slack as for exact loads applies, because the texel found may have been
        // converted from a normalised or sRGB format.
        const bool texel = std::any_of(plan->second.anyTexel.begin(), plan->second.anyTexel.end(),
                                       [&](const Vec& v) { return !Differ(s, got, v, s.slack); });
        if (!texel && got != zero && got != one) {
          wrong += fmt::format("\n    {}: {}, neither a texel of the texture nor zero", r.backend, Show(s, got));
        }
      }
    } else {
      for (size_t a = 0; a < reads.size(); ++a) {
        // Each pair is compared once. With a single backend there is no pair, and the slot reports
        // nothing.
        for (size_t b = a + 1; b < reads.size(); ++b) {
          const Vec x = Words(reads[a].bytes, s.at), y = Words(reads[b].bytes, s.at);
          if (Differ(s, x, y, s.slack)) {
            wrong += fmt::format("\n    {} {} against {} {}", reads[a].backend, Show(s, x), reads[b].backend, Show(s, y));
          }
        }
      }
    }
    if (wrong.empty()) continue;
    // All failing slots are counted but only six printed, so the closing line can give the full
    // number.
    if (++shown <= 6) out += fmt::format("\n  {}:{}", s.call, wrong);
  }
  if (shown > 6) out += fmt::format("\n  ({} results differ, the first 6 shown)", shown);
  return out;
}

}  // namespace strova::fuzz
