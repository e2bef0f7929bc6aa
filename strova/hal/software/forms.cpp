// Forms are recognised by comparing compiled entry points with the backend's own compiled
// copies of them: expression by expression and statement by statement, types, constants
// and resource bindings by value, names ignored. Anything else differs, so a pipeline is
// accepted only when its shaders compute exactly what the form's drawing code computes.
#include "strova/hal/software/forms.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/panic.h"
#include "qelm/compiler.h"

namespace strova::hal::software {
namespace {

namespace ir = qelm::ir;

// Both stages are compared type by type, so the uniform struct counts too: with its single vec4
// member the span is 16 bytes, and a struct that adds a second member has another member count and
// does not match, even if the shader never reads that member.
constexpr std::string_view kUniformColourWGSL = R"(
struct C { c: vec4<f32> };
@group(0) @binding(0) var<uniform> u: C;
@vertex fn vs(@location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return u.c; }
)";

// The colour passes between the stages at location 0 of VO. Member bindings are part of the
// comparison in Same::Type, so a pipeline that carries the colour at location 1 is a different
// program here, while renaming VO or its members changes nothing.
constexpr std::string_view kVertexColourWGSL = R"(
struct VO { @builtin(position) pos: vec4<f32>, @location(0) colour: vec4<f32> };
@vertex fn vs(@location(0) p: vec2<f32>, @location(1) c: vec4<f32>) -> VO { return VO(vec4<f32>(p, 0.0, 1.0), c); }
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return in.colour; }
)";

// Vertex indices 0, 1 and 2 give (x, y) = (0, 0), (2, 0) and (0, 2), hence clip positions (-1, 1),
// (3, 1) and (-1, -3). That one triangle covers the whole clip square, and uv runs from 0 to 1
// across the visible part. For index 1: (1 << 1) & 2 is 2 and 1 & 2 is 0.
constexpr std::string_view kStretchWGSL = R"(
@group(0) @binding(0) var s: sampler;
@group(0) @binding(1) var t: texture_2d<f32>;
struct VO { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs(@builtin(vertex_index) i: u32) -> VO {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  var o: VO;
  o.pos = vec4<f32>(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
  o.uv = vec2<f32>(x, y);
  return o;
}
@fragment fn fs(in: VO) -> @location(0) vec4<f32> { return textureSample(t, s, in.uv); }
)";

// The framework's textured quad, as the framework writes it.
constexpr std::string_view kTexturedQuadWGSL = R"(
struct Uniforms {
  rect: vec4<f32>,
  screen: vec2<f32>,
  opacity: f32,
  premultiplied: f32,
}
struct VertexOutput {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2<f32>,
}
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(1) @binding(0) var tex_sampler: sampler;
@group(1) @binding(1) var tex: texture_2d<f32>;
@vertex
fn vs(@builtin(vertex_index) index: u32) -> VertexOutput {
  var corners = array<vec2<f32>, 6>(
    vec2<f32>(0.0, 0.0), vec2<f32>(0.0, 1.0), vec2<f32>(1.0, 1.0),
    vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 1.0), vec2<f32>(1.0, 0.0));
  let corner = corners[index];
  let pixel = u.rect.xy + corner * u.rect.zw;
  var out: VertexOutput;
  out.position = vec4<f32>(pixel.x / u.screen.x * 2.0 - 1.0, 1.0 - pixel.y / u.screen.y * 2.0, 0.0, 1.0);
  out.uv = corner;
  return out;
}
@fragment
fn fs(in: VertexOutput) -> @location(0) vec4<f32> {
  let c = textureSample(tex, tex_sampler, in.uv);
  if (u.premultiplied > 0.5) {
    return c * u.opacity;
  }
  let a = c.a * u.opacity;
  return vec4<f32>(c.rgb * a, a);
}
)";

// The name serves only error and panic messages; the source is what decides a match.
struct Canonical {
  Form form;
  std::string_view name;
  std::string_view wgsl;
};
// The position in this table is shared: CanonicalModules stores the compiled form i at index i,
// and PipelineForm reads both by the same i. Each source must compile and must name its entry
// points "vs" and "fs", because PipelineForm looks them up by those names and dereferences the
// results.
constexpr std::array<Canonical, 4> kForms = {{
    {Form::UniformColour, "uniform colour", kUniformColourWGSL},
    {Form::VertexColour, "vertex colour", kVertexColourWGSL},
    {Form::Stretch, "texture stretch", kStretchWGSL},
    {Form::TexturedQuad, "textured quad", kTexturedQuadWGSL},
}};

// Pipeline shaders and the backend's own sources both go through this one path. That is what makes
// their expression lists line up index by index when the programs are the same.
base::Result<ir::Module> Lower(std::string_view wgsl) {
  auto tree = qelm::Parse(wgsl);
  if (!tree) return std::unexpected(tree.error());
  return qelm::LowerWithSource(*tree, wgsl);
}

// The backend's own modules, compiled once.
const std::array<ir::Module, kForms.size()>& CanonicalModules() {
  // A function-local static is initialised on the first call, and the language makes concurrent
  // first callers wait for it. Later calls return the same array, so references into it stay
  // valid.
  static const auto modules = [] {
    std::array<ir::Module, kForms.size()> m;
    for (size_t i = 0; i < kForms.size(); ++i) {
      auto lowered = Lower(kForms[i].wgsl);
      // The sources are constants of this file, so a failure here cannot be caused by a caller's
      // input and there is no error to hand back.
      if (!lowered) base::Panic(fmt::format("software: form {} does not compile: {}", kForms[i].name, lowered.error()));
      m[i] = std::move(*lowered);
    }
    return m;
  }();
  return modules;
}

// Name and stage must both agree, so a fragment entry point called "vs" is not returned for the
// vertex stage. Returns null when nothing fits or when the function handle is out of range. The
// pointer refers into m and lives no longer than it.
const ir::Function* EntryFunction(const ir::Module& m, std::string_view name, ir::ShaderStage stage) {
  for (const auto& e : m.EntryPoints) {
    if (e.Name == name && e.Stage == stage && e.Function.Index() < m.Functions.size()) {
      return &m.Functions[e.Function.Index()];
    }
  }
  return nullptr;
}

// Whether two functions of two modules compute the same thing, names aside.
class Same {
 public:
  // Argument order matters: throughout the class, x handles are looked up in a and y handles in b.
  // Only references are kept, so both modules must outlive the object.
  Same(const ir::Module& a, const ir::Module& b) : a_(a), b_(b) {}

  // Expressions are compared pairwise by index. Once all pairs agree, handle 7 means the same
  // value on both sides, so operands can be compared as plain numbers. Types, constants and
  // globals live in module-wide lists whose order may differ, so those handles are resolved in
  // their own modules instead.
  bool Function(const ir::Function& x, const ir::Function& y) {
    // Equal counts come first, because the loops below index y with x's bounds and the result is
    // dereferenced on both sides once x has one.
    if (x.Arguments.size() != y.Arguments.size() || x.LocalVars.size() != y.LocalVars.size() ||
        x.Expressions.size() != y.Expressions.size() || x.Result.has_value() != y.Result.has_value()) {
      return false;
    }
    for (size_t i = 0; i < x.Arguments.size(); ++i) {
      if (!Type(x.Arguments[i].Type, y.Arguments[i].Type) || x.Arguments[i].Binding != y.Arguments[i].Binding) {
        return false;
      }
    }
    if (x.Result && (!Type(x.Result->Type, y.Result->Type) || x.Result->Binding != y.Result->Binding)) return false;
    for (size_t i = 0; i < x.LocalVars.size(); ++i) {
      if (!Type(x.LocalVars[i].Type, y.LocalVars[i].Type) || x.LocalVars[i].Init != y.LocalVars[i].Init) return false;
    }
    for (size_t i = 0; i < x.Expressions.size(); ++i) {
      if (!Expression(x.Expressions[i].Kind, y.Expressions[i].Kind)) return false;
    }
    return Block(x.Body, y.Body, 0);
  }

 private:
  // Bounds the recursion of Type, Constant and Block, each counting from its own zero. Going past
  // the limit yields "different", so a module nested too deeply is rejected rather than matched.
  static constexpr int kMaxDepth = 64;

  bool Type(ir::TypeHandle x, ir::TypeHandle y, int depth = 0) {
    // An out-of-range handle counts as different, which keeps the lookups below within bounds.
    if (depth > kMaxDepth || x.Index() >= a_.Types.size() || y.Index() >= b_.Types.size()) return false;
    const ir::TypeInner& p = a_.Types[x.Index()].Inner;
    const ir::TypeInner& q = b_.Types[y.Index()].Inner;
    // With the alternatives known to be equal, the std::get<T>(q) in the visitor cannot throw.
    if (p.index() != q.index()) return false;
    return std::visit(
        [&](const auto& s) -> bool {
          using T = std::decay_t<decltype(s)>;
          const T& t = std::get<T>(q);
          if constexpr (std::is_same_v<T, std::monostate>) {
            return true;
          } else if constexpr (std::is_same_v<T, ir::ArrayType>) {
            return s.Size == t.Size && s.Stride == t.Stride && Type(s.Base, t.Base, depth + 1);
          } else if constexpr (std::is_same_v<T, ir::StructType>) {
            // Layout is compared along with the member types. The textured quad's Uniforms has
            // offsets 0, 16, 24 and 28 and a span of 32, so swapping rect and screen, or appending
            // a field, makes a different type.
            if (s.Span != t.Span || s.Members.size() != t.Members.size()) return false;
            for (size_t i = 0; i < s.Members.size(); ++i) {
              const auto &m = s.Members[i], &n = t.Members[i];
              if (m.Offset != n.Offset || m.Binding != n.Binding || !Type(m.Type, n.Type, depth + 1)) return false;
            }
            return true;
          } else if constexpr (std::is_same_v<T, ir::PointerType>) {
            return s.Space == t.Space && Type(s.Base, t.Base, depth + 1);
          } else if constexpr (std::is_same_v<T, ir::BindingArrayType>) {
            return s.Size == t.Size && Type(s.Base, t.Base, depth + 1);
          } else {
            // This relies on the type's own ==. A kind that refers to another type by handle needs
            // a branch above, since equal handle numbers in two modules may name different types.
            return s == t;
          }
        },
        p);
  }

  bool Constant(ir::ConstantHandle x, ir::ConstantHandle y, int depth = 0) {
    if (depth > kMaxDepth || x.Index() >= a_.Constants.size() || y.Index() >= b_.Constants.size()) return false;
    const ir::Constant &p = a_.Constants[x.Index()], &q = b_.Constants[y.Index()];
    // The type is checked as well as the value, so equal scalar values of different types do not
    // match.
    if (!Type(p.Type, q.Type) || p.Value.index() != q.Value.index()) return false;
    if (const auto* s = std::get_if<ir::ScalarValue>(&p.Value)) return *s == std::get<ir::ScalarValue>(q.Value);
    // Components are handles into each module's own constant list, so they are compared by
    // recursion and not by number.
    const auto &c = std::get<ir::CompositeValue>(p.Value).Components, &d = std::get<ir::CompositeValue>(q.Value).Components;
    if (c.size() != d.size()) return false;
    for (size_t i = 0; i < c.size(); ++i) {
      if (!Constant(c[i], d[i], depth + 1)) return false;
    }
    return true;
  }

  // Called only for globals that an expression of the function refers to, so declaration order and
  // unused globals do not affect a match. Group and binding do: swapping the sampler and the
  // texture of the stretch form makes it a different program.
  bool Global(ir::GlobalVariableHandle x, ir::GlobalVariableHandle y) {
    if (x.Index() >= a_.GlobalVariables.size() || y.Index() >= b_.GlobalVariables.size()) return false;
    const ir::GlobalVariable &p = a_.GlobalVariables[x.Index()], &q = b_.GlobalVariables[y.Index()];
    if (p.Space != q.Space || p.Binding != q.Binding || !Type(p.Type, q.Type)) return false;
    if (p.Init.has_value() != q.Init.has_value()) return false;
    // Both initialisers are present or both absent by now; two absent ones are equal.
    return !p.Init || Constant(*p.Init, *q.Init);
  }

  static bool Literal(const ir::LiteralValue& x, const ir::LiteralValue& y) {
    // The kind of literal is settled first, so the bytes of one kind are never compared with those
    // of another.
    if (x.index() != y.index()) return false;
    return std::visit(
        [&](const auto& l) -> bool {
          using T = std::decay_t<decltype(l)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return true;
          } else {
            // Bits, so that -0.0 and 0.0 differ and NaNs compare.
            return std::memcmp(&l.Value, &std::get<T>(y).Value, sizeof l.Value) == 0;
          }
        },
        x);
  }

  // Only levels without operands are compared; others never match a form.
  static bool Level(const ir::SampleLevel& x, const ir::SampleLevel& y) {
    return x.index() == y.index() &&
           (std::holds_alternative<ir::SampleLevelAuto>(x) || std::holds_alternative<ir::SampleLevelZero>(x));
  }

  // A true result covers one node only: operand handles are compared as numbers, without looking
  // at what they refer to. It amounts to equal computation only together with Function's loop over
  // the whole list.
  bool Expression(const ir::ExpressionKind& x, const ir::ExpressionKind& y) {
    if (x.index() != y.index()) return false;
    return std::visit(
        [&](const auto& e) -> bool {
          using T = std::decay_t<decltype(e)>;
          const T& f = std::get<T>(y);
          if constexpr (std::is_same_v<T, ir::Literal>) {
            return Literal(e.Value, f.Value);
          } else if constexpr (std::is_same_v<T, ir::ExprConstant>) {
            return Constant(e.Constant, f.Constant);
          } else if constexpr (std::is_same_v<T, ir::ExprZeroValue>) {
            return Type(e.Type, f.Type);
          } else if constexpr (std::is_same_v<T, ir::ExprCompose>) {
            return e.Components == f.Components && Type(e.Type, f.Type);
          } else if constexpr (std::is_same_v<T, ir::ExprAccess>) {
            return e.Base == f.Base && e.Index == f.Index;
          } else if constexpr (std::is_same_v<T, ir::ExprAccessIndex>) {
            return e.Base == f.Base && e.Index == f.Index;
          } else if constexpr (std::is_same_v<T, ir::ExprSplat>) {
            return e.Size == f.Size && e.Value == f.Value;
          } else if constexpr (std::is_same_v<T, ir::ExprSwizzle>) {
            // Only the first Size entries of the pattern take part. For u.rect.xy that is two
            // entries, and whatever the rest of the array holds is ignored.
            const auto n = static_cast<size_t>(e.Size);
            return e.Size == f.Size && e.Vector == f.Vector &&
                   std::equal(e.Pattern.begin(), e.Pattern.begin() + n, f.Pattern.begin());
          } else if constexpr (std::is_same_v<T, ir::ExprFunctionArgument>) {
            return e.Index == f.Index;
          } else if constexpr (std::is_same_v<T, ir::ExprGlobalVariable>) {
            // The global is resolved in each module, so it is matched by address space, binding
            // and type, not by its position in the module.
            return Global(e.Variable, f.Variable);
          } else if constexpr (std::is_same_v<T, ir::ExprLocalVariable>) {
            return e.Variable == f.Variable;
          } else if constexpr (std::is_same_v<T, ir::ExprLoad>) {
            return e.Pointer == f.Pointer;
          } else if constexpr (std::is_same_v<T, ir::ExprImageSample>) {
            return e.Image == f.Image && e.Sampler == f.Sampler && e.Gather == f.Gather &&
                   e.Coordinate == f.Coordinate && e.ArrayIndex == f.ArrayIndex && e.Offset == f.Offset &&
                   Level(e.Level, f.Level) && e.DepthRef == f.DepthRef && e.ClampToEdge == f.ClampToEdge;
          } else if constexpr (std::is_same_v<T, ir::ExprUnary>) {
            return e.Op == f.Op && e.Expr == f.Expr;
          } else if constexpr (std::is_same_v<T, ir::ExprBinary>) {
            return e.Op == f.Op && e.Left == f.Left && e.Right == f.Right;
          } else if constexpr (std::is_same_v<T, ir::ExprSelect>) {
            return e.Condition == f.Condition && e.Accept == f.Accept && e.Reject == f.Reject;
          } else if constexpr (std::is_same_v<T, ir::ExprMath>) {
            return e.Fun == f.Fun && e.Arg == f.Arg && e.Arg1 == f.Arg1 && e.Arg2 == f.Arg2 && e.Arg3 == f.Arg3;
          } else if constexpr (std::is_same_v<T, ir::ExprAs>) {
            return e.Expr == f.Expr && e.Kind == f.Kind && e.Convert == f.Convert;
          } else {
            // A new form that uses another kind of expression needs a branch above; without one it
            // would not match even its own source.
            return false;  // no form uses it
          }
        },
        x);
  }

  // Statements must agree in number, kind and order. Depth grows with each nested block, such as
  // the branches of the textured quad's if.
  bool Block(const ir::Block& x, const ir::Block& y, int depth) {
    if (depth > kMaxDepth || x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      const ir::StatementKind &s = x[i].Kind, &t = y[i].Kind;
      if (s.index() != t.index()) return false;
      const bool same = std::visit(
          [&](const auto& a) -> bool {
            using T = std::decay_t<decltype(a)>;
            const T& b = std::get<T>(t);
            if constexpr (std::is_same_v<T, ir::StmtEmit>) {
              // The range is a span of expression indices, which mean the same on both sides
              // because Function has already compared the expressions pairwise.
              return a.Range.Start == b.Range.Start && a.Range.End == b.Range.End;
            } else if constexpr (std::is_same_v<T, ir::StmtBlock>) {
              return Block(a.Block, b.Block, depth + 1);
            } else if constexpr (std::is_same_v<T, ir::StmtIf>) {
              return a.Condition == b.Condition && Block(a.Accept, b.Accept, depth + 1) &&
                     Block(a.Reject, b.Reject, depth + 1);
            } else if constexpr (std::is_same_v<T, ir::StmtReturn>) {
              return a.Value == b.Value;
            } else if constexpr (std::is_same_v<T, ir::StmtStore>) {
              return a.Pointer == b.Pointer && a.Value == b.Value;
            } else {
              return false;  // no form uses it
            }
          },
          s);
      if (!same) return false;
    }
    return true;
  }

  const ir::Module& a_;
  const ir::Module& b_;
};

// Gives "uniform colour, vertex colour, texture stretch, textured quad", in table order; the
// separator is left out while the string is still empty.
std::string FormNames() {
  std::string s;
  for (const auto& f : kForms) s += fmt::format("{}{}", s.empty() ? "" : ", ", f.name);
  return s;
}

}  // namespace

// The view points at a string constant, so it stays valid for the whole run. A value that is not
// in the table gives an empty view.
std::string_view FormWGSL(Form form) {
  for (const auto& f : kForms) {
    if (f.form == form) return f.wgsl;
  }
  return {};
}

base::Result<std::shared_ptr<ShaderModule>> CompileShader(const hal::ShaderModuleDescriptor& desc) {
  if (desc.Source.WGSL.empty()) {
    return std::unexpected(base::NewError("software: CreateShaderModule: only WGSL modules can be drawn"));
  }
  auto module = Lower(desc.Source.WGSL);
  if (!module) return base::Errorf("software: CreateShaderModule {}: {}", desc.Label, module.error());
  // The drawing here is in f32 only: a half-precision value would be computed wrongly.
  bool half = std::any_of(module->Types.begin(), module->Types.end(), [](const ir::Type& t) {
    const auto* s = std::get_if<ir::ScalarType>(&t.Inner);
    // Width is counted in bytes, so 2 is half precision and an f32 has 4.
    return s && s->Kind == ir::ScalarKind::Float && s->Width == 2;
  });
  for (const ir::Function& f : module->Functions) {
    for (const ir::Expression& e : f.Expressions) {
      // Conversions are checked apart from the type list because they name their target by kind
      // and width, not by a type handle.
      const auto* as = std::get_if<ir::ExprAs>(&e.Kind);
      half = half || (as && as->Kind == ir::ScalarKind::Float && as->Convert == 2);
    }
  }
  if (half) return base::Errorf("software: CreateShaderModule {}: f16 is not supported", desc.Label);
  // The module is moved only here, after the checks that read it.
  return std::make_shared<ShaderModule>(std::move(*module));
}

// Nothing is compared until both stages have a module and an entry point, and each failed step
// returns its own reason. The result is the first entry in kForms for which both stages match.
base::Result<Form> PipelineForm(const hal::RenderPipelineDescriptor& desc) {
  // The cast gives null both for an absent module and for a shader module of another class, so the
  // two cases share one error.
  auto vertex = std::dynamic_pointer_cast<ShaderModule>(desc.Vertex.Module);
  if (vertex == nullptr) return std::unexpected(base::NewError("the vertex stage has no WGSL module"));
  if (!desc.Fragment) return std::unexpected(base::NewError("a pipeline without a fragment stage draws nothing here"));
  auto fragment = std::dynamic_pointer_cast<ShaderModule>(desc.Fragment->Module);
  if (fragment == nullptr) return std::unexpected(base::NewError("the fragment stage has no WGSL module"));
  // The pipeline's entry points may have any name, and the two stages may come from different
  // modules.
  const ir::Function* vs = EntryFunction(vertex->Module(), desc.Vertex.EntryPoint, ir::ShaderStage::Vertex);
  const ir::Function* fs = EntryFunction(fragment->Module(), desc.Fragment->EntryPoint, ir::ShaderStage::Fragment);
  if (vs == nullptr || fs == nullptr) return std::unexpected(base::NewError("an entry point is missing"));
  const auto& canonical = CanonicalModules();
  for (size_t i = 0; i < kForms.size(); ++i) {
    const ir::Function* cvs = EntryFunction(canonical[i], "vs", ir::ShaderStage::Vertex);
    const ir::Function* cfs = EntryFunction(canonical[i], "fs", ir::ShaderStage::Fragment);
    // Both stages must match the same form: the vertex shader of one with the fragment shader of
    // another is refused. Each stage gets its own Same, because its handles belong to its own
    // module.
    if (Same(vertex->Module(), canonical[i]).Function(*vs, *cvs) &&
        Same(fragment->Module(), canonical[i]).Function(*fs, *cfs)) {
      return kForms[i].form;
    }
  }
  return base::Errorf("the shaders compute none of the forms this backend draws ({})", FormNames());
}

}  // namespace strova::hal::software
