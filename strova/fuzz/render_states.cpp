#include "strova/fuzz/render_states.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/testing/random.h"
#include "proxel/types.h"

namespace strova::fuzz {
namespace {

using F = proxel::TextureFormat;
using VF = proxel::VertexFormat;
using TU = proxel::TextureUsage;
using BU = proxel::BufferUsage;

// What a colour target holds: its texel size and whether the shader writes floats ('f'),
// unsigned ('u') or signed ('s') integers.
struct TargetFormat {
  F format;
  uint32_t bytes;
  char kind;
};
constexpr std::array<TargetFormat, 15> kTargets = {{
    {F::RGBA8Unorm, 4, 'f'},   {F::BGRA8Unorm, 4, 'f'},  {F::RGBA8UnormSrgb, 4, 'f'}, {F::RGBA16Float, 8, 'f'},
    {F::R32Float, 4, 'f'},     {F::RG16Float, 4, 'f'},   {F::RGBA8Uint, 4, 'u'},      {F::RGBA32Uint, 16, 'u'},
    {F::R32Sint, 4, 's'},      {F::RGB10A2Unorm, 4, 'f'}, {F::RG8Unorm, 2, 'f'},      {F::R8Unorm, 1, 'f'},
    {F::RGBA32Float, 16, 'f'}, {F::R16Sint, 2, 's'},     {F::RG32Uint, 8, 'u'},
}};

constexpr std::array<F, 4> kAttachmentDepthFormats = {F::Depth16Unorm, F::Depth24Plus, F::Depth32Float, F::Depth24PlusStencil8};

// A vertex format: components, the shader's scalar kind and bytes.
struct AttrFormat {
  VF format;
  uint32_t components;
  char kind;
  uint32_t bytes;
};
constexpr std::array<AttrFormat, 15> kAttrFormats = {{
    {VF::Float32, 1, 'f', 4},   {VF::Float32x2, 2, 'f', 8},  {VF::Float32x3, 3, 'f', 12}, {VF::Float32x4, 4, 'f', 16},
    {VF::Float16x2, 2, 'f', 4}, {VF::Float16x4, 4, 'f', 8},  {VF::Unorm8x4, 4, 'f', 4},   {VF::Snorm8x4, 4, 'f', 4},
    {VF::Uint8x4, 4, 'u', 4},   {VF::Sint8x4, 4, 's', 4},    {VF::Unorm16x2, 2, 'f', 4},  {VF::Snorm16x2, 2, 'f', 4},
    {VF::Unorm1010102, 4, 'f', 4}, {VF::Uint32, 1, 'u', 4}, {VF::Sint32, 1, 's', 4},
}};

struct Attr {
  AttrFormat f;
  uint32_t location = 0;
  bool instance = false;
};

// The WGSL type of `components` values of `kind`.
std::string WGSLType(char kind, uint32_t components) {
  const std::string_view scalar = kind == 'f' ? "f32" : kind == 'u' ? "u32" : "i32";
  return components == 1 ? std::string(scalar) : fmt::format("vec{}<{}>", components, scalar);
}

// `name` of `components` values widened to four, zeros then one (a zero) after them.
std::string Widen(const std::string& name, char kind, uint32_t components) {
  const std::string t = WGSLType(kind, 4);
  static constexpr std::array<std::string_view, 4> kFloatTail = {"", ", 0.0, 0.0, 1.0", ", 0.0, 1.0", ", 1.0"};
  static constexpr std::array<std::string_view, 4> kIntTail = {"", ", 0, 0, 0", ", 0, 0", ", 0"};
  if (components == 4) return name;
  return fmt::format("{}({}{})", t, name, kind == 'f' ? kFloatTail[components] : kIntTail[components]);
}

void Put(std::string& out, size_t at, const void* p, size_t n) {
  if (out.size() < at + n) out.resize(at + n, '\0');
  std::memcpy(out.data() + at, p, n);
}

// Whether depth `d` stored as 16-bit or 24-bit unorm lies half way between two steps,
// where rounding may go either way.
bool AmbiguousDepth(double d) {
  for (double steps : {65535.0, 16777215.0}) {
    const double v = d * steps;
    if (std::abs(v - std::floor(v) - 0.5) < 1e-3) return true;
  }
  return false;
}

constexpr std::string_view kVertexColourWGSL = R"(
struct VO { @builtin(position) pos: vec4<f32>, @location(0) colour: vec4<f32> };
@vertex fn vs(@location(0) p: vec2<f32>, @location(1) c: vec4<f32>) -> VO { return VO(vec4<f32>(p, 0.0, 1.0), c); }
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return in.colour; }
)";

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed * 0x2545f4914f6cdd1dULL + 0x52454e44) { program_.seed = seed; }

  Program Generate() {
    software_ = rng_.OneIn(3);
    target_ = software_ ? kTargets[rng_.Below(2)] : kTargets[rng_.Below(kTargets.size())];
    w_ = static_cast<uint32_t>(7 + rng_.Below(34));
    h_ = static_cast<uint32_t>(7 + rng_.Below(34));
    if (!software_ && rng_.OneIn(2)) depth_ = kAttachmentDepthFormats[rng_.Below(kAttachmentDepthFormats.size())];
    stencil_ = depth_ == F::Depth24PlusStencil8;
    MakeAttributes();

    const int32_t tex = Add(Make(Op::CreateTexture, {},
                                 {{"w", w_}, {"h", h_}, {"format", Num(target_.format)},
                                  {"usage", Num(TU::RenderAttachment | TU::CopySrc)}}));
    const int32_t view = Add(Make(Op::CreateView, {tex}));
    int32_t depthTex = -1, depthView = -1;
    if (depth_) {
      depthTex = Add(Make(Op::CreateTexture, {},
                          {{"w", w_}, {"h", h_}, {"format", Num(*depth_)}, {"usage", Num(TU::RenderAttachment | TU::CopySrc)}}));
      depthView = Add(Make(Op::CreateView, {depthTex}));
    }
    Call module = Make(Op::CreateShaderModule, {});
    module.data = software_ ? std::string(kVertexColourWGSL) : Shader();
    const int32_t shader = Add(std::move(module));
    const int32_t layout = Add(Make(Op::CreatePipelineLayout, {}));

    const uint64_t draws = 1 + rng_.Below(4);
    std::vector<std::vector<Call>> passCalls(draws);
    passViewport_ = {0, 0, static_cast<double>(w_), static_cast<double>(h_), 0, 1};
    for (uint64_t d = 0; d < draws; ++d) passCalls[d] = Draw(layout, shader);

    const int32_t enc = Add(Make(Op::CreateCommandEncoder, {}));
    Call begin = Make(Op::BeginRenderPass, {enc, view}, {{"color", 1}, {"load", 2}, {"store", 1}});
    for (const char* k : {"clearR", "clearG", "clearB", "clearA"}) begin.Set(k, ClearValue());
    if (depth_) {
      begin.refs.push_back(depthView);
      begin.Set("depth", 1).Set("depthOps", 1).Set("depthClear", Depth());
      if (stencil_) begin.Set("stencilOps", 1).Set("stencilClear", static_cast<double>(rng_.Below(256)));
    }
    const int32_t pass = Add(std::move(begin));
    for (auto& calls : passCalls) {
      for (Call& c : calls) {
        c.refs.insert(c.refs.begin(), pass);
        Add(std::move(c));
      }
    }
    Add(Make(Op::End, {pass}));
    std::vector<std::pair<int32_t, Call>> reads;
    reads.push_back(Read(enc, tex, target_.format, proxel::TextureAspect::All, target_.bytes));
    if (depth_ == F::Depth16Unorm) reads.push_back(Read(enc, depthTex, *depth_, proxel::TextureAspect::DepthOnly, 2));
    if (depth_ == F::Depth32Float) reads.push_back(Read(enc, depthTex, *depth_, proxel::TextureAspect::DepthOnly, 4));
    if (stencil_) reads.push_back(Read(enc, depthTex, *depth_, proxel::TextureAspect::StencilOnly, 1));
    const int32_t cb = Add(Make(Op::Finish, {enc}));
    Add(Make(Op::Submit, {cb}));
    for (auto& [buffer, read] : reads) Add(std::move(read));
    return program_;
  }

 private:
  static Call Make(Op op, std::vector<int32_t> refs, std::vector<std::pair<std::string, double>> args = {}) {
    return MakeCall(op, std::move(refs), std::move(args));
  }
  int32_t Add(Call c) {
    program_.calls.push_back(std::move(c));
    return static_cast<int32_t>(program_.calls.size() - 1);
  }

  double ClearValue() {
    switch (target_.kind) {
      case 'u': return static_cast<double>(rng_.Below(target_.bytes >= 8 ? 100000 : 256));
      case 's': return static_cast<double>(static_cast<int64_t>(rng_.Below(2000)) - 1000);
      default: return static_cast<double>(static_cast<int64_t>(rng_.Below(96)) - 16) / 64;
    }
  }
  // A depth in 0..1 on a 1/32 grid that 16-bit and 24-bit unorm store without a tie.
  double Depth() {
    for (;;) {
      const double d = static_cast<double>(rng_.Below(33)) / 32;
      if (!AmbiguousDepth(d)) return d;
    }
  }

  void MakeAttributes() {
    if (software_) {
      position_ = kAttrFormats[1];
      attrs_.push_back({rng_.OneIn(2) ? kAttrFormats[3] : kAttrFormats[6], 1, false});
      return;
    }
    position_ = kAttrFormats[1 + rng_.Below(3)];
    if (depth_ && position_.components == 2) position_ = kAttrFormats[2];
    instanced_ = rng_.OneIn(2);
    const uint64_t n = 1 + rng_.Below(3);
    for (uint32_t i = 0; i < n; ++i) {
      attrs_.push_back({kAttrFormats[rng_.Below(kAttrFormats.size())], i + 1, instanced_ && rng_.OneIn(2)});
    }
    flatColour_ = target_.kind != 'f' || rng_.OneIn(4);
  }

  std::string Shader() {
    std::string in = fmt::format("@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32, @location(0) p: {}",
                                 WGSLType('f', position_.components));
    std::string body;
    switch (position_.components) {
      case 2: body += "  o.pos = vec4<f32>(p, 0.0, 1.0);\n"; break;
      case 3: body += "  o.pos = vec4<f32>(p, 1.0);\n"; break;
      default: body += "  o.pos = p;\n";
    }
    body += "  o.c = vec4<f32>(0.0, 0.0, 0.0, 1.0);\n  o.i = vec4<u32>(vi, ii, 0u, 0u);\n";
    bool firstFloat = true;
    for (const Attr& a : attrs_) {
      const std::string name = fmt::format("a{}", a.location);
      in += fmt::format(", @location({}) {}: {}", a.location, name, WGSLType(a.f.kind, a.f.components));
      const std::string wide = Widen(name, a.f.kind, a.f.components);
      if (a.f.kind == 'f') {
        body += firstFloat ? fmt::format("  o.c = {};\n", wide) : fmt::format("  o.c = o.c + {} * 0.25;\n", wide);
        firstFloat = false;
      } else if (a.f.kind == 'u') {
        body += fmt::format("  o.i = o.i + {};\n", wide);
      } else {
        body += fmt::format("  o.i = o.i + bitcast<vec4<u32>>({});\n", wide);
      }
    }
    std::string out;
    switch (target_.kind) {
      case 'u': out = "vec4<u32>"; break;
      case 's': out = "vec4<i32>"; break;
      default: out = "vec4<f32>";
    }
    std::string result;
    switch (target_.kind) {
      case 'u': result = "v.i"; break;
      case 's': result = "bitcast<vec4<i32>>(v.i)"; break;
      default: result = "v.c + vec4<f32>(v.i % vec4<u32>(4u)) * 0.125";
    }
    return fmt::format(
        "struct VO {{\n  @builtin(position) pos: vec4<f32>,\n  @location(0){} c: vec4<f32>,\n"
        "  @location(1) @interpolate(flat) i: vec4<u32>,\n}};\n"
        "@vertex fn vs({}) -> VO {{\n  var o: VO;\n{}  return o;\n}}\n"
        "@fragment fn fs(v: VO) -> @location(0) {} {{ return {}; }}\n",
        flatColour_ ? " @interpolate(flat)" : "", in, body, out, result);
  }

  // One coordinate in pixels on a 1/16 grid (integers half the time, so that edges often
  // pass through pixel centres), never on a pixel centre's line, a little past the target.
  double Coordinate(uint32_t size) {
    const int64_t lo = -3 * 16, hi = (static_cast<int64_t>(size) + 3) * 16;
    for (;;) {
      int64_t v = lo + static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(hi - lo)));
      if (rng_.OneIn(2)) v = v / 16 * 16;
      if (((v % 16) + 16) % 16 != 8) return static_cast<double>(v) / 16;
    }
  }
  // The triangles a draw makes, as indices of the vertex buffer's elements: `count`
  // vertices from `firstVertex`, or `count` indices from `firstIndex` (plus `baseVertex`),
  // a strip restarting at the index format's largest value.
  static std::vector<std::array<size_t, 3>> Triangles(bool strip, bool indexed, const std::vector<uint32_t>& indices,
                                                      uint32_t firstIndex, int32_t baseVertex, uint32_t firstVertex,
                                                      uint32_t count) {
    std::vector<std::array<size_t, 3>> triangles;
    std::vector<size_t> run;  // the strip's or list's vertices since its start
    for (uint32_t i = 0; i < count; ++i) {
      if (indexed && (indices[firstIndex + i] == 0xffffu || indices[firstIndex + i] == 0xffffffffu)) {
        run.clear();
        continue;
      }
      run.push_back(indexed ? static_cast<size_t>(static_cast<int64_t>(indices[firstIndex + i]) + baseVertex)
                            : size_t{firstVertex} + i);
      if (strip ? run.size() >= 3 : run.size() % 3 == 0) {
        triangles.push_back({run[run.size() - 3], run[run.size() - 2], run[run.size() - 1]});
      }
    }
    return triangles;
  }
  // A triangle with a vertex outside the viewport is clipped, and a clipper's new vertices
  // on the viewport's sides are rounded to the subpixel grid, which moves the clipped edge
  // by up to 1/362 pixel within the viewport: a pixel centre that close to an edge from
  // such a vertex is in or out by the clipper's rounding, not by the fill rule (backends
  // rightly differ there). Each vertex outside the viewport moves right by 1/16 pixel, at
  // most 64 times, until no edge from it of a triangle drawn (`triangles`, indices into
  // `pixels`) passes within 1/256 pixel of a pixel centre inside the viewport. Lines to
  // vertices it shares no triangle with do not count: a long line from a vertex below the
  // target meets a centre that closely at one in three positions or so, and with ten of
  // them some line always did. No draw from the generator's random numbers, so programs
  // without such an edge stay as they were.
  static void KeepCentresOffClippedEdges(std::vector<std::array<double, 2>>& pixels,
                                         const std::vector<std::array<size_t, 3>>& triangles, double vx, double vy,
                                         double vw, double vh) {
    auto outside = [&](const std::array<double, 2>& p) {
      return p[0] < vx || p[0] > vx + vw || p[1] < vy || p[1] > vy + vh;
    };
    // In 1/16 pixel: whether a point (16i + 8, 16j + 8) inside the viewport lies within
    // 1/16 (1/256 pixel) of the segment a-b.
    auto nearCentre = [&](const std::array<double, 2>& a, const std::array<double, 2>& b) {
      const int64_t ax = std::llround(a[0] * 16), ay = std::llround(a[1] * 16);
      const int64_t bx = std::llround(b[0] * 16), by = std::llround(b[1] * 16);
      const double length = std::hypot(static_cast<double>(bx - ax), static_cast<double>(by - ay));
      if (length == 0) return false;
      auto firstCentre = [](int64_t lo) { return lo + ((8 - lo) % 16 + 16) % 16; };
      for (int64_t cy = firstCentre(std::min(ay, by) - 1); cy <= std::max(ay, by) + 1; cy += 16) {
        for (int64_t cx = firstCentre(std::min(ax, bx) - 1); cx <= std::max(ax, bx) + 1; cx += 16) {
          if (outside({static_cast<double>(cx) / 16, static_cast<double>(cy) / 16})) continue;
          const auto cross = static_cast<double>((bx - ax) * (cy - ay) - (by - ay) * (cx - ax));
          if (std::abs(cross) / length < 1.0 / 16) return true;
        }
      }
      return false;
    };
    std::vector<std::vector<size_t>> neighbours(pixels.size());
    for (const auto& t : triangles) {
      if (std::max({t[0], t[1], t[2]}) >= pixels.size()) continue;
      for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
          if (t[i] != t[j]) neighbours[t[i]].push_back(t[j]);
        }
      }
    }
    std::vector<int> moves(pixels.size(), 0);
    for (bool moved = true; moved;) {
      moved = false;
      for (size_t e = 0; e < pixels.size(); ++e) {
        for (size_t k = 0; k < neighbours[e].size() && moves[e] < 64; ++k) {
          if (!outside(pixels[e]) || !nearCentre(pixels[e], pixels[neighbours[e][k]])) continue;
          pixels[e][0] += 1.0 / 16;
          if ((std::llround(pixels[e][0] * 16) % 16 + 16) % 16 == 8) pixels[e][0] += 1.0 / 16;  // off centre lines
          ++moves[e];
          moved = true;
        }
      }
    }
  }

  // A value for an attribute of a float type: a multiple of 1/64 in -0.25..1.25.
  float AttrValue() { return static_cast<float>(static_cast<int64_t>(rng_.Below(97)) - 16) / 64.0f; }

  // The bytes of attribute `f` for one element.
  void PutAttr(std::string& out, size_t at, const AttrFormat& f) {
    switch (f.format) {
      case VF::Float32:
      case VF::Float32x2:
      case VF::Float32x3:
      case VF::Float32x4:
        for (uint32_t k = 0; k < f.components; ++k) {
          const float v = AttrValue();
          Put(out, at + 4 * k, &v, 4);
        }
        break;
      case VF::Float16x2:
      case VF::Float16x4:
        for (uint32_t k = 0; k < f.components; ++k) {
          const uint16_t v = Half(AttrValue());
          Put(out, at + 2 * k, &v, 2);
        }
        break;
      default:
        for (uint32_t k = 0; k < f.bytes; ++k) {
          const auto b = static_cast<uint8_t>(rng_.Below(256));
          Put(out, at + k, &b, 1);
        }
    }
  }

  // A buffer layout of `attrs` (positions first when `position`): offsets in a random
  // order with gaps, a stride with slack.
  struct Layout {
    uint64_t stride = 0;
    uint64_t end = 0;  // bytes one element reads
    std::vector<std::pair<Attr, uint64_t>> attrs;  // with offsets
  };
  Layout MakeLayout(std::vector<Attr> attrs) {
    for (size_t i = attrs.size(); i > 1; --i) std::swap(attrs[i - 1], attrs[rng_.Below(i)]);
    Layout l;
    uint64_t cursor = 0;
    for (const Attr& a : attrs) {
      cursor += 4 * rng_.Below(2);
      l.attrs.push_back({a, cursor});
      cursor += a.f.bytes;
    }
    l.end = cursor;
    l.stride = cursor + 4 * rng_.Below(3);
    return l;
  }
  void SetLayout(Call& pipeline, const Layout& l, size_t buffer, proxel::VertexStepMode step) {
    const std::string pre = buffer == 0 ? "" : fmt::format("b{}.", buffer);
    pipeline.Set(pre + "stride", static_cast<double>(l.stride)).Set(pre + "step", Num(step));
    pipeline.Set(pre + "attributes", static_cast<double>(l.attrs.size()));
    for (size_t j = 0; j < l.attrs.size(); ++j) {
      const std::string a = fmt::format("{}a{}.", pre, j);
      pipeline.Set(a + "vertex", Num(l.attrs[j].first.f.format))
          .Set(a + "offset", static_cast<double>(l.attrs[j].second))
          .Set(a + "location", l.attrs[j].first.location);
    }
  }
  // A buffer of `count` elements of `l` starting at `offset`, positions taken from
  // `positions` (clip-space, w = 1) when the layout holds them.
  int32_t FillBuffer(const Layout& l, uint64_t count, uint64_t offset, BU usage,
                     const std::vector<std::array<float, 3>>* positions) {
    std::string data(offset, '\0');
    for (uint64_t e = 0; e < count; ++e) {
      const uint64_t base = offset + e * l.stride;
      for (const auto& [a, at] : l.attrs) {
        if (a.location == 0 && positions != nullptr) {
          const auto& p = (*positions)[e];
          const std::array<float, 4> v = {p[0], p[1], p[2], 1.0f};
          Put(data, base + at, v.data(), 4 * a.f.components);
        } else {
          PutAttr(data, base + at, a.f);
        }
      }
    }
    data.resize(std::max<size_t>(offset + count * l.stride + l.end, 4), '\0');
    data.resize((data.size() + 3) / 4 * 4, '\0');
    const int32_t buffer = Add(Make(Op::CreateBuffer, {}, {{"size", static_cast<double>(data.size())},
                                                           {"usage", Num(usage | BU::CopyDst)}}));
    Call write = Make(Op::WriteBuffer, {buffer}, {{"offset", 0}, {"size", static_cast<double>(data.size())}});
    write.data = std::move(data);
    Add(std::move(write));
    return buffer;
  }

  // An interpolated colour that lies exactly half way between two target bytes at a pixel
  // centre becomes one byte or the other by the interpolation's rounding (the software
  // backend's and a GPU's rightly differ there), and a blend that takes the source more
  // than once (source times source, a source-alpha factor on a source colour) widens that
  // one step to two or three. So in a blended draw of the software backend's reach, a
  // vertex colour whose triangle comes within 1/100 of a step of a half at a centre in the
  // target moves by one step of its format (a byte, or 1/64 for floats), at most 64 times
  // per triangle. No draw from the generator's random numbers. `data` holds `count`
  // elements of `l` from `offset`, the first `first` of them before the triangle list.
  void KeepBlendSourcesOffHalfSteps(std::string& data, const Layout& l, uint64_t offset, uint64_t first,
                                    uint64_t count, const std::vector<std::array<double, 2>>& pixels) const {
    const std::pair<Attr, uint64_t>* colour = nullptr;
    for (const auto& a : l.attrs) {
      if (a.first.location == 1) colour = &a;
    }
    if (colour == nullptr) return;
    const bool bytes = colour->first.f.format == VF::Unorm8x4;
    // Channel k of element e, in target bytes (unclamped).
    auto at = [&](uint64_t e, uint32_t k) { return offset + e * l.stride + colour->second + (bytes ? k : 4 * k); };
    auto value = [&](uint64_t e, uint32_t k) {
      if (bytes) return static_cast<double>(static_cast<uint8_t>(data[at(e, k)]));
      float f;
      std::memcpy(&f, data.data() + at(e, k), 4);
      return static_cast<double>(f) * 255;
    };
    auto nudge = [&](uint64_t e, uint32_t k) {
      if (bytes) {
        auto& b = reinterpret_cast<uint8_t&>(data[at(e, k)]);
        b = b == 255 ? 254 : static_cast<uint8_t>(b + 1);
        return;
      }
      float f;
      std::memcpy(&f, data.data() + at(e, k), 4);
      f = f >= 1.0f ? f - 1.0f / 64 : f + 1.0f / 64;
      std::memcpy(data.data() + at(e, k), &f, 4);
    };
    for (uint64_t t = first; t + 3 <= count; t += 3) {
      const std::array<double, 2>&a = pixels[t], &b = pixels[t + 1], &c = pixels[t + 2];
      const double area = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
      if (area == 0) continue;
      // The centre and channel of a tie, and the vertex that weighs most there.
      auto tie = [&]() -> std::optional<std::pair<uint64_t, uint32_t>> {
        const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(std::min({a[0], b[0], c[0]}))));
        const int64_t x1 = std::min<int64_t>(w_, static_cast<int64_t>(std::ceil(std::max({a[0], b[0], c[0]}))));
        const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(std::min({a[1], b[1], c[1]}))));
        const int64_t y1 = std::min<int64_t>(h_, static_cast<int64_t>(std::ceil(std::max({a[1], b[1], c[1]}))));
        for (int64_t y = y0; y < y1; ++y) {
          for (int64_t x = x0; x < x1; ++x) {
            const double px = static_cast<double>(x) + 0.5, py = static_cast<double>(y) + 0.5;
            auto edge = [&](const std::array<double, 2>& p, const std::array<double, 2>& q) {
              return ((q[0] - p[0]) * (py - p[1]) - (q[1] - p[1]) * (px - p[0])) / area;
            };
            const std::array<double, 3> weight = {edge(b, c), edge(c, a), edge(a, b)};
            if (*std::min_element(weight.begin(), weight.end()) < 0) continue;
            const uint64_t heaviest = t + static_cast<uint64_t>(std::max_element(weight.begin(), weight.end()) - weight.begin());
            for (uint32_t k = 0; k < 4; ++k) {
              const double v = weight[0] * value(t, k) + weight[1] * value(t + 1, k) + weight[2] * value(t + 2, k);
              if (v > 0 && v < 255 && std::abs(v - std::floor(v) - 0.5) < 0.01) return std::pair{heaviest, k};
            }
          }
        }
        return std::nullopt;
      };
      for (int moves = 0; moves < 64; ++moves) {
        const auto found = tie();
        if (!found) break;
        nudge(found->first, found->second);
      }
    }
  }

  // The pipeline, buffers and pass calls of one draw; the pass calls lack their first
  // reference, the pass.
  std::vector<Call> Draw(int32_t layout, int32_t shader) {
    std::vector<Call> pass;
    const bool strip = !software_ && rng_.OneIn(3);
    const bool indexed = !software_ && rng_.OneIn(2);
    const uint32_t instances = software_ ? 1 : static_cast<uint32_t>(1 + rng_.Below(3));
    const uint32_t firstInstance = software_ ? 0 : static_cast<uint32_t>(rng_.Below(3));
    const proxel::IndexFormat indexFormat = rng_.OneIn(2) ? proxel::IndexFormat::Uint16 : proxel::IndexFormat::Uint32;

    // Viewport and depth range: a draw that sets none keeps the one an earlier draw of the
    // pass set, and its positions are placed in that one.
    auto [vx, vy, vw, vh, minDepth, maxDepth] = passViewport_;
    const bool viewport = rng_.OneIn(3);
    if (viewport) {
      minDepth = 0, maxDepth = 1;
      vx = static_cast<double>(rng_.Below(w_ * 8)) / 16;
      vy = static_cast<double>(rng_.Below(h_ * 8)) / 16;
      vw = std::max(1.0, static_cast<double>(rng_.Below(static_cast<uint64_t>((w_ - vx) * 16) + 1)) / 16);
      vh = std::max(1.0, static_cast<double>(rng_.Below(static_cast<uint64_t>((h_ - vy) * 16) + 1)) / 16);
      if (rng_.OneIn(2)) {
        minDepth = static_cast<double>(rng_.Below(5)) / 4;
        maxDepth = minDepth + static_cast<double>(rng_.Below(5 - static_cast<uint64_t>(minDepth * 4))) / 4;
      }
    }
    passViewport_ = {vx, vy, vw, vh, minDepth, maxDepth};
    double z = 0;
    for (int tries = 0; tries < 64; ++tries) {
      z = static_cast<double>(rng_.Below(33)) / 32;
      if (!AmbiguousDepth(minDepth + z * (maxDepth - minDepth))) break;
    }

    // Vertices, and the indices that pick them.
    std::vector<uint32_t> indices;
    uint64_t elements = 0;
    uint32_t count = 0, firstVertex = 0, firstIndex = 0;
    int32_t baseVertex = 0;
    count = strip ? static_cast<uint32_t>(3 + rng_.Below(6))
                  : static_cast<uint32_t>(3 * (1 + rng_.Below(4)) + (rng_.OneIn(4) ? rng_.Below(3) : 0));
    if (indexed) {
      const uint32_t distinct = static_cast<uint32_t>(3 + rng_.Below(8));
      const uint32_t low = static_cast<uint32_t>(rng_.Below(3));
      const uint32_t base = static_cast<uint32_t>(rng_.Below(3));
      baseVertex = static_cast<int32_t>(base) - static_cast<int32_t>(low);
      firstIndex = static_cast<uint32_t>(rng_.Below(4));
      for (uint32_t i = 0; i < firstIndex; ++i) indices.push_back(static_cast<uint32_t>(rng_.Below(1000)));
      for (uint32_t i = 0; i < count; ++i) {
        if (strip && rng_.OneIn(8)) {
          indices.push_back(indexFormat == proxel::IndexFormat::Uint16 ? 0xffffu : 0xffffffffu);
        } else {
          indices.push_back(low + static_cast<uint32_t>(rng_.Below(distinct)));
        }
      }
      elements = base + distinct;
    } else {
      firstVertex = static_cast<uint32_t>(rng_.Below(4));
      elements = firstVertex + count;
    }
    std::vector<std::array<double, 2>> pixels;
    for (uint64_t e = 0; e < elements; ++e) {
      const double px = Coordinate(w_);
      pixels.push_back({px, Coordinate(h_)});
    }
    KeepCentresOffClippedEdges(pixels, Triangles(strip, indexed, indices, firstIndex, baseVertex, firstVertex, count),
                               vx, vy, vw, vh);
    std::vector<std::array<float, 3>> positions;
    for (const auto& [px, py] : pixels) {
      positions.push_back({static_cast<float>((px - vx) / vw * 2 - 1), static_cast<float>(1 - (py - vy) / vh * 2),
                           static_cast<float>(z)});
    }

    // The pipeline.
    Call p = Make(Op::CreateRenderPipeline, {layout, shader}, {{"target", Num(target_.format)}});
    std::vector<Attr> perVertex{{position_, 0, false}}, perInstance;
    for (const Attr& a : attrs_) (a.instance ? perInstance : perVertex).push_back(a);
    const Layout vertexLayout = MakeLayout(perVertex);
    SetLayout(p, vertexLayout, 0, proxel::VertexStepMode::Vertex);
    std::optional<Layout> instanceLayout;
    if (!perInstance.empty()) {
      instanceLayout = MakeLayout(perInstance);
      if (rng_.OneIn(6)) instanceLayout->stride = 0;
      SetLayout(p, *instanceLayout, 1, proxel::VertexStepMode::Instance);
    }
    p.Set("buffers", instanceLayout ? 2 : 1);
    p.Set("topology", Num(strip ? proxel::PrimitiveTopology::TriangleStrip : proxel::PrimitiveTopology::TriangleList));
    if (strip && indexed) p.Set("strip", Num(indexFormat));
    p.Set("frontFace", static_cast<double>(1 + rng_.Below(2))).Set("cull", static_cast<double>(1 + rng_.Below(3)));
    // 32-bit float targets do not blend: the core refuses such a pipeline, and the draw
    // after it would run through the pipeline an earlier draw set, reading this draw's
    // vertex buffer with that one's layout.
    const bool blendable = target_.format != F::R32Float && target_.format != F::RGBA32Float;
    const bool blended = target_.kind == 'f' && rng_.OneIn(2) && blendable;
    if (blended) {
      p.Set("blend", 2);
      for (const char* k : {"colour", "alpha"}) {
        const auto op = static_cast<proxel::BlendOperation>(1 + rng_.Below(5));
        const bool minMax = op == proxel::BlendOperation::Min || op == proxel::BlendOperation::Max;
        const double one = Num(proxel::BlendFactor::One);
        p.Set(fmt::format("{}.src", k), minMax ? one : static_cast<double>(1 + rng_.Below(13)));
        p.Set(fmt::format("{}.dst", k), minMax ? one : static_cast<double>(1 + rng_.Below(13)));
        p.Set(fmt::format("{}.op", k), Num(op));
      }
    }
    p.Set("writeMask", rng_.OneIn(2) ? 15 : static_cast<double>(rng_.Below(16)));
    if (depth_) {
      p.Set("depthFormat", Num(*depth_));
      p.Set("depthCompare", static_cast<double>(1 + rng_.Below(8))).Set("depthWrite", static_cast<double>(rng_.Below(2)));
      if (stencil_) {
        for (const char* face : {"front", "back"}) {
          p.Set(fmt::format("{}.compare", face), static_cast<double>(1 + rng_.Below(8)));
          for (const char* k : {"fail", "depthFail", "pass"}) p.Set(fmt::format("{}.{}", face, k), static_cast<double>(rng_.Below(8)));
        }
        p.Set("stencilRead", rng_.OneIn(2) ? 255 : static_cast<double>(rng_.Below(256)));
        p.Set("stencilWrite", rng_.OneIn(2) ? 255 : static_cast<double>(rng_.Below(256)));
      }
    }
    const int32_t pipeline = Add(std::move(p));

    // Buffers.
    const uint64_t vertexOffset = 4 * rng_.Below(3);
    const int32_t vb = FillBuffer(vertexLayout, elements, vertexOffset, BU::Vertex, &positions);
    if (software_ && blended) {
      // The buffer's write is the call FillBuffer adds right after it.
      KeepBlendSourcesOffHalfSteps(program_.calls[static_cast<size_t>(vb) + 1].data, vertexLayout, vertexOffset,
                                   firstVertex, elements, pixels);
    }
    int32_t ib = -1, instBuffer = -1;
    uint64_t instanceOffset = 0;
    if (instanceLayout) {
      instanceOffset = 4 * rng_.Below(2);
      instBuffer = FillBuffer(*instanceLayout, firstInstance + instances, instanceOffset, BU::Vertex, nullptr);
    }
    if (indexed) {
      std::string data;
      const size_t size = indexFormat == proxel::IndexFormat::Uint16 ? 2 : 4;
      for (size_t i = 0; i < indices.size(); ++i) Put(data, i * size, &indices[i], size);
      data.resize((data.size() + 3) / 4 * 4, '\0');
      ib = Add(Make(Op::CreateBuffer, {}, {{"size", static_cast<double>(data.size())}, {"usage", Num(BU::Index | BU::CopyDst)}}));
      Call write = Make(Op::WriteBuffer, {ib}, {{"offset", 0}, {"size", static_cast<double>(data.size())}});
      write.data = std::move(data);
      Add(std::move(write));
    }

    // The pass calls.
    pass.push_back(Make(Op::SetPipeline, {pipeline}));
    pass.push_back(Make(Op::SetVertexBuffer, {vb}, {{"slot", 0}, {"offset", static_cast<double>(vertexOffset)}}));
    if (instBuffer >= 0) {
      pass.push_back(Make(Op::SetVertexBuffer, {instBuffer}, {{"slot", 1}, {"offset", static_cast<double>(instanceOffset)}}));
    }
    if (ib >= 0) pass.push_back(Make(Op::SetIndexBuffer, {ib}, {{"format", Num(indexFormat)}, {"offset", 0}}));
    if (viewport) {
      pass.push_back(Make(Op::SetViewport, {}, {{"x", vx}, {"y", vy}, {"w", vw}, {"h", vh}, {"minDepth", minDepth},
                                                {"maxDepth", maxDepth}}));
    }
    if (rng_.OneIn(3)) {
      const uint64_t x = rng_.Below(w_), y = rng_.Below(h_);
      pass.push_back(Make(Op::SetScissorRect, {}, {{"x", static_cast<double>(x)}, {"y", static_cast<double>(y)},
                                                   {"w", static_cast<double>(rng_.Below(w_ - x + 1))},
                                                   {"h", static_cast<double>(rng_.Below(h_ - y + 1))}}));
    }
    if (stencil_) pass.push_back(Make(Op::SetStencilReference, {}, {{"reference", static_cast<double>(rng_.Below(256))}}));
    if (indexed) {
      pass.push_back(Make(Op::DrawIndexed, {}, {{"indices", count}, {"instances", instances}, {"firstIndex", firstIndex},
                                                {"baseVertex", baseVertex}, {"firstInstance", firstInstance}}));
    } else {
      pass.push_back(Make(Op::Draw, {}, {{"vertices", count}, {"instances", instances}, {"firstVertex", firstVertex},
                                         {"firstInstance", firstInstance}}));
    }
    return pass;
  }

  // A copy of `aspect` of `tex` into a new buffer, recorded on `enc`, and the read of it
  // that comes after the submission.
  std::pair<int32_t, Call> Read(int32_t enc, int32_t tex, F format, proxel::TextureAspect aspect, uint32_t bytes) {
    const uint64_t bytesPerRow = (w_ * bytes + 255) / 256 * 256;
    const uint64_t size = (bytesPerRow * (h_ - 1) + w_ * bytes + 3) / 4 * 4;
    const int32_t buffer = Add(Make(Op::CreateBuffer, {}, {{"size", static_cast<double>(size)},
                                                           {"usage", Num(BU::CopyDst | BU::MapRead)}}));
    Add(Make(Op::CopyTextureToBuffer, {enc, tex, buffer},
             {{"w", w_}, {"h", h_}, {"d", 1}, {"aspect", Num(aspect)}, {"bytesPerRow", static_cast<double>(bytesPerRow)},
              {"rowsPerImage", h_}}));
    Call read = Make(Op::ReadBuffer, {buffer},
                     {{"offset", 0}, {"size", static_cast<double>(size)}, {"render", 1}, {"format", Num(format)},
                      {"aspect", Num(aspect)}, {"w", w_}, {"h", h_}, {"bytesPerRow", static_cast<double>(bytesPerRow)}});
    return {buffer, std::move(read)};
  }

  base::testing::Rng rng_;
  Program program_;
  bool software_ = false;
  TargetFormat target_{};
  uint32_t w_ = 0, h_ = 0;
  std::optional<F> depth_;
  bool stencil_ = false;
  AttrFormat position_{};
  // The pass's viewport as the draws so far left it: x, y, width, height, depth range.
  std::array<double, 6> passViewport_{};
  std::vector<Attr> attrs_;
  bool instanced_ = false;
  bool flatColour_ = false;
};

// A float's bits on a line where neighbours differ by one.
int64_t Ordered(uint32_t bits, uint32_t signBit) {
  const int64_t magnitude = bits & (signBit - 1);
  return (bits & signBit) != 0 ? -magnitude : magnitude;
}

}  // namespace

Program GenerateRenderStates(uint64_t seed) { return Generator(seed).Generate(); }

std::string RenderedMismatch(const Call& read, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return fmt::format("{} bytes against {}", a.size(), b.size());
  const auto format = static_cast<F>(read.U("format"));
  const auto aspect = static_cast<proxel::TextureAspect>(read.U("aspect"));
  const uint64_t w = read.U("w"), h = read.U("h"), bytesPerRow = read.U("bytesPerRow");
  // Channel width in bytes (0: RGB10A2's packed word) and slack in units of the last place.
  uint32_t texel = 4, channel = 1;
  int64_t slack = 0;
  char kind = 'i';  // 'i' integers and the like, 'h' 16-bit float, 'f' 32-bit float, 'p' packed 10-10-10-2
  if (aspect == proxel::TextureAspect::StencilOnly) {
    texel = 1;
  } else if (aspect == proxel::TextureAspect::DepthOnly) {
    texel = format == F::Depth16Unorm ? 2 : 4;
    channel = texel;
  } else {
    for (const TargetFormat& t : kTargets) {
      if (t.format == format) texel = t.bytes;
    }
    switch (format) {
      case F::RGBA8Unorm: case F::BGRA8Unorm: case F::RGBA8UnormSrgb: case F::RG8Unorm: case F::R8Unorm:
        slack = 1;
        break;
      case F::RGBA16Float: case F::RG16Float: kind = 'h'; channel = 2; slack = 1; break;
      case F::R32Float: case F::RGBA32Float: kind = 'f'; channel = 4; slack = 1 << 13; break;
      case F::RGB10A2Unorm: kind = 'p'; channel = 4; slack = 1; break;
      default: channel = 1;
    }
  }
  std::string out;
  size_t wrong = 0;
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const size_t at = y * bytesPerRow + x * texel;
      if (at + texel > a.size()) return "read shorter than its texels";
      bool differs = false;
      for (uint32_t c = 0; c < texel; c += channel) {
        uint32_t va = 0, vb = 0;
        std::memcpy(&va, a.data() + at + c, channel);
        std::memcpy(&vb, b.data() + at + c, channel);
        if (kind == 'p') {
          for (uint32_t shift : {0u, 10u, 20u, 30u}) {
            const uint32_t mask = shift == 30 ? 3 : 0x3ff;
            differs |= std::abs(static_cast<int64_t>((va >> shift) & mask) - static_cast<int64_t>((vb >> shift) & mask)) > slack;
          }
        } else if (kind == 'h') {
          differs |= std::abs(Ordered(va, 0x8000) - Ordered(vb, 0x8000)) > slack;
        } else if (kind == 'f') {
          differs |= std::abs(Ordered(va, 0x80000000u) - Ordered(vb, 0x80000000u)) > slack;
        } else {
          differs |= std::abs(static_cast<int64_t>(va) - static_cast<int64_t>(vb)) > slack;
        }
      }
      if (!differs) continue;
      if (++wrong <= 6) {
        std::string ta, tb;
        for (uint32_t k = 0; k < texel; ++k) {
          ta += fmt::format("{:02x}", a[at + k]);
          tb += fmt::format("{:02x}", b[at + k]);
        }
        out += fmt::format("{}({},{}) {} vs {}", out.empty() ? "" : ", ", x, y, ta, tb);
      }
    }
  }
  if (wrong == 0) return {};
  return fmt::format("{} of {} texels of {} {} differ: {}", wrong, w * h, proxel::ToString(format),
                     proxel::ToString(aspect), out);
}

}  // namespace strova::fuzz
