/*
 * Renders an IR module as plain text, one line per type, constant, global, argument, local,
 * expression, statement and entry point. DumpModule walks the module's tables in order and numbers
 * each entry by its position. The helpers refer to other entries by a letter and number, such as
 * t3 or %7, instead of expanding them. Types and expressions therefore stay flat, and only
 * statements recurse, through stmt and block calling each other. Most enums print as their integer
 * values, so reordering an enum changes the text even when the module means the same.
 */
#include "qelm/wgsl/ir_dump.h"

#include <fmt/format.h>

namespace qelm::wgsl::testing {
namespace {

// Joins the kind's name and Width with no separator: Kind 2 with Width 4 gives "float4". The mask
// keeps the index inside the four-entry table, and the table order has to follow the numeric order
// of the kind enum.
std::string scalar(ir::ScalarType s) {
  static constexpr const char* kNames[] = {"sint", "uint", "float", "bool"};
  return fmt::format("{}{}", kNames[static_cast<int>(s.Kind) & 3], s.Width);
}

// The result starts with a space and is empty when there is no binding, so callers append it
// straight after a type or offset without testing for it. Whatever is not a builtin has to be a
// location, since std::get throws on any other alternative.
std::string binding(const std::optional<ir::Binding>& b) {
  if (!b) return "";
  if (const auto* bb = std::get_if<ir::BuiltinBinding>(&*b)) return fmt::format(" @builtin({})", static_cast<int>(bb->Builtin));
  return fmt::format(" @location({})", std::get<ir::LocationBinding>(*b).Location);
}

// Describes one level of a type. Element, member and pointee types appear as t numbers, to be
// looked up among the module's type lines, so a deeply nested type still costs a single line.
std::string inner(const ir::TypeInner& t) {
  // The branches are if constexpr because each reads members that exist only on its own
  // alternative; an ordinary if would not compile for the others.
  return std::visit(
      [](const auto& in) -> std::string {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, ir::ScalarType>) {
          return scalar(in);
        } else if constexpr (std::is_same_v<T, ir::VectorType>) {
          return fmt::format("vec{} {}", static_cast<int>(in.Size), scalar(in.Scalar));
        } else if constexpr (std::is_same_v<T, ir::MatrixType>) {
          return fmt::format("mat{}x{} {}", static_cast<int>(in.Columns), static_cast<int>(in.Rows), scalar(in.Scalar));
        } else if constexpr (std::is_same_v<T, ir::ArrayType>) {
          // An array without a constant size prints "runtime" in place of a number, so it can't be
          // confused with a size of 0.
          return fmt::format("array t{} size={} stride={}", in.Base,
                             in.Size.Constant ? fmt::format("{}", *in.Size.Constant) : "runtime", in.Stride);
        } else if constexpr (std::is_same_v<T, ir::StructType>) {
          // The doubled brace is fmt's escape for a single one. Each member brings its own leading
          // space, with a comma before it from the second on, giving for example "struct span=16 {
          // a: t0 @0, b: t1 @8 }". The number after @ is the member's offset, and its binding
          // follows if it has one.
          std::string s = fmt::format("struct span={} {{", in.Span);
          for (size_t i = 0; i < in.Members.size(); ++i) {
            const auto& m = in.Members[i];
            s += fmt::format("{} {}: t{} @{}{}", i ? "," : "", m.Name, m.Type, m.Offset, binding(m.Binding));
          }
          return s + " }";
        } else if constexpr (std::is_same_v<T, ir::PointerType>) {
          return fmt::format("ptr space={} t{}", static_cast<int>(in.Space), in.Base);
        } else if constexpr (std::is_same_v<T, ir::SamplerType>) {
          return in.Comparison ? "sampler comparison" : "sampler";
        } else if constexpr (std::is_same_v<T, ir::ImageType>) {
          return fmt::format("image dim={} arrayed={} class={} ms={} format={} access={} texel=kind{}",
                             static_cast<int>(in.Dim), in.Arrayed, static_cast<int>(in.Class), in.Multisampled,
                             static_cast<int>(in.StorageFormat), static_cast<int>(in.StorageAccess),
                             static_cast<int>(in.SampledKind));
        } else if constexpr (std::is_same_v<T, ir::AtomicType>) {
          return fmt::format("atomic {}", scalar(in.Scalar));
        } else if constexpr (std::is_same_v<T, ir::BindingArrayType>) {
          return fmt::format("binding_array t{} size={}", in.Base, in.Size ? fmt::format("{}", *in.Size) : "none");
        } else {
          return "<nil>";
        }
      },
      t);
}

// A handle wins over an inline value and prints as a reference. The empty value is tested before
// calling inner, so an unresolved type shows as "?" and not as inner's "<nil>".
std::string res(const ir::TypeResolution& r) {
  if (r.Handle) return fmt::format("t{}", *r.Handle);
  if (std::holds_alternative<std::monostate>(r.Value)) return "?";
  return inner(r.Value);
}

// The type name goes in front because the number alone is ambiguous: 1 may be "i32 1" or "u32 1".
// The last branch takes every remaining alternative, so a literal type added to the variant needs
// a Value that fmt can format.
std::string literal(const ir::LiteralValue& v) {
  return std::visit(
      [](const auto& l) -> std::string {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, ir::LiteralBool>) return fmt::format("bool {}", l.Value);
        else if constexpr (std::is_same_v<T, ir::LiteralI32>) return fmt::format("i32 {}", l.Value);
        else if constexpr (std::is_same_v<T, ir::LiteralU32>) return fmt::format("u32 {}", l.Value);
        else if constexpr (std::is_same_v<T, ir::LiteralF32>) return fmt::format("f32 {}", l.Value);
        else if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else return fmt::format("other {}", l.Value);
      },
      v);
}

// The number equals the expression's position in its function, which is what DumpModule prints at
// the start of each expression line. It has no meaning outside that function.
std::string h(ir::ExpressionHandle e) { return fmt::format("%{}", e.Index()); }
// An absent operand becomes "-" rather than nothing, so the operands after it keep their place: a
// math call with only its first two arguments ends in "%1 %2 - -".
std::string oh(const std::optional<ir::ExpressionHandle>& e) { return e ? h(*e) : "-"; }

// Prints an expression without following its operands, which appear as % references. An operand
// shared by several expressions is thus written out once, and the depth of an expression tree
// costs no stack here.
std::string expr(const ir::ExpressionKind& k) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ir::Literal>) {
          return "literal " + literal(e.Value);
        } else if constexpr (std::is_same_v<T, ir::ExprConstant>) {
          return fmt::format("constant c{}", e.Constant);
        } else if constexpr (std::is_same_v<T, ir::ExprZeroValue>) {
          return fmt::format("zero t{}", e.Type);
        } else if constexpr (std::is_same_v<T, ir::ExprCompose>) {
          std::string s = fmt::format("compose t{} [", e.Type);
          for (size_t i = 0; i < e.Components.size(); ++i) s += (i ? " " : "") + h(e.Components[i]);
          return s + "]";
        } else if constexpr (std::is_same_v<T, ir::ExprAccess>) {
          return fmt::format("access {} {}", h(e.Base), h(e.Index));
        } else if constexpr (std::is_same_v<T, ir::ExprAccessIndex>) {
          return fmt::format("access_index {} {}", h(e.Base), e.Index);
        } else if constexpr (std::is_same_v<T, ir::ExprSplat>) {
          return fmt::format("splat {} {}", static_cast<int>(e.Size), h(e.Value));
        } else if constexpr (std::is_same_v<T, ir::ExprSwizzle>) {
          std::string p;
          // Only the first Size entries of Pattern are read. With Size 2 and a pattern of 0, 3 the
          // result is ".xw"; the mask keeps each index within the four letters.
          for (int i = 0; i < static_cast<int>(e.Size); ++i) p += "xyzw"[static_cast<int>(e.Pattern[i]) & 3];
          return fmt::format("swizzle {} .{}", h(e.Vector), p);
        } else if constexpr (std::is_same_v<T, ir::ExprFunctionArgument>) {
          return fmt::format("argument {}", e.Index);
        } else if constexpr (std::is_same_v<T, ir::ExprGlobalVariable>) {
          return fmt::format("global g{}", e.Variable);
        } else if constexpr (std::is_same_v<T, ir::ExprLocalVariable>) {
          return fmt::format("local l{}", e.Variable);
        } else if constexpr (std::is_same_v<T, ir::ExprLoad>) {
          return fmt::format("load {}", h(e.Pointer));
        } else if constexpr (std::is_same_v<T, ir::ExprUnary>) {
          return fmt::format("unary op{} {}", static_cast<int>(e.Op), h(e.Expr));
        } else if constexpr (std::is_same_v<T, ir::ExprBinary>) {
          return fmt::format("binary op{} {} {}", static_cast<int>(e.Op), h(e.Left), h(e.Right));
        } else if constexpr (std::is_same_v<T, ir::ExprSelect>) {
          return fmt::format("select {} {} {}", h(e.Condition), h(e.Accept), h(e.Reject));
        } else if constexpr (std::is_same_v<T, ir::ExprMath>) {
          return fmt::format("math f{} {} {} {} {}", static_cast<int>(e.Fun), h(e.Arg), oh(e.Arg1), oh(e.Arg2), oh(e.Arg3));
        } else if constexpr (std::is_same_v<T, ir::ExprImageSample>) {
          // Indexed by the variant's alternative index, so the names must match the alternatives
          // of Level in both order and number. At most one of the tests below matches, adding the
          // operands that level carries: a bias held in %7 reads "bias %7".
          static constexpr const char* kLevels[] = {"auto", "zero", "exact", "bias", "gradient"};
          std::string level = kLevels[e.Level.index()];
          if (const auto* x = std::get_if<ir::SampleLevelExact>(&e.Level)) level += " " + h(x->Level);
          if (const auto* b = std::get_if<ir::SampleLevelBias>(&e.Level)) level += " " + h(b->Bias);
          if (const auto* g = std::get_if<ir::SampleLevelGradient>(&e.Level)) level += " " + h(g->X) + " " + h(g->Y);
          return fmt::format("sample {} {} {} array={} offset={} level={} depth_ref={} gather={} clamp={}", h(e.Image),
                             h(e.Sampler), h(e.Coordinate), oh(e.ArrayIndex), oh(e.Offset), level, oh(e.DepthRef),
                             e.Gather ? fmt::format("{}", static_cast<int>(*e.Gather)) : "-", e.ClampToEdge);
        } else if constexpr (std::is_same_v<T, ir::ExprImageLoad>) {
          return fmt::format("image_load {} {} array={} sample={} level={}", h(e.Image), h(e.Coordinate),
                             oh(e.ArrayIndex), oh(e.Sample), oh(e.Level));
        } else if constexpr (std::is_same_v<T, ir::ExprImageQuery>) {
          // The query's type name is the base text; a size query also shows its level, or "-" when
          // none was given.
          std::string q(ir::TypeName(e.Query));
          if (const auto* sz = std::get_if<ir::ImageQuerySize>(&e.Query)) q += " " + oh(sz->Level);
          return fmt::format("image_query {} {}", h(e.Image), q);
        } else if constexpr (std::is_same_v<T, ir::ExprRelational>) {
          return fmt::format("relational f{} {}", static_cast<int>(e.Fun), h(e.Argument));
        } else if constexpr (std::is_same_v<T, ir::ExprDerivative>) {
          return fmt::format("derivative axis={} control={} {}", static_cast<int>(e.Axis), static_cast<int>(e.Control),
                             h(e.Expr));
        } else if constexpr (std::is_same_v<T, ir::ExprAs>) {
          return fmt::format("as {} kind={} convert={}", h(e.Expr), static_cast<int>(e.Kind),
                             e.Convert ? fmt::format("{}", *e.Convert) : "-");
        } else if constexpr (std::is_same_v<T, ir::ExprCallResult>) {
          return fmt::format("call_result f{}", e.Function);
        } else if constexpr (std::is_same_v<T, ir::ExprAtomicResult>) {
          return "atomic_result";
        } else if constexpr (std::is_same_v<T, ir::ExprArrayLength>) {
          return fmt::format("array_length {}", h(e.Array));
        } else {
          // TypeName is given the whole variant here, so the alternative is wrapped in one again.
          // Kinds without a branch of their own show only their name, and a difference in their
          // fields does not appear in the dump.
          return std::string(ir::TypeName(ir::ExpressionKind(e)));
        }
      },
      k);
}

// Declared ahead because stmt prints nested blocks and block prints statements.
void block(std::string& out, const ir::Block& b, int indent);

// Appends to out instead of returning text, so nested statements write into the one string. indent
// counts levels of two spaces, and each nested body goes one level deeper than the line that
// introduces it. Recursion follows the nesting of blocks in the module.
void stmt(std::string& out, const ir::Statement& s, int indent) {
  std::string pad(static_cast<size_t>(indent) * 2, ' ');
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, ir::StmtEmit>) {
          out += fmt::format("{}emit {}..{}\n", pad, h(st.Range.Start), h(st.Range.End));
        } else if constexpr (std::is_same_v<T, ir::StmtBlock>) {
          out += pad + "block\n";
          block(out, st.Block, indent + 1);
        } else if constexpr (std::is_same_v<T, ir::StmtIf>) {
          out += fmt::format("{}if {}\n", pad, h(st.Condition));
          block(out, st.Accept, indent + 1);
          // Written even when Reject is empty, so an if has the same outline with or without an
          // else body. The "continuing" line of a loop works the same way.
          out += pad + "else\n";
          block(out, st.Reject, indent + 1);
        } else if constexpr (std::is_same_v<T, ir::StmtSwitch>) {
          out += fmt::format("{}switch {}\n", pad, h(st.Selector));
          // Case labels sit at the switch's own indentation, with their bodies one level in. The
          // value's type is part of the label, and a value that is neither i32 nor u32 is printed
          // as the default case.
          for (const auto& c : st.Cases) {
            if (const auto* i = std::get_if<ir::SwitchValueI32>(&c.Value)) out += fmt::format("{}case i32 {}\n", pad, i->Value);
            else if (const auto* u = std::get_if<ir::SwitchValueU32>(&c.Value)) out += fmt::format("{}case u32 {}\n", pad, u->Value);
            else out += pad + "default\n";
            block(out, c.Body, indent + 1);
          }
        } else if constexpr (std::is_same_v<T, ir::StmtLoop>) {
          out += pad + "loop\n";
          block(out, st.Body, indent + 1);
          out += pad + "continuing\n";
          block(out, st.Continuing, indent + 1);
        } else if constexpr (std::is_same_v<T, ir::StmtBreak>) {
          out += pad + "break\n";
        } else if constexpr (std::is_same_v<T, ir::StmtContinue>) {
          out += pad + "continue\n";
        } else if constexpr (std::is_same_v<T, ir::StmtReturn>) {
          out += fmt::format("{}return {}\n", pad, oh(st.Value));
        } else if constexpr (std::is_same_v<T, ir::StmtKill>) {
          out += pad + "kill\n";
        } else if constexpr (std::is_same_v<T, ir::StmtBarrier>) {
          out += fmt::format("{}barrier {}\n", pad, static_cast<uint32_t>(st.Flags));
        } else if constexpr (std::is_same_v<T, ir::StmtStore>) {
          out += fmt::format("{}store {} {}\n", pad, h(st.Pointer), h(st.Value));
        } else if constexpr (std::is_same_v<T, ir::StmtImageStore>) {
          out += fmt::format("{}image_store {} {} array={} {}\n", pad, h(st.Image), h(st.Coordinate), oh(st.ArrayIndex),
                             h(st.Value));
        } else if constexpr (std::is_same_v<T, ir::StmtAtomic>) {
          // The operation is identified by its alternative index in Fun, so reordering that
          // variant changes the dump. Only an exchange can carry a compare operand; when set to %6
          // it adds " compare=%6" after the value.
          const auto* x = std::get_if<ir::AtomicExchange>(&st.Fun);
          const std::string compare = x && x->Compare ? " compare=" + h(*x->Compare) : "";
          out += fmt::format("{}atomic fun{} {} {}{} -> {}\n", pad, st.Fun.index(), h(st.Pointer), h(st.Value), compare,
                             oh(st.Result));
        } else if constexpr (std::is_same_v<T, ir::StmtCall>) {
          std::string args;
          // Each argument brings its own leading space, so a call with no arguments and no result
          // prints "call f2 -> -" without a double space.
          for (auto a : st.Arguments) args += " " + h(a);
          out += fmt::format("{}call f{}{} -> {}\n", pad, st.Function, args, oh(st.Result));
        } else {
          out += pad + std::string(ir::TypeName(ir::StatementKind(st))) + "\n";
        }
      },
      s.Kind);
}

// Prints nothing for an empty block, leaving just the heading that stmt or DumpModule wrote above
// it.
void block(std::string& out, const ir::Block& b, int indent) {
  for (const auto& s : b) stmt(out, s, indent);
}

}  // namespace

std::string DumpModule(const ir::Module& m) {
  std::string out;
  for (size_t i = 0; i < m.Types.size(); ++i) {
    // The quoted name is left out when empty, unlike for constants, globals and functions, which
    // then show "".
    out += fmt::format("type t{}{} {}\n", i, m.Types[i].Name.empty() ? "" : " \"" + m.Types[i].Name + "\"", inner(m.Types[i].Inner));
  }
  for (size_t i = 0; i < m.Constants.size(); ++i) {
    const ir::Constant& c = m.Constants[i];
    std::string v;
    if (const auto* s = std::get_if<ir::ScalarValue>(&c.Value)) {
      // Bits is printed in hex as stored, not converted to the scalar's kind: 255 reads 0xff.
      // Values that would look alike as decimal numbers therefore stay distinct.
      v = fmt::format("kind{} 0x{:x}", static_cast<int>(s->Kind), s->Bits);
    } else {
      v = "composite [";
      // A constant that is not a scalar must be a composite, or std::get throws. Its components
      // are listed as c numbers, referring to other constant lines.
      const auto& comps = std::get<ir::CompositeValue>(c.Value).Components;
      for (size_t j = 0; j < comps.size(); ++j) v += fmt::format("{}c{}", j ? " " : "", comps[j]);
      v += "]";
    }
    out += fmt::format("const c{} \"{}\" t{} = {}\n", i, c.Name, c.Type, v);
  }
  for (size_t i = 0; i < m.GlobalVariables.size(); ++i) {
    const ir::GlobalVariable& g = m.GlobalVariables[i];
    // Binding and initializer vanish entirely when absent, while a local without an initializer
    // prints "init=-".
    out += fmt::format("global g{} \"{}\" space={} t{}{}{}\n", i, g.Name, static_cast<int>(g.Space), g.Type,
                       g.Binding ? fmt::format(" binding=({},{})", g.Binding->Group, g.Binding->Binding) : "",
                       g.Init ? fmt::format(" init=c{}", *g.Init) : "");
  }
  for (size_t i = 0; i < m.Functions.size(); ++i) {
    const ir::Function& f = m.Functions[i];
    out += fmt::format("fn f{} \"{}\"\n", i, f.Name);
    for (size_t j = 0; j < f.Arguments.size(); ++j) {
      out += fmt::format("  arg {} \"{}\" t{}{}\n", j, f.Arguments[j].Name, f.Arguments[j].Type, binding(f.Arguments[j].Binding));
    }
    // A function that returns nothing has no result line at all.
    if (f.Result) out += fmt::format("  result t{}{}\n", f.Result->Type, binding(f.Result->Binding));
    for (size_t j = 0; j < f.LocalVars.size(); ++j) {
      out += fmt::format("  local l{} \"{}\" t{} init={}\n", j, f.LocalVars[j].Name, f.LocalVars[j].Type, oh(f.LocalVars[j].Init));
    }
    // Lists the whole expression table, including entries that no statement in the body uses.
    for (size_t j = 0; j < f.Expressions.size(); ++j) {
      // ExpressionTypes runs parallel to Expressions but may be shorter. With five expressions and
      // three types, %3 and %4 end in ": missing", which is distinct from the "?" of an entry that
      // is present but unresolved.
      std::string t = j < f.ExpressionTypes.size() ? res(f.ExpressionTypes[j]) : "missing";
      out += fmt::format("  %{} = {} : {}\n", j, expr(f.Expressions[j].Kind), t);
    }
    out += "  body\n";
    // Starts at level 2, four spaces, so statements stand one level below the "body" heading.
    block(out, f.Body, 2);
  }
  for (const auto& e : m.EntryPoints) {
    // The f number ties the entry point to a function line above. The workgroup size is printed
    // for every stage, whatever the stage makes of it.
    out += fmt::format("entry \"{}\" stage={} f{} workgroup={},{},{}\n", e.Name, static_cast<int>(e.Stage), e.Function,
                       e.Workgroup[0], e.Workgroup[1], e.Workgroup[2]);
  }
  return out;
}

}  // namespace qelm::wgsl::testing
