// Texture built-ins. The form of each call (array index, sample index, level or depth
// reference) follows the lowered type of its texture argument, so textures passed as
// function parameters work as globals do, and every call is checked for its exact
// argument count before any argument is read.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qelm/ir/resolve.h"
#include "qelm/wgsl/lowerer.h"

namespace qelm::wgsl {
namespace {

// The shortest argument lists, checked before any argument is read; the exact count
// depends on the texture's form and is checked once the texture is lowered.
base::Status checkMinimumArguments(std::string_view name, size_t n) {
  if (name == "textureSampleBias" && n < 4) return base::NewError("textureSampleBias requires 4 arguments");
  if (name == "textureSampleGrad" && n < 5) return base::NewError("textureSampleGrad requires 5 arguments");
  if (name == "textureSampleLevel" && n < 4) return base::NewError("textureSampleLevel requires 4 arguments");
  if ((name == "textureSampleCompare" || name == "textureSampleCompareLevel") && n < 4) {
    return base::NewError("textureSampleCompare requires at least 4 arguments");
  }
  if (name == "textureSampleBaseClampToEdge" && n < 3) {
    return base::Errorf("textureSampleBaseClampToEdge requires at least 3 arguments, got {}", n);
  }
  if (name == "textureGather" && n < 3) return base::Errorf("textureGather requires at least 3 arguments, got {}", n);
  if (name == "textureGatherCompare" && n < 4) {
    return base::Errorf("textureGatherCompare requires at least 4 arguments, got {}", n);
  }
  if (name == "textureStore" && n < 3) return base::NewError("textureStore requires 3 arguments");
  return base::Ok();
}

}  // namespace

base::Result<ir::ExpressionHandle> Lowerer::lowerTexelOffset(std::string_view name, const Expr& expr, uint32_t size,
                                                             ir::Block& target) {
  const ir::TypeInner want = ir::VectorType{static_cast<ir::VectorSize>(size), kI32};
  const uint32_t before = currentExprIdx;
  auto h = lowerExpression(expr, target, kI32);
  if (!h) return h;
  auto in = exprInner(*h);
  if (!in) return base::Errorf("the offset of {} must be {}", name, innerName(want));
  if (*in != want) return base::Errorf("the offset of {} must be {}, got {}", name, innerName(want), innerName(*in));
  const base::Error notConstant = base::Errorf("the offset of {} must be a constant expression", name);
  if (namesRuntimeValue(expr, 0)) return notConstant;
  auto values = foldIntegerConstant(*h);
  if (!values) return base::Errorf("the offset of {}: {}", name, values.error());
  if (!*values || (*values)->size() != size) return notConstant;
  for (int64_t v : **values) {
    if (v < -8 || v > 7) return base::Errorf("the offset of {} has a component of {}, outside [-8, 7]", name, v);
  }
  // Back ends take the offset as a vector of literals, written where it is used (a SPIR-V
  // constant, a GLSL constant expression): one made for this call is kept, anything else
  // (a named constant, arithmetic) is rebuilt from its value.
  const auto* compose = std::get_if<ir::ExprCompose>(&currentFunc.Expressions[h->Index()].Kind);
  if (h->Index() >= before && compose &&
      std::all_of(compose->Components.begin(), compose->Components.end(), [&](ir::ExpressionHandle c) {
        return std::holds_alternative<ir::Literal>(currentFunc.Expressions[c.Index()].Kind);
      })) {
    return h;
  }
  std::vector<ir::ExpressionHandle> components;
  for (int64_t v : **values) components.push_back(addExpression(ir::Literal{ir::LiteralI32{static_cast<int32_t>(v)}}));
  return addExpression(ir::ExprCompose{registerType("", want), std::move(components)});
}

base::Result<ir::ExpressionHandle> Lowerer::lowerTextureCall(const CallExpr& e, ir::Block& target) {
  const std::string& name = e.Func->Name;
  const auto& args = e.Args;
  const bool statement = allowVoidCall;
  if (args.empty()) return base::Errorf("{} requires at least 1 argument", name);
  for (const auto& a : args) {
    if (!a) return base::NewError("missing argument");
  }
  if (auto st = checkMinimumArguments(name, args.size()); !st) return st.error();
  // textureGather takes the component first unless the texture is a depth texture; a
  // first argument that is no constant must be that depth texture.
  size_t t = 0;
  std::optional<ir::SwizzleComponent> component;
  std::optional<base::Result<ir::ExpressionHandle>> first;
  if (name == "textureGather") {
    auto c = evalConstantIntExpr(*args[0]);
    if (c) {
      if (c->second < 0 || c->second > 3) return base::Errorf("component index {} out of range [0, 3]", c->second);
      component = static_cast<ir::SwizzleComponent>(c->second);
      t = 1;
    } else {
      first = lowerExpression(*args[0], target);
      if (!*first) return *first;
      auto in = exprInner(**first);
      const auto* i = in ? std::get_if<ir::ImageType>(&*in) : nullptr;
      if (!i || i->Class != ir::ImageClass::Depth) {
        if (args.size() < 4) {
          return base::Errorf("textureGather requires at least 4 arguments for non-depth textures, got {}", args.size());
        }
        return base::Errorf("textureGather component: {}",
                            base::Errorf("component must be a constant expression: {}", c.error()));
      }
    }
  }
  auto image = first ? *first : lowerExpression(*args[t], target);
  if (!image) return image;
  auto inner = exprInner(*image);
  const auto* img = inner ? std::get_if<ir::ImageType>(&*inner) : nullptr;
  if (!img) return base::Errorf("{} needs a texture, got an argument of another type", name);
  // Only float textures can be filtered; gathers and loads read any texel type.
  if (name.starts_with("textureSample") && img->Class == ir::ImageClass::Sampled &&
      img->SampledKind != ir::ScalarKind::Float) {
    return base::Errorf("{} needs a texture of f32 texels", name);
  }
  if ((name.starts_with("textureSample") || name.starts_with("textureGather")) &&
      (img->Class == ir::ImageClass::Storage || img->Multisampled)) {
    return base::Errorf("{} cannot sample a storage or multisampled texture", name);
  }
  const bool depth = img->Class == ir::ImageClass::Depth;
  if (component && depth) return base::NewError("textureGather takes no component for a depth texture");
  const bool arrayed = img->Arrayed;
  const size_t extra = arrayed ? 1 : 0;

  auto want = [&](size_t n, size_t maxN) -> base::Status {
    if (args.size() < n || args.size() > maxN) {
      if (n == maxN) return base::Errorf("{} takes {} argument(s) for this texture, got {}", name, n, args.size());
      return base::Errorf("{} takes {} to {} arguments for this texture, got {}", name, n, maxN, args.size());
    }
    return base::Ok();
  };
  auto arg = [&](size_t i, ScalarHint hint = {}) { return lowerExpression(*args[i], target, hint); };
  const auto mismatch = [&](std::string_view what, std::string_view want, const std::optional<ir::TypeInner>& got) {
    return base::Errorf("the {} of {} must be {}, got {}", what, name, want, got ? innerName(*got) : "a value of no known type");
  };
  // A value of one type; abstract literals take its scalar.
  auto typedArg = [&](size_t i, std::string_view what, const ir::TypeInner& type) -> base::Result<ir::ExpressionHandle> {
    auto h = arg(i, scalarOf(*module, type));
    if (!h) return h;
    auto in = exprInner(*h);
    if (in && *in != type) return mismatch(what, innerName(type), in);
    return h;
  };
  // The sampler: a comparison sampler for the functions that compare, a filtering one
  // for the others.
  auto samplerArg = [&](size_t i) -> base::Result<ir::ExpressionHandle> {
    const bool comparison = name.find("Compare") != std::string_view::npos;
    auto h = arg(i);
    if (!h) return h;
    auto in = exprInner(*h);
    const auto* sampler = in ? std::get_if<ir::SamplerType>(&*in) : nullptr;
    if (!sampler || sampler->Comparison != comparison) {
      return mismatch("sampler", comparison ? "sampler_comparison" : "sampler", in);
    }
    return h;
  };
  const uint32_t dims = ir::CoordinateSize(*img);
  // A coordinate's type, or a gradient's, with components of the scalar.
  const auto coordinateType = [&](ir::ScalarType scalar) -> ir::TypeInner {
    if (dims == 1) return scalar;
    return ir::VectorType{static_cast<ir::VectorSize>(dims), scalar};
  };
  // An array index, layer, level or sample index: an i32 or u32 scalar.
  auto integerArg = [&](size_t i, std::string_view what) -> base::Result<ir::ExpressionHandle> {
    auto h = arg(i, kI32);
    if (!h) return h;
    auto in = exprInner(*h);
    const auto* sc = in ? std::get_if<ir::ScalarType>(&*in) : nullptr;
    if (in && (!sc || (sc->Kind != ir::ScalarKind::Sint && sc->Kind != ir::ScalarKind::Uint))) {
      return base::Errorf("the {} of {} must be i32 or u32, got {}", what, name, innerName(*in));
    }
    return h;
  };

  const bool sample = name.starts_with("textureSample");
  if (sample || name.starts_with("textureGather")) {
    ir::ExprImageSample s;
    s.Image = *image;
    ir::SampleLevel level = ir::SampleLevelAuto{};
    size_t trailing = 0;  // arguments after the coordinate and array index
    // An optional constant texel offset ends the list for 2D textures (arrayed or not,
    // depth or not) and, outside gathers, for 3D ones; cube and 1D textures take none.
    size_t offsets = img->Dim == ir::ImageDimension::Dim2D ||
                             (img->Dim == ir::ImageDimension::Dim3D && !name.starts_with("textureGather"))
                         ? 1
                         : 0;
    // The texture shapes each function has a form for; the others are refused here, by
    // name, rather than left to a result type or a back end that happens to object.
    if (name == "textureSampleBias" || name == "textureSampleGrad") {
      if (depth) return base::Errorf("{} cannot sample a depth texture", name);
      if (img->Dim == ir::ImageDimension::Dim1D) {
        return base::Errorf("{} needs a 2d, 3d or cube texture, got {}", name, innerName(*inner));
      }
    }
    if (name == "textureGather" && img->Dim != ir::ImageDimension::Dim2D && img->Dim != ir::ImageDimension::DimCube) {
      return base::Errorf("textureGather needs a 2d or cube texture, got {}", innerName(*inner));
    }
    if (name == "textureSampleBias" || name == "textureSampleLevel" || name == "textureSampleCompare" ||
        name == "textureSampleCompareLevel" || name == "textureGatherCompare") {
      trailing = 1;
    } else if (name == "textureSampleGrad") {
      trailing = 2;
    } else if (name == "textureSampleBaseClampToEdge") {
      if (arrayed || depth || img->Dim != ir::ImageDimension::Dim2D) {
        return base::Errorf("{} needs a texture_2d<f32>, got {}", name, innerName(*inner));
      }
      offsets = 0;
    } else if (name != "textureSample" && name != "textureGather") {
      return base::Errorf("unknown texture function: {}", name);
    }
    const size_t base = t + 3 + extra + trailing;
    if (auto st = want(base, base + offsets); !st) return st.error();
    auto sampler = samplerArg(t + 1);
    if (!sampler) return sampler;
    s.Sampler = *sampler;
    auto coord = arg(t + 2, kF32);
    if (!coord) return coord;
    s.Coordinate = *coord;
    if (arrayed) {
      auto ai = integerArg(t + 3, "array index");
      if (!ai) return ai;
      s.ArrayIndex = *ai;
    }
    const size_t k = t + 3 + extra;
    if (name == "textureSampleBias") {
      auto b = typedArg(k, "bias", kF32);
      if (!b) return b;
      level = ir::SampleLevelBias{*b};
    } else if (name == "textureSampleLevel") {
      // A depth texture's level is a whole number.
      auto l = depth ? integerArg(k, "level") : typedArg(k, "level", kF32);
      if (!l) return l;
      level = ir::SampleLevelExact{*l};
    } else if (name == "textureSampleGrad") {
      auto x = typedArg(k, "ddx", coordinateType(kF32));
      if (!x) return x;
      auto y = typedArg(k + 1, "ddy", coordinateType(kF32));
      if (!y) return y;
      level = ir::SampleLevelGradient{*x, *y};
    } else if (name == "textureSampleCompare" || name == "textureSampleCompareLevel" || name == "textureGatherCompare") {
      if (!depth) return base::Errorf("{} needs a depth texture", name);
      auto d = typedArg(k, "depth reference", kF32);
      if (!d) return d;
      s.DepthRef = *d;
      if (name != "textureSampleCompare") level = ir::SampleLevelZero{};
    } else if (name == "textureSampleBaseClampToEdge") {
      level = ir::SampleLevelZero{};
      s.ClampToEdge = true;
    }
    if (name == "textureGather" || name == "textureGatherCompare") {
      s.Gather = component.value_or(ir::SwizzleComponent::X);
      level = ir::SampleLevelZero{};
    }
    if (args.size() > base) {
      auto o = lowerTexelOffset(name, *args[base], img->Dim == ir::ImageDimension::Dim3D ? 3 : 2, target);
      if (!o) return o;
      s.Offset = *o;
    }
    s.Level = level;
    return addExpression(s);
  }

  // The texel coordinate and, for an arrayed texture, the layer that follows it.
  using Texel = std::pair<ir::ExpressionHandle, std::optional<ir::ExpressionHandle>>;
  auto texel = [&]() -> base::Result<Texel> {
    auto coord = arg(1, kI32);
    if (!coord) return coord.error();
    auto in = exprInner(*coord);
    const std::optional<ir::ScalarType> scalar = in ? scalarOf(*module, *in) : std::nullopt;
    const bool integer = scalar && (scalar->Kind == ir::ScalarKind::Sint || scalar->Kind == ir::ScalarKind::Uint);
    if (in && (!integer || *in != coordinateType(*scalar))) {
      return mismatch("coordinate", dims == 1 ? "i32 or u32" : fmt::format("vec{}<i32 or u32>", dims), in);
    }
    if (!arrayed) return Texel{*coord, std::nullopt};
    auto layer = integerArg(2, "array index");
    if (!layer) return layer.error();
    return Texel{*coord, *layer};
  };
  if (name == "textureLoad") {
    const bool storage = img->Class == ir::ImageClass::Storage;
    if (img->Dim == ir::ImageDimension::DimCube) return base::Errorf("{} cannot read a cube texture", name);
    if (storage && img->StorageAccess == ir::StorageAccess::Write) {
      return base::Errorf("{} cannot read a write-only storage texture", name);
    }
    const size_t n = 2 + extra + (storage ? 0 : 1);
    if (auto st = want(n, n); !st) return st.error();
    ir::ExprImageLoad load;
    load.Image = *image;
    auto at = texel();
    if (!at) return at.error();
    std::tie(load.Coordinate, load.ArrayIndex) = *at;
    if (!storage) {
      auto l = integerArg(2 + extra, img->Multisampled ? "sample index" : "level");
      if (!l) return l;
      (img->Multisampled ? load.Sample : load.Level) = *l;
    }
    return addExpression(load);
  }
  if (name == "textureStore") {
    if (img->Class != ir::ImageClass::Storage) return base::Errorf("{} needs a storage texture", name);
    if (img->StorageAccess == ir::StorageAccess::Read) {
      return base::Errorf("{} cannot write a read-only storage texture", name);
    }
    const size_t n = 3 + extra;
    if (auto st = want(n, n); !st) return st.error();
    if (!statement) return base::Errorf("{} does not return a value", name);
    ir::StmtImageStore store;
    store.Image = *image;
    auto at = texel();
    if (!at) return at.error();
    std::tie(store.Coordinate, store.ArrayIndex) = *at;
    const ir::ScalarType texel = ir::TexelScalar(*img);
    auto v = arg(2 + extra, texel);
    if (!v) return v;
    // The value is a whole texel: a vec4 of the format's component type.
    auto vt = exprInner(*v);
    if (vt && *vt != ir::TypeInner(ir::VectorType{ir::VectorSize::Vec4, texel})) {
      return base::Errorf("the value stored by {} must be {}, got {}", name,
                          innerName(ir::VectorType{ir::VectorSize::Vec4, texel}), innerName(*vt));
    }
    store.Value = *v;
    target.push_back({store});
    return ir::ExpressionHandle(0);
  }
  ir::ImageQuery query;
  size_t maxArgs = 1;
  if (name == "textureDimensions") {
    query = ir::ImageQuerySize{};
    maxArgs = img->Multisampled || img->Class == ir::ImageClass::Storage ? 1 : 2;
  } else if (name == "textureNumLevels") {
    if (img->Multisampled || img->Class == ir::ImageClass::Storage) {
      return base::Errorf("{} needs a sampled or depth texture that is not multisampled", name);
    }
    query = ir::ImageQueryNumLevels{};
  } else if (name == "textureNumLayers") {
    if (!arrayed) return base::Errorf("{} needs an arrayed texture", name);
    query = ir::ImageQueryNumLayers{};
  } else if (name == "textureNumSamples") {
    if (!img->Multisampled) return base::Errorf("{} needs a multisampled texture", name);
    query = ir::ImageQueryNumSamples{};
  } else {
    return base::Errorf("unknown texture function: {}", name);
  }
  if (auto st = want(1, maxArgs); !st) return st.error();
  if (args.size() > 1) {
    auto l = integerArg(1, "level");
    if (!l) return l;
    std::get<ir::ImageQuerySize>(query).Level = *l;
  }
  return addExpression(ir::ExprImageQuery{*image, query});
}

}  // namespace qelm::wgsl
