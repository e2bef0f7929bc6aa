// Functions, the entry point as main, and the stage inputs and outputs that stand for
// the entry function's arguments and result.
#include <algorithm>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "qelm/glsl/writer.h"

namespace qelm::glsl::detail {

// Writes functions as GLSL text, and the entry point as main with its arguments and result turned
// into stage variables or built-ins. BeginFunction resets the per-function state first, since
// names, uses and types belong to one function, and CountUses runs after function_ is set. Locals
// are then declared, the body is written by Block, and initialisers that wait on call or atomic
// results are held in pendingInits_ until WritePendingInits can assign them. For the entry point,
// WriteStageInputs and WriteStageOutputs fill the ep fields before main opens. Errors leave either
// as a returned Status or through Fail, after which writing goes on.
void Writer::BeginFunction(ir::FunctionHandle h) {
  function_ = &module_.Functions[h.Index()];
  functionHandle_ = h;
  localNames_.clear();
  named_.clear();
  types_.clear();
  loops_.clear();
  depth_ = 0;
  resolver_ = std::make_unique<ir::TypeResolver>(module_, *function_);
  CountUses();
}

// Builds the header from names already chosen in argumentNames_ and functionNames_, so both must
// have entries for this handle. A pointer argument to a float named p gives "inout float p", and a
// function without a result gives "void".
std::string Writer::FunctionSignature(ir::FunctionHandle h) {
  const ir::Function& f = module_.Functions[h.Index()];
  std::vector<std::string> args;
  for (size_t a = 0; a < f.Arguments.size(); ++a) {
    const ir::TypeInner* inner = Inner(f.Arguments[a].Type);
    std::string type;
    if (inner && std::holds_alternative<ir::PointerType>(*inner)) {
      // Copy-in, copy-out: the callee's writes reach the caller's variable.
      type = "inout " + TypeName(std::get<ir::PointerType>(*inner).Base);
    } else if (inner && (std::holds_alternative<ir::ImageType>(*inner) || std::holds_alternative<ir::SamplerType>(*inner))) {
      Fail(base::Errorf("function {}: texture and sampler parameters are not supported", base::Quote(f.Name)));
    } else {
      type = TypeName(f.Arguments[a].Type);
    }
    args.push_back(type + " " + argumentNames_[h.Index()][a]);
  }
  const std::string result = f.Result ? TypeName(f.Result->Type) : "void";
  return fmt::format("{} {}({})", result, functionNames_[h.Index()], fmt::join(args, ", "));
}

base::Status Writer::WriteFunction(ir::FunctionHandle h) {
  BeginFunction(h);
  WriteLine(FunctionSignature(h) + " {");
  PushIndent();
  if (auto s = WriteLocalVars(); !s) return s;
  if (auto s = Block(function_->Body); !s) return s;
  // Runs after Block because the body's statements are what give the awaited results their names.
  // It also needs function_, so it comes before that is set to null.
  if (auto s = CheckPendingInits(); !s) return s;
  PopIndent();
  WriteLine("}");
  WriteLine("");
  function_ = nullptr;
  return base::Ok();
}

std::string Writer::StageVarName(std::string_view base) { return namer_.Call(base); }

// Gives the GLSL expression for a built-in; output matters only for Position and SampleMask, which
// have different variables on each side. The uint(...) wrappers are there because GLSL declares
// these variables as signed int. Asking for some values has side effects: a uniform is declared
// through Helper or a version requirement is raised through Require.
std::string Writer::BuiltinText(ir::BuiltinValue b, bool output) {
  using B = ir::BuiltinValue;
  switch (b) {
    case B::Position: return output ? "gl_Position" : "gl_FragCoord";
    case B::VertexIndex: return "uint(gl_VertexID)";
    case B::InstanceIndex:
      // gl_InstanceID leaves out the draw's first instance, which the caller supplies.
      Helper(std::string(kBaseInstanceUniform), fmt::format("uniform int {};", kBaseInstanceUniform));
      return fmt::format("uint(gl_InstanceID + {})", kBaseInstanceUniform);
    case B::FrontFacing: return "gl_FrontFacing";
    case B::FragDepth: return "gl_FragDepth";
    case B::SampleIndex:
      Require(400, "GL_ARB_sample_shading", "sample_index");
      return "uint(gl_SampleID)";
    case B::SampleMask:
      // gl_SampleMask comes with sample shading; gl_SampleMaskIn needs 4.00 (sample
      // shading does not declare it, and compilers do not take it from shader5).
      if (output) {
        Require(400, "GL_ARB_sample_shading", "sample_mask");
      } else {
        Require(400, nullptr, "sample_mask input");
      }
      // The input is read-only; the output is a signed array.
      return output ? "gl_SampleMask[0]" : "uint(gl_SampleMaskIn[0])";
    case B::LocalInvocationID: return "gl_LocalInvocationID";
    case B::LocalInvocationIndex: return "gl_LocalInvocationIndex";
    case B::GlobalInvocationID: return "gl_GlobalInvocationID";
    case B::WorkGroupID: return "gl_WorkGroupID";
    case B::NumWorkGroups: return "gl_NumWorkGroups";
  }
  Fail(base::Errorf("unknown built-in value {}", static_cast<int>(b)));
  return "gl_Position";
}

// Returns the qualifiers with a trailing space, ready to be put before "in" or "out". Callers pass
// interpolated as true for fragment inputs and vertex outputs only, so vertex inputs and fragment
// outputs get nothing. Linear with Centroid gives "noperspective centroid "; Perspective adds no
// word because smooth is GLSL's default.
std::string Writer::IOQualifiers(ir::TypeHandle type, const ir::LocationBinding& location, bool interpolated) {
  // Only the vertex-to-fragment interface is interpolated; both ends say how, so they match.
  if (!interpolated) return "";
  const Shape s = ShapeOfInner(Inner(type));
  const bool integer =
      s.kind != Shape::kNone && (s.scalar.Kind == ir::ScalarKind::Sint || s.scalar.Kind == ir::ScalarKind::Uint);
  const ir::Interpolation how = location.Interpolation.value_or(ir::Interpolation{ir::InterpolationKind::Perspective});
  // Integers cannot be interpolated.
  if (integer || how.Kind == ir::InterpolationKind::Flat) return "flat ";
  std::string out = how.Kind == ir::InterpolationKind::Linear ? "noperspective " : "";
  if (how.Sampling == ir::InterpolationSampling::Centroid) out += "centroid ";
  if (how.Sampling == ir::InterpolationSampling::Sample) {
    Require(400, nullptr, "sample interpolation");
    out += "sample ";
  }
  return out;
}

// Declares an input for each location-bound argument or struct member and records how the body can
// reach it: epArgNames_ for plain arguments, epStructArgs_ for structs. It reads function_, so
// BeginFunction must have run for the entry function.
void Writer::WriteStageInputs() {
  const ir::EntryPoint& ep = module_.EntryPoints[*entry_];
  const bool fragment = ep.Stage == ir::ShaderStage::Fragment;
  // Built-in and struct arguments keep the empty name, and only location arguments get one.
  epArgNames_.assign(function_->Arguments.size(), "");
  for (size_t i = 0; i < function_->Arguments.size(); ++i) {
    const ir::FunctionArgument& arg = function_->Arguments[i];
    if (arg.Binding) {
      if (const auto* loc = std::get_if<ir::LocationBinding>(&*arg.Binding)) {
        if (ep.Stage == ir::ShaderStage::Compute) {
          Fail(base::Errorf("compute entry point {}: location inputs are not allowed", base::Quote(ep.Name)));
          continue;
        }
        // The input takes the argument's own name, so no copy into a local is needed.
        epArgNames_[i] = argumentNames_[functionHandle_.Index()][i];
        WriteLine(fmt::format("layout(location = {}) {}in {} {}{};", loc->Location,
                              IOQualifiers(arg.Type, *loc, fragment), BaseTypeName(arg.Type), epArgNames_[i],
                              ArraySuffix(arg.Type)));
      }
      continue;  // built-ins are read where they are used
    }
    const ir::TypeInner* inner = Inner(arg.Type);
    const auto* st = inner ? std::get_if<ir::StructType>(inner) : nullptr;
    if (!st) {
      Fail(base::Errorf("entry point {}: argument {} has no binding", base::Quote(ep.Name), base::Quote(arg.Name)));
      continue;
    }
    EpStruct info{arg.Type, {}};
    for (const ir::StructMember& m : st->Members) {
      EpMember member;
      if (m.Binding && std::holds_alternative<ir::BuiltinBinding>(*m.Binding)) {
        // A built-in member gets no declaration; its GLSL expression is stored as the member's
        // name.
        member.name = BuiltinText(std::get<ir::BuiltinBinding>(*m.Binding).Builtin, false);
      } else if (m.Binding && ep.Stage != ir::ShaderStage::Compute) {
        member.name = StageVarName(EscapeKeyword(m.Name));
        const auto& loc = std::get<ir::LocationBinding>(*m.Binding);
        WriteLine(fmt::format("layout(location = {}) {}in {} {}{};", loc.Location, IOQualifiers(m.Type, loc, fragment),
                              BaseTypeName(m.Type), member.name, ArraySuffix(m.Type)));
      } else {
        Fail(base::Errorf("entry point {}: input member {} has no usable binding", base::Quote(ep.Name),
                          base::Quote(m.Name)));
      }
      // Pushed even after Fail, so that info.members keeps the same indices as the struct's
      // members.
      info.members.push_back(std::move(member));
    }
    // Keyed by argument position, so only struct arguments have an entry.
    epStructArgs_[static_cast<uint32_t>(i)] = std::move(info);
  }
}

// Does for the result what WriteStageInputs does for arguments. A plain result sets epResultName_,
// a struct sets epStructOutput_, and a result bound directly to a built-in sets neither, since
// GLSL already declares that variable.
void Writer::WriteStageOutputs() {
  const ir::EntryPoint& ep = module_.EntryPoints[*entry_];
  const bool vertex = ep.Stage == ir::ShaderStage::Vertex;
  if (!function_->Result) return;
  const ir::FunctionResult& result = *function_->Result;
  if (ep.Stage == ir::ShaderStage::Compute) {
    Fail(base::Errorf("compute entry point {} returns a value", base::Quote(ep.Name)));
    return;
  }
  if (result.Binding) {
    if (const auto* loc = std::get_if<ir::LocationBinding>(&*result.Binding)) {
      epResultName_ = StageVarName(vertex ? "_vs_out" : "fragColor");
      WriteLine(fmt::format("layout(location = {}) {}out {} {}{};", loc->Location,
                            IOQualifiers(result.Type, *loc, vertex), BaseTypeName(result.Type), epResultName_,
                            ArraySuffix(result.Type)));
    }
    return;
  }
  const ir::TypeInner* inner = Inner(result.Type);
  const auto* st = inner ? std::get_if<ir::StructType>(inner) : nullptr;
  if (!st) {
    if (vertex || !inner) {
      Fail(base::Errorf("entry point {}: result has no binding", base::Quote(ep.Name)));
      return;
    }
    // A fragment result with neither a binding nor a struct type goes to location 0; a vertex
    // result like that was refused above.
    epResultName_ = StageVarName("fragColor");
    WriteLine(fmt::format("layout(location = 0) out {} {}{};", BaseTypeName(result.Type), epResultName_,
                          ArraySuffix(result.Type)));
    return;
  }
  EpStruct info{result.Type, {}};
  for (const ir::StructMember& m : st->Members) {
    EpMember member;
    if (m.Binding && std::holds_alternative<ir::BuiltinBinding>(*m.Binding)) {
      const ir::BuiltinValue b = std::get<ir::BuiltinBinding>(*m.Binding).Builtin;
      member.name = BuiltinText(b, true);
      // Marks the sample mask because its output element is signed, unlike the other end's uint
      // value.
      member.sampleMaskOut = b == ir::BuiltinValue::SampleMask;
    } else if (m.Binding) {
      // The stages are matched by location and not by name, so a vertex output asked for as "v_uv"
      // can feed a fragment input asked for as "uv" when both have the same location.
      member.name = StageVarName((vertex ? "v_" : "") + EscapeKeyword(m.Name));
      const auto& loc = std::get<ir::LocationBinding>(*m.Binding);
      WriteLine(fmt::format("layout(location = {}) {}out {} {}{};", loc.Location, IOQualifiers(m.Type, loc, vertex),
                            BaseTypeName(m.Type), member.name, ArraySuffix(m.Type)));
    } else {
      Fail(base::Errorf("entry point {}: output member {} has no binding", base::Quote(ep.Name), base::Quote(m.Name)));
    }
    info.members.push_back(std::move(member));
  }
  epStructOutput_ = std::move(info);
}

// Requires entry_ to hold an index. The stage variables are written before main opens because GLSL
// allows in and out declarations only at global scope.
base::Status Writer::WriteEntryPoint() {
  const ir::EntryPoint& ep = module_.EntryPoints[*entry_];
  BeginFunction(ep.Function);
  inEntryPoint_ = true;
  // WriteStageOutputs sets at most one of the result fields, so values left from before would be
  // taken for this entry point's.
  epStructArgs_.clear();
  epStructOutput_.reset();
  epResultName_.clear();
  WriteStageInputs();
  WriteStageOutputs();
  if (ep.Stage == ir::ShaderStage::Compute) {
    // GLSL rejects a local size of zero, so an unset dimension becomes 1: {8, 0, 0} is written as
    // 8, 1, 1.
    auto size = [](uint32_t v) { return v == 0 ? 1u : v; };
    WriteLine(fmt::format("layout(local_size_x = {}, local_size_y = {}, local_size_z = {}) in;", size(ep.Workgroup[0]),
                          size(ep.Workgroup[1]), size(ep.Workgroup[2])));
  }
  WriteLine("");
  WriteLine("void main() {");
  PushIndent();
  if (auto s = WriteLocalVars(); !s) return s;
  // Comes before the body, so that its first read of workgroup memory finds zeros.
  WriteWorkgroupZeroing();
  if (auto s = Block(function_->Body); !s) return s;
  if (auto s = CheckPendingInits(); !s) return s;
  // Only a body that can run off its end needs the flag tested here; otherwise this line would
  // follow a terminating statement.
  if (!ir::BlockTerminates(function_->Body)) DiscardIfFlagged();
  PopIndent();
  WriteLine("}");
  inEntryPoint_ = false;
  function_ = nullptr;
  return base::Ok();
}

// Assigns each held initialiser once all the results it reads are in named_. One that waits on
// results 4 and 9 stays held while only 4 is named. It may be called repeatedly, as entries not
// yet ready are kept.
base::Status Writer::WritePendingInits() {
  for (size_t i = 0; i < pendingInits_.size();) {
    PendingInit& p = pendingInits_[i];
    if (!std::all_of(p.results.begin(), p.results.end(), [&](uint32_t r) { return named_.contains(r); })) {
      ++i;
      continue;
    }
    auto init = Expr(p.init);
    if (!init) return init.error();
    // A plain assignment, since WriteLocalVars has already declared the local with a zero value.
    WriteLine(fmt::format("{} = {};", localNames_[p.local], *init));
    // Erasing moves the next entry into slot i, so i is not advanced; p is invalid from here on.
    pendingInits_.erase(pendingInits_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return base::Ok();
}

// Anything still held after the body would leave its local at zero without notice, so it becomes
// an error. Only the first such local is named.
base::Status Writer::CheckPendingInits() {
  if (pendingInits_.empty()) return base::Ok();
  return base::Errorf("local {}: its initialiser reads a result that no statement gives",
                      base::Quote(function_->LocalVars[pendingInits_[0].local].Name));
}

// Declares all locals at the top of the function, each with its initialiser, a zero, or a fill.
// localNames_ must start empty, as BeginFunction leaves it, because its indices have to match
// function_->LocalVars.
base::Status Writer::WriteLocalVars() {
  pendingInits_.clear();
  for (const ir::LocalVariable& local : function_->LocalVars) {
    localNames_.push_back(namer_.Call(local.Name));
    const std::string& name = localNames_.back();
    if (!Inner(local.Type)) return base::Errorf("local {}: type handle {} out of range", base::Quote(local.Name), local.Type);
    // The type is split around the name because the array part follows it, as in "float a[4]".
    const std::string decl = BaseTypeName(local.Type) + " " + name + ArraySuffix(local.Type);
    std::vector<uint32_t> results;
    if (local.Init) {
      // The results of calls and atomics the initialiser reads exist only after their
      // statements.
      std::vector<ir::ExpressionHandle> work{*local.Init};
      std::unordered_set<uint32_t> seen;
      while (!work.empty() && seen.size() <= function_->Expressions.size()) {
        const ir::ExpressionHandle h = work.back();
        work.pop_back();
        const ir::Expression* e = ExprAt(h);
        // Skips handles that ExprAt cannot resolve and expressions already visited, so a shared
        // operand is recorded once and a cycle ends.
        if (!e || !seen.insert(h.Index()).second) continue;
        if (std::holds_alternative<ir::ExprCallResult>(e->Kind) || std::holds_alternative<ir::ExprAtomicResult>(e->Kind)) {
          results.push_back(h.Index());
        }
        ForEachOperand(e->Kind, [&](ir::ExpressionHandle op) { work.push_back(op); });
      }
    }
    const bool pending = !results.empty();
    // Stores the local's index, not its name, so that both its GLSL name and its IR name can be
    // looked up later.
    if (pending) pendingInits_.push_back({static_cast<uint32_t>(localNames_.size() - 1), *local.Init, std::move(results)});
    if (local.Init && !pending) {
      auto init = Expr(*local.Init);
      if (!init) return init.error();
      WriteLine(fmt::format("{} = {};", decl, *init));
    } else if (auto zero = ZeroText(local.Type); zero) {
      // WGSL variables start at zero; GLSL ones are undefined.
      WriteLine(fmt::format("{} = {};", decl, *zero));
    } else {
      // Types that ZeroText has no text for are declared bare, then zeroed by name through
      // ZeroFill.
      WriteLine(decl + ";");
      ZeroFill(name, local.Type);
    }
  }
  return base::Ok();
}

void Writer::WriteWorkgroupZeroing() {
  std::vector<size_t> shared;
  for (size_t i = 0; i < module_.GlobalVariables.size(); ++i) {
    const ir::GlobalVariable& g = module_.GlobalVariables[i];
    if (!usedGlobals_[i] || !Inner(g.Type)) continue;
    if (g.Space == ir::AddressSpace::WorkGroup) shared.push_back(i);
    // Private variables are separate for each invocation, so this fill stays outside the
    // local-index test below. It covers only those with no initialiser and no zero text.
    if (g.Space == ir::AddressSpace::Private && !g.Init && !ZeroText(g.Type)) ZeroFill(globalNames_[i], g.Type);
  }
  // Leaving here keeps the compute-only built-in and barriers out of stages that have no workgroup
  // memory, and spares other shaders a needless barrier.
  if (shared.empty()) return;
  // One invocation zeroes workgroup memory; the barrier publishes it to the others.
  WriteLine("if (gl_LocalInvocationIndex == 0u) {");
  PushIndent();
  for (size_t i : shared) ZeroFill(globalNames_[i], module_.GlobalVariables[i].Type);
  PopIndent();
  WriteLine("}");
  WriteLine("memoryBarrierShared();");
  WriteLine("barrier();");
}

}  // namespace qelm::glsl::detail
