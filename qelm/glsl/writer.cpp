// Driver, naming, type names and float text of the GLSL writer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "qelm/glsl/glsl.h"
#include "qelm/glsl/writer.h"
#include "qelm/ir/validate.h"

namespace qelm::glsl {

// Turns one entry point of an IR module into a complete GLSL source text. Compile validates the
// module first, then Writer::Run selects the entry point, names the module's items, follows the
// calls from the entry function and writes function bodies into one buffer before types, constants
// and globals go into another. The version header is assembled last, because naming a type can add
// an extension to it. The type helpers do not stop on a type they cannot spell: they record an
// error through Fail and return a placeholder, and Run returns that error instead of text once the
// declarations are written.
std::string Version::String() const {
  return fmt::format("{}{:02d} {}", Major, Minor, ES ? "es" : "core");
}

namespace {

// GLSL layout qualifiers are signed ints: a location or workgroup size above INT32_MAX
// would be read as a negative number.
base::Status CheckLayoutValues(const ir::Module& module) {
  // The limit itself is accepted: both tests below use a strict comparison, so 2147483647 passes
  // and 2147483648 is refused.
  constexpr uint32_t kMax = 0x7fffffff;
  // A missing binding, or one that is not a location, leaves loc null and passes, so callers can
  // hand over any optional binding without testing it first.
  auto location = [&](const std::optional<ir::Binding>& b) -> base::Status {
    const auto* loc = b ? std::get_if<ir::LocationBinding>(&*b) : nullptr;
    if (loc && loc->Location > kMax) return base::Errorf("location {} is beyond GLSL's range", loc->Location);
    return base::Ok();
  };
  // Struct members are checked for the whole module, so a location that is too large fails the
  // compile even when the chosen entry point does not use that struct.
  for (const auto& t : module.Types) {
    if (const auto* st = std::get_if<ir::StructType>(&t.Inner)) {
      for (const auto& m : st->Members) {
        if (auto s = location(m.Binding); !s) return s;
      }
    }
  }
  // No entry point has been selected yet at this stage, so a bad workgroup size or location in any
  // of them is an error.
  for (const auto& ep : module.EntryPoints) {
    for (uint32_t n : ep.Workgroup) {
      if (n > kMax) return base::Errorf("entry point {}: workgroup size {} is beyond GLSL's range", base::Quote(ep.Name), n);
    }
    const ir::Function* f = ir::At(module.Functions, ep.Function);
    if (!f) continue;
    for (const auto& a : f->Arguments) {
      if (auto s = location(a.Binding); !s) return s;
    }
    if (f->Result) {
      if (auto s = location(f->Result->Binding); !s) return s;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Output> Compile(const ir::Module& module, const Options& options) {
  // The writer trusts handles and nesting as the validator checks them.
  auto problems = ir::Validate(&module);
  // The validator can fail in two ways: it may return an error of its own, or it may succeed and
  // list problems. Of such a list only the first entry is reported.
  if (!problems) return base::Errorf("glsl: {}", problems.error());
  if (!problems->empty()) return base::Errorf("glsl: validation failed: {}", problems->front().AsError());
  if (auto st = CheckLayoutValues(module); !st) return base::Errorf("glsl: {}", st.error());
  detail::Writer writer(module, options);
  auto out = writer.Run();
  if (!out) return base::Errorf("glsl: {}", out.error());
  return out;
}

namespace detail {
namespace {

// Reserved words, built-in variables and built-in functions: a name equal to one of
// them is written with a leading underscore.
const std::unordered_set<std::string_view>& Keywords() {
  // The set is built on the first call and kept for the rest of the program. Its views point at
  // string literals, which live as long as the program, so none of them can dangle. Lookup is
  // exact and case-sensitive.
  static const std::unordered_set<std::string_view> set = {
    "void", "bool", "int", "uint", "float", "double", "vec2", "vec3", "vec4", "ivec2", "ivec3",
    "ivec4", "uvec2", "uvec3", "uvec4", "bvec2", "bvec3", "bvec4", "dvec2", "dvec3", "dvec4",
    "mat2", "mat3", "mat4", "mat2x2", "mat2x3", "mat2x4", "mat3x2", "mat3x3", "mat3x4", "mat4x2",
    "mat4x3", "mat4x4", "dmat2", "dmat3", "dmat4", "dmat2x2", "dmat2x3", "dmat2x4", "dmat3x2",
    "dmat3x3", "dmat3x4", "dmat4x2", "dmat4x3", "dmat4x4", "sampler", "sampler1D", "sampler2D",
    "sampler3D", "samplerCube", "sampler2DRect", "sampler1DShadow", "sampler2DShadow",
    "samplerCubeShadow", "sampler2DRectShadow", "sampler1DArray", "sampler2DArray",
    "sampler1DArrayShadow", "sampler2DArrayShadow", "samplerCubeArray", "samplerCubeArrayShadow",
    "samplerBuffer", "sampler2DMS", "sampler2DMSArray", "isampler1D", "isampler2D", "isampler3D",
    "isamplerCube", "isampler2DRect", "isampler1DArray", "isampler2DArray", "isamplerCubeArray",
    "isamplerBuffer", "isampler2DMS", "isampler2DMSArray", "usampler1D", "usampler2D", "usampler3D",
    "usamplerCube", "usampler2DRect", "usampler1DArray", "usampler2DArray", "usamplerCubeArray",
    "usamplerBuffer", "usampler2DMS", "usampler2DMSArray", "image1D", "image2D", "image3D",
    "imageCube", "image2DRect", "image1DArray", "image2DArray", "imageCubeArray", "imageBuffer",
    "image2DMS", "image2DMSArray", "iimage1D", "iimage2D", "iimage3D", "iimageCube", "iimage2DRect",
    "iimage1DArray", "iimage2DArray", "iimageCubeArray", "iimageBuffer", "iimage2DMS",
    "iimage2DMSArray", "uimage1D", "uimage2D", "uimage3D", "uimageCube", "uimage2DRect",
    "uimage1DArray", "uimage2DArray", "uimageCubeArray", "uimageBuffer", "uimage2DMS",
    "uimage2DMSArray", "atomic_uint", "attribute", "const", "uniform", "varying", "buffer",
    "shared", "coherent", "volatile", "restrict", "readonly", "writeonly", "layout", "centroid",
    "flat", "smooth", "noperspective", "patch", "sample", "break", "continue", "do", "for", "while",
    "switch", "case", "default", "if", "else", "subroutine", "in", "out", "inout", "true", "false",
    "invariant", "precise", "discard", "return", "struct", "lowp", "mediump", "highp", "precision",
    "common", "partition", "active", "asm", "class", "union", "enum", "typedef", "template", "this",
    "resource", "goto", "inline", "noinline", "public", "static", "extern", "external", "interface",
    "long", "short", "half", "fixed", "unsigned", "superp", "input", "output", "hvec2", "hvec3",
    "hvec4", "fvec2", "fvec3", "fvec4", "sampler3DRect", "filter", "sizeof", "cast", "namespace",
    "using", "gl_VertexID", "gl_InstanceID", "gl_Position", "gl_PointSize", "gl_ClipDistance",
    "gl_CullDistance", "gl_PerVertex", "gl_FragCoord", "gl_FrontFacing", "gl_PointCoord",
    "gl_SampleID", "gl_SamplePosition", "gl_SampleMaskIn", "gl_FragDepth", "gl_SampleMask",
    "gl_Layer", "gl_ViewportIndex", "gl_HelperInvocation", "gl_NumWorkGroups", "gl_WorkGroupSize",
    "gl_WorkGroupID", "gl_LocalInvocationID", "gl_GlobalInvocationID", "gl_LocalInvocationIndex",
    "gl_PatchVerticesIn", "gl_PrimitiveID", "gl_InvocationID", "gl_TessLevelOuter",
    "gl_TessLevelInner", "gl_TessCoord", "gl_PrimitiveIDIn", "gl_MaxVertexAttribs",
    "gl_MaxVertexUniformVectors", "gl_MaxVaryingVectors", "gl_MaxVertexTextureImageUnits",
    "gl_MaxCombinedTextureImageUnits", "gl_MaxTextureImageUnits", "gl_MaxFragmentUniformVectors",
    "gl_MaxDrawBuffers", "gl_MaxClipDistances", "gl_MaxCullDistances",
    "gl_MaxComputeWorkGroupCount", "gl_MaxComputeWorkGroupSize", "gl_MaxComputeUniformComponents",
    "gl_MaxComputeTextureImageUnits", "gl_MaxComputeImageUniforms", "gl_MaxComputeAtomicCounters",
    "gl_MaxComputeAtomicCounterBuffers", "main", "radians", "degrees", "sin", "cos", "tan", "asin",
    "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "pow", "exp", "log", "exp2",
    "log2", "sqrt", "inversesqrt", "abs", "sign", "floor", "trunc", "round", "roundEven", "ceil",
    "fract", "mod", "modf", "min", "max", "clamp", "mix", "step", "smoothstep", "isnan", "isinf",
    "floatBitsToInt", "floatBitsToUint", "intBitsToFloat", "uintBitsToFloat", "fma", "frexp",
    "ldexp", "packUnorm2x16", "packSnorm2x16", "packUnorm4x8", "packSnorm4x8", "unpackUnorm2x16",
    "unpackSnorm2x16", "unpackUnorm4x8", "unpackSnorm4x8", "packHalf2x16", "unpackHalf2x16",
    "packDouble2x32", "unpackDouble2x32", "length", "distance", "dot", "cross", "normalize",
    "faceforward", "reflect", "refract", "matrixCompMult", "outerProduct", "transpose",
    "determinant", "inverse", "lessThan", "lessThanEqual", "greaterThan", "greaterThanEqual",
    "equal", "notEqual", "any", "all", "not", "uaddCarry", "usubBorrow", "umulExtended",
    "imulExtended", "bitfieldExtract", "bitfieldInsert", "bitfieldReverse", "bitCount", "findLSB",
    "findMSB", "textureSize", "textureQueryLod", "textureQueryLevels", "textureSamples", "texture",
    "textureProj", "textureLod", "textureOffset", "texelFetch", "texelFetchOffset",
    "textureProjLod", "textureProjOffset", "textureLodOffset", "textureProjLodOffset",
    "textureGrad", "textureGradOffset", "textureProjGrad", "textureProjGradOffset", "textureGather",
    "textureGatherOffset", "textureGatherOffsets", "dFdx", "dFdy", "dFdxFine", "dFdyFine",
    "dFdxCoarse", "dFdyCoarse", "fwidth", "fwidthFine", "fwidthCoarse", "interpolateAtCentroid",
    "interpolateAtSample", "interpolateAtOffset", "noise1", "noise2", "noise3", "noise4",
    "EmitStreamVertex", "EndStreamPrimitive", "EmitVertex", "EndPrimitive", "barrier",
    "memoryBarrier", "memoryBarrierAtomicCounter", "memoryBarrierBuffer", "memoryBarrierShared",
    "memoryBarrierImage", "groupMemoryBarrier", "imageLoad", "imageStore", "imageAtomicAdd",
    "imageAtomicMin", "imageAtomicMax", "imageAtomicAnd", "imageAtomicOr", "imageAtomicXor",
    "imageAtomicExchange", "imageAtomicCompSwap", "imageSize", "imageSamples",
    "atomicCounterIncrement", "atomicCounterDecrement", "atomicCounter", "atomicCounterAdd",
    "atomicCounterSubtract", "atomicCounterMin", "atomicCounterMax", "atomicCounterAnd",
    "atomicCounterOr", "atomicCounterXor", "atomicCounterExchange", "atomicCounterCompSwap",
    "atomicAdd", "atomicMin", "atomicMax", "atomicAnd", "atomicOr", "atomicXor", "atomicExchange",
    "atomicCompSwap", "subpassLoad"
  };
  return set;
}

}  // namespace

bool IsKeyword(std::string_view name) { return Keywords().contains(name); }

// The result depends only on the input, so two equal names come out equal. Uniqueness is added by
// Namer::Call; struct member names use this function alone.
std::string EscapeKeyword(std::string_view name) {
  if (name.empty()) return "_unnamed";
  // GLSL refuses names over 1024 characters. A long one keeps its start and a hash of
  // the whole (64-bit FNV-1a), which leaves room for the prefixes and suffixes added to it.
  if (name.size() > 256) {
    // The unsigned char keeps a byte above 0x7f from being sign-extended into the upper bits of
    // the hash, and the multiplication is meant to wrap modulo 2^64.
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3u;
    // The shortened name has 64 + 1 + 16 = 81 characters, well under the 256 limit, so the
    // recursion happens once. It is still needed, because a long name that starts with "gl_" keeps
    // that start and must get its underscore.
    return EscapeKeyword(fmt::format("{}_{:016x}", name.substr(0, 64), h));
  }
  // GLSL reserves the whole "gl_" prefix, so a name that is not in the list is escaped as well:
  // "gl_Foo" becomes "_gl_Foo".
  if (IsKeyword(name) || (name.size() >= 3 && name.starts_with("gl_"))) return "_" + std::string(name);
  return std::string(name);
}

// Each call claims a new name, so asking twice for the same base gives two different results and
// callers must store what they get. With counter_ at 0, "color" gives "color" the first time and
// "color_1" the second. The counter is shared between bases, so a repeated "pos" would then become
// "pos_2".
std::string Namer::Call(std::string_view base) {
  std::string candidate = EscapeKeyword(base);
  // The writer's own helpers and loop counters begin "_qelm_"; source names never do.
  if (candidate.starts_with("_qelm")) candidate = "u" + candidate;
  if (used_.insert(candidate).second) return candidate;
  // A numbered name can itself be taken already, for instance by a source name "color_1". The loop
  // then goes on to the next number until the insertion succeeds.
  for (;;) {
    std::string name = fmt::format("{}_{}", candidate, ++counter_);
    if (used_.insert(name).second) return name;
  }
}

namespace {

// digits: the shortest round-trip digits; exp10: the decimal exponent of the first.
std::string LayOutFloat(bool negative, std::string digits, int exp10) {
  std::string out = negative ? "-" : "";
  // Exponents from -4 to 5 are written in plain notation, the others in scientific notation with
  // at least two exponent digits. Digits "15" with exponent 6 give "1.5e+06", with exponent -5
  // "1.5e-05", and a single digit "1" with exponent 6 gives "1e+06" without a point.
  if (exp10 < -4 || exp10 >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out;
  }
  // The first digit stands -exp10 places after the point, so one zero fewer than that comes before
  // it: digits "25" with exponent -2 give "0.025".
  if (exp10 < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    // All digits belong to the integer part, which is padded with zeros to exp10 + 1 places: "12"
    // with exponent 3 becomes "1200".
    out += digits + std::string(static_cast<size_t>(exp10) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits, after the first exp10 + 1 of them: "125" with exponent 1
    // becomes "12.5".
    out += digits.substr(0, static_cast<size_t>(exp10) + 1) + "." + digits.substr(static_cast<size_t>(exp10) + 1);
  }
  // GLSL reads a number with neither point nor exponent as an integer, so "1200" must become
  // "1200.0" to keep its type.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

template <class F>
std::string FormatShortest(F v) {
  // Negative zero compares equal to zero, so only signbit can tell them apart, and the sign is
  // kept in the text.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // value of type F. The float must therefore not be widened first: 0.1f gives "1e-01", but as a
  // double it would need the digits 1.0000000149011612. The sign is dropped here and handed to
  // LayOutFloat separately.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // from_chars accepts a minus sign but refuses a plus sign. The start therefore skips both
  // characters of "e+06" but only the "e" of "e-05", giving 6 and -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
  return LayOutFloat(std::signbit(v), digits, exp10);
}

}  // namespace

std::string FormatFloat(float v) {
  // GLSL has no literal for NaN or infinity, so these are written as bit patterns. Every NaN
  // becomes the same one, and its sign and payload are not kept.
  if (std::isnan(v)) return "uintBitsToFloat(0x7fc00000u)";
  if (std::isinf(v)) return v > 0 ? "uintBitsToFloat(0x7f800000u)" : "uintBitsToFloat(0xff800000u)";
  std::string s = FormatShortest(v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string FormatFloat64(double v) {
  // Narrowing to float keeps NaN a NaN and an infinity its sign, so the float form can be reused
  // and widened again in the shader. Positive infinity becomes
  // "double(uintBitsToFloat(0x7f800000u))".
  if (!std::isfinite(v)) return "double(" + FormatFloat(static_cast<float>(v)) + ")";
  std::string s = FormatShortest(v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  // Without the suffix GLSL would take the literal as a float and lose the extra digits.
  return s + "lf";
}

// ---------------------------------------------------------------------------------
// Driver

Writer::Writer(const ir::Module& module, const Options& options) : module_(module), options_(options) {
  // A major version of 0 means that the caller chose none. The default goes into the writer's own
  // copy, so the caller's options stay unchanged.
  if (options_.LangVersion.Major == 0) options_.LangVersion = Version330;
}

// Takes a desktop version as major * 100 + minor, so 4.30 is 430. For an ES target the answer is
// always false, because ES version numbers count features differently.
bool Writer::VersionAtLeast(int v) const {
  const Version& lv = options_.LangVersion;
  return !lv.ES && lv.Major * 100 + lv.Minor >= v;
}

// Desktop 4.30 and ES 3.10 brought in storage buffers along with compute shaders, which is why Run
// uses this same test to choose the layout of storage blocks.
bool Writer::HasCompute() const {
  const Version& v = options_.LangVersion;
  if (v.ES) return v.Major > 3 || (v.Major == 3 && v.Minor >= 10);
  return v.Major > 4 || (v.Major == 4 && v.Minor >= 30);
}

// A feature is either part of the target version, or obtained by adding an extension that exists
// from extFrom on, or recorded as an error. A null extension removes the middle way. An ES target
// ends in the error each time, as both version tests are false for it.
void Writer::Require(int version, const char* extension, std::string_view what, int extFrom) {
  if (VersionAtLeast(version)) return;
  if (extension && VersionAtLeast(extFrom)) {
    extensions_.insert(extension);
    return;
  }
  Fail(base::Errorf("{} requires GLSL {}.{:02d}", what, version / 100, version % 100));
}

void Writer::Fail(base::Error err) {
  // Later errors often follow from the placeholder that was returned after the first one, so the
  // first is kept as the real cause.
  if (!error_) error_ = std::move(err);
}

void Writer::WriteLine(std::string_view text) {
  // Only the start of the text is indented; a newline inside it begins an unindented line. out_
  // must already point at the buffer meant for the current part.
  out_->append(static_cast<size_t>(indent_) * 4, ' ');
  out_->append(text);
  out_->push_back('\n');
}

// On success entry_ is set and its function handle is known to be in range. Run calls this before
// anything else, because later steps dereference entry_ and index the functions with that handle
// without testing again.
base::Status Writer::SelectEntryPoint() {
  const auto& eps = module_.EntryPoints;
  if (options_.EntryPoint.empty()) {
    if (eps.empty()) return base::NewError("the module has no entry point");
    if (eps.size() > 1) {
      return base::Errorf("the module has {} entry points; Options.EntryPoint must name one", eps.size());
    }
    entry_ = 0;
  } else {
    for (size_t i = 0; i < eps.size(); ++i) {
      // The comparison uses the name from the module, not the escaped GLSL name, and the first
      // match wins.
      if (eps[i].Name == options_.EntryPoint) {
        entry_ = i;
        break;
      }
    }
    if (!entry_) return base::Errorf("entry point {} not found", base::Quote(options_.EntryPoint));
  }
  const ir::EntryPoint& ep = eps[*entry_];
  if (!ir::Contains(module_.Functions, ep.Function)) {
    return base::Errorf("entry point {}: function {} out of range", base::Quote(ep.Name), ep.Function);
  }
  if (ep.Stage == ir::ShaderStage::Compute && !HasCompute()) {
    return base::Errorf("compute shaders require GLSL 4.30+ or ES 3.10+ (entry point {})", base::Quote(ep.Name));
  }
  if (ep.Stage != ir::ShaderStage::Vertex && ep.Stage != ir::ShaderStage::Fragment &&
      ep.Stage != ir::ShaderStage::Compute) {
    return base::Errorf("entry point {}: unknown stage {}", base::Quote(ep.Name), static_cast<int>(ep.Stage));
  }
  return base::Ok();
}

// Fills the name tables, which are indexed by handle, so every item needs an entry, including
// those that are never written. The order decides who keeps a plain name: if a type and a global
// are both called "Light", the type keeps it and the global gets a number.
void Writer::RegisterNames() {
  const auto& types = module_.Types;
  typeNames_.resize(types.size());
  memberNames_.resize(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    typeNames_[i] = namer_.Call(types[i].Name.empty() ? fmt::format("type_{}", i) : types[i].Name);
    if (const auto* st = std::get_if<ir::StructType>(&types[i].Inner)) {
      for (size_t m = 0; m < st->Members.size(); ++m) {
        const std::string& n = st->Members[m].Name;
        // Members are escaped but not made unique across the module, because each GLSL struct has
        // its own scope and two structs may both have a "color".
        memberNames_[i].push_back(EscapeKeyword(n.empty() ? fmt::format("member_{}", m) : n));
      }
    }
  }
  for (size_t i = 0; i < module_.Constants.size(); ++i) {
    const std::string& n = module_.Constants[i].Name;
    constantNames_.push_back(namer_.Call(n.empty() ? fmt::format("const_{}", i) : n));
  }
  for (size_t i = 0; i < module_.GlobalVariables.size(); ++i) {
    const std::string& n = module_.GlobalVariables[i].Name;
    globalNames_.push_back(namer_.Call(n.empty() ? fmt::format("global_{}", i) : n));
  }
  for (size_t i = 0; i < module_.Functions.size(); ++i) {
    const ir::Function& f = module_.Functions[i];
    functionNames_.push_back(namer_.Call(f.Name.empty() ? fmt::format("function_{}", i) : f.Name));
    // The empty list is added even for a function without arguments; otherwise the lists of all
    // later functions would shift by one.
    argumentNames_.emplace_back();
    for (size_t a = 0; a < f.Arguments.size(); ++a) {
      const std::string& n = f.Arguments[a].Name;
      // Arguments draw from the same namer as globals and functions, so an argument cannot hide a
      // global that the body also uses.
      argumentNames_.back().push_back(namer_.Call(n.empty() ? fmt::format("arg_{}", a) : n));
    }
  }
}

namespace {

// Calls every statement of a block (and the blocks nested in it) to visit; false when
// the nesting is deeper than kMaxDepth.
template <class F>
bool ForEachStatement(const ir::Block& block, F&& visit, int depth = 0) {
  if (depth > kMaxDepth) return false;
  for (const ir::Statement& s : block) {
    // A statement is visited before the blocks inside it. Those are reached by the recursion
    // below, so visit must not descend by itself.
    visit(s);
    bool ok = true;
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, ir::StmtBlock>) {
            ok = ForEachStatement(k.Block, visit, depth + 1);
          } else if constexpr (std::is_same_v<K, ir::StmtIf>) {
            ok = ForEachStatement(k.Accept, visit, depth + 1) && ForEachStatement(k.Reject, visit, depth + 1);
          } else if constexpr (std::is_same_v<K, ir::StmtSwitch>) {
            // After one case has proved too deep, the remaining cases are passed over without
            // being visited, and the failure reaches the caller through ok.
            for (const auto& c : k.Cases) ok = ok && ForEachStatement(c.Body, visit, depth + 1);
          } else if constexpr (std::is_same_v<K, ir::StmtLoop>) {
            ok = ForEachStatement(k.Body, visit, depth + 1) && ForEachStatement(k.Continuing, visit, depth + 1);
          }
        },
        s.Kind);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// A work list starts at the entry function and grows with each function it finds called, marking
// functions and globals on the way. Run uses the marks to leave out functions that are never
// called and to lay out only the blocks in use.
base::Status Writer::FindReachable() {
  reachable_.assign(module_.Functions.size(), false);
  usedGlobals_.assign(module_.GlobalVariables.size(), false);
  std::vector<ir::FunctionHandle> work{module_.EntryPoints[*entry_].Function};
  reachable_[work.back().Index()] = true;
  while (!work.empty()) {
    const ir::Function& f = module_.Functions[work.back().Index()];
    const std::string& name = f.Name;
    work.pop_back();
    std::optional<base::Error> bad;
    // The visitor has no way to stop the walk, so it stores the first bad call in an outer
    // variable, which is tested when the walk is over.
    auto visit = [&](const ir::Statement& s) {
      const auto* call = std::get_if<ir::StmtCall>(&s.Kind);
      if (!call) return;
      if (!ir::Contains(module_.Functions, call->Function)) {
        if (!bad) bad = base::Errorf("function {}: call of function {} out of range", base::Quote(name), call->Function);
        return;
      }
      // A function is marked when it is queued, not when it is processed. It therefore enters the
      // list once, however many calls lead to it, and even functions that call each other in a
      // circle let the loop end.
      if (!reachable_[call->Function.Index()]) {
        reachable_[call->Function.Index()] = true;
        work.push_back(call->Function);
      }
    };
    if (!ForEachStatement(f.Body, visit)) return base::Errorf("function {}: statements nested too deeply", base::Quote(name));
    if (bad) return *bad;
    // Globals are collected from the function's whole expression list, so a global counts as used
    // even if no statement needs the expression that names it.
    for (const ir::Expression& e : f.Expressions) {
      if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&e.Kind)) {
        if (!ir::Contains(module_.GlobalVariables, g->Variable)) {
          return base::Errorf("function {}: global variable {} out of range", base::Quote(name), g->Variable);
        }
        usedGlobals_[g->Variable.Index()] = true;
      }
    }
  }
  // An entry function called as an ordinary function is written as one too.
  return base::Ok();
}

base::Result<Output> Writer::Run() {
  if (auto s = SelectEntryPoint(); !s) return s.error();
  RegisterNames();
  if (auto s = FindReachable(); !s) return s.error();
  globalIsCombined_.assign(module_.GlobalVariables.size(), false);
  blockGlobal_.assign(module_.GlobalVariables.size(), false);
  ScanPairs();
  for (size_t i = 0; i < module_.GlobalVariables.size(); ++i) {
    const ir::GlobalVariable& g = module_.GlobalVariables[i];
    const ir::TypeInner* inner = Inner(g.Type);
    // Only a struct in uniform or storage space counts as a block; a uniform of a plain vector
    // type, for example, stays false here.
    blockGlobal_[i] = (g.Space == ir::AddressSpace::Uniform || g.Space == ir::AddressSpace::Storage) && inner &&
                      std::holds_alternative<ir::StructType>(*inner);
    // The laid-out forms the blocks need are known before any text uses them (a storage
    // buffer that the version cannot hold is refused where it is declared).
    const bool std140 = g.Space == ir::AddressSpace::Uniform || !HasCompute();
    if (usedGlobals_[i] && inner && (g.Space == ir::AddressSpace::Uniform || g.Space == ir::AddressSpace::Storage) &&
        !(g.Space == ir::AddressSpace::Storage && std140 && ContainsRuntimeArray(g.Type))) {
      LayoutOf(g.Type, std140);
    }
  }

  bool discards = false;
  for (size_t i = 0; i < module_.Functions.size() && !discards; ++i) {
    // Only reachable functions count, so a discard in a function that is never called adds neither
    // the extension nor the flag.
    discards = reachable_[i] && ir::BlockKills(module_.Functions[i].Body);
  }
  if (discards && options_.DemoteToHelper) extensions_.insert("GL_EXT_demote_to_helper_invocation");
  // This runs after RegisterNames, so a source item called "_discarded" keeps its name and the
  // flag gets a numbered one. It also runs before any body is written. An empty discardedFlag_
  // means that no flag is declared.
  if (discards && !options_.DemoteToHelper) discardedFlag_ = namer_.Call("_discarded");

  out_ = &body_;
  const ir::FunctionHandle entryFunction = module_.EntryPoints[*entry_].Function;
  std::string prototypes;
  for (size_t i = 0; i < module_.Functions.size(); ++i) {
    if (!reachable_[i] || i == entryFunction.Index()) continue;
    // Each prototype is placed ahead of all bodies, so functions can call one another whatever
    // their order in the module; GLSL requires a declaration before the call.
    prototypes += FunctionSignature(ir::FunctionHandle(static_cast<uint32_t>(i))) + ";\n";
    if (auto s = WriteFunction(ir::FunctionHandle(static_cast<uint32_t>(i))); !s) return s.error();
  }
  if (!prototypes.empty()) prototypes += "\n";
  if (auto s = WriteEntryPoint(); !s) return s.error();

  out_ = &decls_;
  WriteTypes();
  WriteConstants();
  WriteGlobals();
  if (!discardedFlag_.empty()) WriteLine(fmt::format("bool {} = false;\n", discardedFlag_));
  // Errors recorded by Fail do not interrupt the writing, so they are collected here, before any
  // text is put together. Code that can still call Fail must run above this line.
  if (error_) return *error_;

  std::string text = fmt::format("#version {}\n", options_.LangVersion.String());
  const Version& v = options_.LangVersion;
  // Before 4.10, desktop GLSL has no location qualifiers on the values passed between stages
  // without this extension. "enable" only warns if the driver lacks it, while "require" below
  // stops the compile.
  if (!v.ES && v.Major * 100 + v.Minor < 410) text += "#extension GL_ARB_separate_shader_objects : enable\n";
  Output result;
  for (const std::string& ext : extensions_) {
    text += fmt::format("#extension {} : require\n", ext);
    result.Info.UsedExtensions.push_back(ext);
  }
  text += "\n";
  if (v.ES) {
    // ES gives float no default precision in fragment shaders and sampler3D none in any stage, so
    // declarations that use them would not compile without these lines.
    text +=
        "precision highp float;\nprecision highp int;\nprecision highp sampler2D;\n"
        "precision highp sampler3D;\nprecision highp samplerCube;\n\n";
  }
  // GLSL resolves names from top to bottom, so declarations come first, then helpers, then
  // prototypes, then bodies. Moving an earlier part down could leave a type or function used
  // before it is declared.
  text += decls_;
  for (const std::string& def : layoutHelpers_) text += def + "\n";
  for (const auto& [name, def] : helpers_) text += def + "\n";
  text += prototypes;
  text += body_;
  result.Text = std::move(text);
  // The name "main" is free for this, because it is in the keyword list and a source function
  // called "main" is renamed to "_main".
  result.Info.EntryPointNames[module_.EntryPoints[*entry_].Name] = "main";
  result.Info.RequiredVersion = options_.LangVersion;
  result.Info.TextureSamplerPairs = textureSamplerPairs_;
  return result;
}

// ---------------------------------------------------------------------------------
// Types

const ir::TypeInner* Writer::Inner(ir::TypeHandle h) const {
  const ir::Type* t = ir::At(module_.Types, h);
  return t ? &t->Inner : nullptr;
}

std::string Writer::TypeName(ir::TypeHandle h) {
  const ir::TypeInner* inner = Inner(h);
  if (!inner) {
    Fail(base::Errorf("type handle {} out of range", h));
    return "int";
  }
  // Structs are named by handle, so two struct types with equal contents keep their separate
  // names. InnerName sees only the contents and could not tell them apart.
  if (std::holds_alternative<ir::StructType>(*inner)) return StructName(h);
  return InnerName(*inner);
}

std::string Writer::StructName(ir::TypeHandle h) {
  if (h.Index() < typeNames_.size()) return typeNames_[h.Index()];
  Fail(base::Errorf("type handle {} out of range", h));
  return "int";
}

// Together with ArraySuffix this splits an array type for a declaration, where the sizes follow
// the variable's name. For an array of 4 arrays of 3 floats it gives "float", and ArraySuffix
// gives "[4][3]", outermost size first.
std::string Writer::BaseTypeName(ir::TypeHandle h) {
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const ir::TypeInner* inner = Inner(h);
    const auto* arr = inner ? std::get_if<ir::ArrayType>(inner) : nullptr;
    if (!arr) return TypeName(h);
    h = arr->Base;
  }
  Fail(base::NewError("array types nested too deeply"));
  return "int";
}

std::string Writer::ArraySuffix(ir::TypeHandle h) {
  std::string out;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    const ir::TypeInner* inner = Inner(h);
    const auto* arr = inner ? std::get_if<ir::ArrayType>(inner) : nullptr;
    if (!arr) return out;
    if (arr->Size.Constant) {
      if (*arr->Size.Constant == 0) Fail(base::NewError("array of zero elements"));
      out += fmt::format("[{}]", *arr->Size.Constant);
    } else {
      // An array without a constant size is sized at run time, which GLSL writes as empty
      // brackets.
      out += "[]";
    }
    h = arr->Base;
  }
  Fail(base::NewError("array types nested too deeply"));
  return out;
}

std::string Writer::ScalarName(ir::ScalarType s) {
  switch (s.Kind) {
    case ir::ScalarKind::Sint:
    case ir::ScalarKind::Uint:
      if (s.Width == 4) return s.Kind == ir::ScalarKind::Sint ? "int" : "uint";
      break;
    case ir::ScalarKind::Float:
      if (s.Width == 4) return "float";
      if (s.Width == 8) {
        // Naming the type is what requests the extension, so a shader gets it as soon as a double
        // appears in any declaration or expression that passes through here.
        Require(400, "GL_ARB_gpu_shader_fp64", "f64");
        return "double";
      }
      if (s.Width == 2) {
        Fail(base::NewError("f16 is not supported: GLSL here has no half-precision type"));
        return "float";
      }
      break;
    case ir::ScalarKind::Bool:
      return "bool";
  }
  Fail(base::Errorf("scalar kind {} of width {} has no GLSL type", static_cast<int>(s.Kind), s.Width));
  return "int";
}

std::string Writer::VectorName(ir::ScalarType s, int size) {
  if (size == 1) return ScalarName(s);
  if (size < 2 || size > 4) {
    Fail(base::Errorf("vector of {} components", size));
    // The error is already recorded; the size is only brought into range so that the returned text
    // is still a vector type.
    size = 4;
  }
  std::string scalar = ScalarName(s);
  // The prefix is derived from the scalar's GLSL name, so "bool" with size 3 gives "bvec3", while
  // "float" has no prefix and gives "vec3".
  const char* prefix = scalar == "int" ? "i" : scalar == "uint" ? "u" : scalar == "bool" ? "b" : scalar == "double" ? "d" : "";
  return fmt::format("{}vec{}", prefix, size);
}

std::string Writer::InnerName(const ir::TypeInner& inner) {
  return std::visit(
      [&](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, ir::ScalarType>) {
          return ScalarName(t);
        } else if constexpr (std::is_same_v<T, ir::VectorType>) {
          return VectorName(t.Scalar, static_cast<int>(t.Size));
        } else if constexpr (std::is_same_v<T, ir::MatrixType>) {
          const int c = static_cast<int>(t.Columns), r = static_cast<int>(t.Rows);
          if (t.Scalar.Kind != ir::ScalarKind::Float || c < 2 || c > 4 || r < 2 || r > 4) {
            Fail(base::Errorf("matrix {}x{} of scalar kind {} has no GLSL type", c, r, static_cast<int>(t.Scalar.Kind)));
            return "mat4";
          }
          const std::string prefix = ScalarName(t.Scalar) == "double" ? "dmat" : "mat";
          // GLSL puts the number of columns first: 3 columns of 2 rows is "mat3x2", and a square
          // matrix uses the short form "mat3".
          return c == r ? fmt::format("{}{}", prefix, c) : fmt::format("{}{}x{}", prefix, c, r);
        } else if constexpr (std::is_same_v<T, ir::ArrayType>) {
          std::string suffix = t.Size.Constant ? fmt::format("[{}]", *t.Size.Constant) : "[]";
          // This array's own size must precede those of its element type: an array of 2 arrays of
          // 3 floats is "float[2][3]", and the reverse order would be a different type.
          return BaseTypeName(t.Base) + suffix + ArraySuffix(t.Base);
        } else if constexpr (std::is_same_v<T, ir::StructType>) {
          for (size_t i = 0; i < module_.Types.size(); ++i) {
            // Without a handle the struct is looked up by comparing contents, so the first equal
            // type in the module gives the name.
            if (module_.Types[i].Inner == inner) return typeNames_[i];
          }
          Fail(base::NewError("struct type not in the module"));
          return "int";
        } else if constexpr (std::is_same_v<T, ir::PointerType>) {
          // GLSL has no pointers, so a pointer is spelled as the type it points to.
          return TypeName(t.Base);
        } else if constexpr (std::is_same_v<T, ir::ImageType>) {
          return ImageName(t, false);
        } else if constexpr (std::is_same_v<T, ir::AtomicType>) {
          return ScalarName(t.Scalar);
        } else if constexpr (std::is_same_v<T, ir::SamplerType>) {
          Fail(base::NewError("a sampler is usable only together with the texture it samples"));
          return "int";
        } else if constexpr (std::is_same_v<T, ir::BindingArrayType>) {
          Fail(base::NewError("binding arrays are not supported"));
          return "int";
        } else {
          Fail(base::NewError("type without a kind"));
          return "int";
        }
      },
      inner);
}

std::string Writer::ImageName(const ir::ImageType& image, bool comparison) {
  std::string dim;
  switch (image.Dim) {
    case ir::ImageDimension::Dim1D:
      dim = image.Arrayed ? "1DArray" : "1D";
      break;
    case ir::ImageDimension::Dim2D:
      dim = image.Multisampled ? (image.Arrayed ? "2DMSArray" : "2DMS") : (image.Arrayed ? "2DArray" : "2D");
      break;
    case ir::ImageDimension::Dim3D:
      dim = "3D";
      break;
    case ir::ImageDimension::DimCube:
      dim = image.Arrayed ? "CubeArray" : "Cube";
      if (image.Arrayed) Require(400, "GL_ARB_texture_cube_map_array", "texture_cube_array");
      break;
    default:
      Fail(base::Errorf("image dimension {} has no GLSL type", static_cast<int>(image.Dim)));
      dim = "2D";
  }
  auto kindPrefix = [](ir::ScalarKind k) { return k == ir::ScalarKind::Sint ? "i" : k == ir::ScalarKind::Uint ? "u" : ""; };
  switch (image.Class) {
    case ir::ImageClass::Storage: {
      // No extension is offered, so any target for which VersionAtLeast(420) is false records an
      // error, though a name is still returned.
      Require(420, nullptr, "storage textures");
      return fmt::format("{}image{}", kindPrefix(StorageFormatInfo(image.StorageFormat).kind), dim);
    }
    case ir::ImageClass::Depth:
      // The Shadow form is used only when the caller asks for a comparison; InnerName does not.
      // GLSL has no shadow sampler for multisampled textures, so those keep the plain name.
      return fmt::format("sampler{}{}", dim, comparison && !image.Multisampled ? "Shadow" : "");
    case ir::ImageClass::Sampled:
      return fmt::format("{}sampler{}", kindPrefix(image.SampledKind), dim);
  }
  Fail(base::Errorf("image class {} has no GLSL type", static_cast<int>(image.Class)));
  return "sampler2D";
}

bool Writer::ContainsRuntimeArray(ir::TypeHandle h, int depth) {
  const ir::TypeInner* inner = Inner(h);
  if (!inner || depth > kMaxDepth) return false;
  // The answer is stored per type, so a struct that is shared by many others is searched once
  // instead of again along every path that leads to it.
  if (auto it = runtimeArrays_.find(h.Index()); it != runtimeArrays_.end()) return it->second;
  bool found = false;
  if (const auto* arr = std::get_if<ir::ArrayType>(inner)) {
    found = !arr->Size.Constant || ContainsRuntimeArray(arr->Base, depth + 1);
  } else if (const auto* st = std::get_if<ir::StructType>(inner)) {
    for (const auto& m : st->Members) found = found || ContainsRuntimeArray(m.Type, depth + 1);
  }
  runtimeArrays_[h.Index()] = found;
  return found;
}

std::string Writer::ScalarZero(ir::ScalarType s) {
  switch (s.Kind) {
    case ir::ScalarKind::Sint:
      return "0";
    case ir::ScalarKind::Uint:
      return "0u";
    case ir::ScalarKind::Float:
      return s.Width == 8 ? "0.0lf" : "0.0";
    case ir::ScalarKind::Bool:
      return "false";
  }
  return "0";
}

// An empty result has two meanings: an error recorded through Fail, or a value that is valid but
// cannot be written as one short expression. ZeroFill relies on the second and falls back to
// separate assignments.
std::optional<std::string> Writer::ZeroText(ir::TypeHandle h, int depth) {
  constexpr size_t kMaxZeroText = 2048;
  const ir::TypeInner* inner = Inner(h);
  if (!inner || depth > kMaxDepth) {
    Fail(base::Errorf("type handle {} out of range", h));
    return std::nullopt;
  }
  if (const auto* s = std::get_if<ir::ScalarType>(inner)) return ScalarZero(*s);
  if (const auto* a = std::get_if<ir::AtomicType>(inner)) return ScalarZero(a->Scalar);
  // A vector constructor with one scalar copies it into all components.
  if (const auto* v = std::get_if<ir::VectorType>(inner)) return TypeName(h) + "(" + ScalarZero(v->Scalar) + ")";
  // One scalar in a matrix constructor fills only the diagonal and sets the rest to zero, which
  // for zero gives the zero matrix.
  if (const auto* m = std::get_if<ir::MatrixType>(inner)) return TypeName(h) + "(" + ScalarZero(m->Scalar) + ")";
  std::vector<std::string> parts;
  if (const auto* arr = std::get_if<ir::ArrayType>(inner)) {
    if (!arr->Size.Constant || *arr->Size.Constant > 64) return std::nullopt;
    auto element = ZeroText(arr->Base, depth + 1);
    if (!element) return std::nullopt;
    // All elements share one text, so it is built once and repeated: 3 elements of vec2 give
    // "vec2[3](vec2(0.0), vec2(0.0), vec2(0.0))".
    parts.assign(*arr->Size.Constant, *element);
  } else if (const auto* st = std::get_if<ir::StructType>(inner)) {
    for (const auto& m : st->Members) {
      auto member = ZeroText(m.Type, depth + 1);
      if (!member) return std::nullopt;
      parts.push_back(std::move(*member));
    }
  } else {
    Fail(base::Errorf("no zero value for type {}", TypeName(h)));
    return std::nullopt;
  }
  std::string text = TypeName(h) + "(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
  // The limit of 64 elements alone does not stop nested growth. An array of 64 floats takes 329
  // characters, but 64 such arrays would take over 21000, so the outer level is refused here.
  if (text.size() > kMaxZeroText) return std::nullopt;
  return text;
}

void Writer::ZeroFill(const std::string& lvalue, ir::TypeHandle h, int depth) {
  // The start is noted only at the outermost call, so the size limit below covers the text of the
  // whole recursion and not that of one member.
  if (depth == 0) zeroFillStart_ = out_->size();
  if (error_) return;
  if (depth > 64 || out_->size() - zeroFillStart_ > kMaxExpressionText) {
    Fail(base::NewError("zeroing a variable of a type nested too deeply or too large"));
    return;
  }
  // The short form is tried at every level, so only the parts that are too large are split up. An
  // array of 100 vec4 becomes a loop whose body is a single assignment of "vec4(0.0)".
  if (auto zero = ZeroText(h)) {
    WriteLine(fmt::format("{} = {};", lvalue, *zero));
    return;
  }
  const ir::TypeInner* inner = Inner(h);
  if (!inner) return;
  if (const auto* arr = std::get_if<ir::ArrayType>(inner)) {
    // The length of a runtime-sized array is not known here, so it is left as it is.
    if (!arr->Size.Constant) return;
    // The depth in the counter's name keeps an inner loop from hiding the outer counter, which its
    // lvalue still uses, as in "x[_qelm_i0][_qelm_i1]". Source names cannot clash with it, as
    // Namer::Call moves them off this prefix.
    const std::string i = fmt::format("_qelm_i{}", depth);
    WriteLine(fmt::format("for (uint {0} = 0u; {0} < {1}u; {0}++) {{", i, *arr->Size.Constant));
    PushIndent();
    ZeroFill(fmt::format("{}[{}]", lvalue, i), arr->Base, depth + 1);
    PopIndent();
    WriteLine("}");
  } else if (const auto* st = std::get_if<ir::StructType>(inner)) {
    for (size_t m = 0; m < st->Members.size(); ++m) {
      // The member must be spelled from memberNames_, because the source name may have been
      // escaped or shortened when the struct was named.
      ZeroFill(lvalue + "." + memberNames_[h.Index()][m], st->Members[m].Type, depth + 1);
    }
  }
}

}  // namespace detail
}  // namespace qelm::glsl
