// The generator keeps an environment of the values in scope, each with its type, and
// builds every expression for a wanted type from the rules that yield that type. Two
// WGSL rules need care because they make a module invalid, not just odd:
// const-expressions are evaluated when the shader is created, and overflow, division by
// zero, out-of-range conversions or shifts there are errors. So every operation that can
// fail that way gets at least one operand that reads a variable ("runtime"), and literals
// stay small enough that the products of a depth-limited tree fit in 32 bits.
#include "qelm/fuzz/wgsl_generator.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qelm::fuzz {
namespace {

// The whole run hangs on this one 64-bit state. Each choice advances it, so adding, removing or
// reordering a draw anywhere changes all that follows for the same seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {  // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  bool OneIn(int n) { return Below(n) == 0; }
  // The vector must not be empty, because Below(0) would divide by zero; callers test for that
  // first and fall back to something else. The result refers into v, so it lives no longer than v
  // does.
  template <typename T>
  const T& Pick(const std::vector<T>& v) { return v[static_cast<size_t>(Below(static_cast<int>(v.size())))]; }

 private:
  uint64_t state_;
};

enum class Scalar { Bool, I32, U32, F32 };

// A scalar, vecN (Rows = N) or matCxR (Cols > 0, f32 only), optionally the element of
// a fixed-size array of Length elements.
struct Type {
  // The defaults describe an f32 scalar. Rows comes before Cols here, while WGSL spells columns
  // first: Type{F32, 3, 2, 0} is mat2x3, two columns of three rows.
  Scalar S = Scalar::F32;
  int Rows = 1;
  int Cols = 0;
  int Length = 0;

  // Compares all four fields. The search for usable variables, helper results and pointer targets
  // rests on this equality, so a new field in Type takes part in every such match.
  bool operator==(const Type&) const = default;
  bool IsScalar() const { return Rows == 1 && Cols == 0 && Length == 0; }
  bool IsVector() const { return Rows > 1 && Cols == 0 && Length == 0; }
  bool IsMatrix() const { return Cols > 0 && Length == 0; }
  bool IsArray() const { return Length > 0; }
  // Drops only the length, so an array of matrices gives back its matrix type. ScalarOf goes
  // further and drops the shape as well.
  Type Element() const { return Type{S, Rows, Cols, 0}; }
  Type ScalarOf() const { return Type{S, 1, 0, 0}; }
};

Type ScalarType(Scalar s) { return Type{s, 1, 0, 0}; }
// With n = 1 this equals ScalarType(s). Rules that compute a width can therefore pass 1 and get a
// scalar, without a special case.
Type VectorType(Scalar s, int n) { return Type{s, n, 0, 0}; }

std::string_view ScalarName(Scalar s) {
  switch (s) {
    case Scalar::Bool: return "bool";
    case Scalar::I32: return "i32";
    case Scalar::U32: return "u32";
    case Scalar::F32: return "f32";
  }
  return "f32";
}

// One readable value in scope. Name is pasted into the output as it stands, so it has to be an
// expression that can take a following ".x" or "[i]".
struct Var {
  std::string Name;  // how to read it: "x", "u.m0", "vin.c"
  Type T;
  // Mutable governs what generated code may assign to, which can be stricter than WGSL. Loop
  // counters are declared with var but recorded as not mutable, so that no generated statement
  // changes them and the loops end.
  bool Mutable = false;
  bool Const = false;  // a const-expression: does not make an expression runtime
  bool Local = false;  // a function-scope var, which a ptr<function, T> may point at
};

// Names that are fine in WGSL but reserved or built in for GLSL, so the GLSL back end
// must rename them.
constexpr std::array kGLSLNames = {
    "input",    "output",   "hvec2",      "fvec3",   "superp",  "long",       "short",     "double",
    "unsigned", "flat",     "uniform",    "buffer",  "texture", "sample",     "centroid",  "invariant",
    "main",     "gl_Thing", "sampler2D",  "image2D", "dmat2",   "atomic_uint", "isampler2D", "a__b",
    "smooth_",  "out_",     "gl_Position", "float",  "int",     "uint",
};

enum class Stage { None, Vertex, Fragment, Compute };

// Signature of a finished helper, as call sites need it. Params holds the pointee type T for the
// pointer parameter, and Pointer tells which index that is, or -1 for none.
struct Function {
  std::string Name;
  std::vector<Type> Params;
  int Pointer = -1;  // the parameter that is a ptr<function, T>, if any
  bool HasResult = false;
  Type Result;
};

// Writes one module from top to bottom into out_. Statements and declarations append text and
// change the environment, while the expression builders return strings and leave vars_ alone; that
// is why pointers and references into vars_ stay valid while an expression is built. Every nested
// builder gets a smaller depth, which bounds the size of the tree.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rnd_(seed) {}

  // Globals has to run first, because it fills vars_ and the resource flags that helpers and entry
  // points draw on. Helpers come next so that entry points can call them. The text is moved out at
  // the end, so a Generator serves for one module.
  std::string Module() {
    const bool vertex = rnd_.OneIn(2), fragment = rnd_.OneIn(2);
    // Compute is forced when neither other stage was chosen, so a module has at least one entry
    // point.
    const bool compute = rnd_.OneIn(2) || (!vertex && !fragment);
    Globals(compute);
    const int helpers = rnd_.Below(4);
    for (int i = 0; i < helpers; ++i) Helper();
    // The vertex stage returns this struct and the fragment stage takes it as input, so either one
    // needs it. The integer member carries flat interpolation because WGSL requires that for
    // integer values passed between stages.
    if (vertex || fragment) {
      out_ +=
          "struct VsOut {\n  @builtin(position) pos: vec4<f32>,\n  @location(0) c: vec4<f32>,\n"
          "  @location(1) @interpolate(flat) k: u32,\n}\n\n";
    }
    if (vertex) VertexEntry();
    if (fragment) FragmentEntry();
    if (compute) ComputeEntry();
    return std::move(out_);
  }

 private:
  // ---- names and types

  std::string Fresh(std::string_view prefix) {
    if (rnd_.OneIn(12)) {
      std::string name = kGLSLNames[static_cast<size_t>(rnd_.Below(static_cast<int>(kGLSLNames.size())))];
      if (used_.insert(name).second) return name;
    }
    return fmt::format("{}{}", prefix, counter_++);
  }

  // Chooses between equivalent spellings at random, so two calls for one type may give vec3<f32>
  // and vec3f. Never compare types by their spelling; compare Type values.
  std::string Spell(const Type& t) {
    if (t.IsArray()) return fmt::format("array<{}, {}>", Spell(t.Element()), t.Length);
    if (t.IsMatrix()) {
      return rnd_.OneIn(2) ? fmt::format("mat{}x{}<f32>", t.Cols, t.Rows) : fmt::format("mat{}x{}f", t.Cols, t.Rows);
    }
    if (t.IsVector()) {
      // The short alias is the width plus the first letter of the scalar name, as in vec2u. Bool
      // vectors have no such alias in WGSL, so they use the long form.
      if (t.S != Scalar::Bool && rnd_.OneIn(2)) return fmt::format("vec{}{}", t.Rows, ScalarName(t.S)[0]);
      return fmt::format("vec{}<{}>", t.Rows, ScalarName(t.S));
    }
    return std::string(ScalarName(t.S));
  }

  Scalar AnyScalar(bool withBool) {
    // Bool stands last so that drawing below 3 leaves it out. Keep that order when the list
    // changes.
    static constexpr Scalar all[] = {Scalar::F32, Scalar::I32, Scalar::U32, Scalar::Bool};
    return all[rnd_.Below(withBool ? 4 : 3)];
  }

  // A scalar, vector or f32 matrix; host-shareable ones (no bool) when hostShareable.
  Type AnyValueType(bool hostShareable) {
    const int k = rnd_.Below(10);
    if (k < 4) return ScalarType(AnyScalar(!hostShareable));
    if (k < 8) return VectorType(AnyScalar(!hostShareable), 2 + rnd_.Below(3));
    return Type{Scalar::F32, 2 + rnd_.Below(3), 2 + rnd_.Below(3), 0};
  }

  // ---- the environment

  std::vector<Var> vars_;
  // A helper is added only once its body is complete, so a body can call just the helpers before
  // it. That rules out recursion, which WGSL forbids.
  std::vector<Function> functions_;
  // Gates what is valid in one stage only. It is None inside helpers, because they may be called
  // from any stage.
  Stage stage_ = Stage::None;
  int loops_ = 0;       // enclosing loops
  int switches_ = 0;    // enclosing switches inside the innermost loop
  bool inContinuing_ = false;
  // Holds a value only where an early return of a single expression of this type is valid. It
  // stays empty for functions without a result and for entry points that return a struct.
  std::optional<Type> result_;  // of the function being written
  bool hasWorkgroupAtomic_ = false, hasTexture_ = false, hasReadStorage_ = false, hasWriteStorage_ = false;
  bool hasDepth_ = false, hasCube_ = false, hasStorageTexture_ = false;
  std::vector<Var> uniformMembers_;  // named after "u."
  Type readStorageType_, writeStorageType_;

  // The pointers refer into vars_ and die with the next push or resize, so use them before
  // declaring anything. With runtimeOnly, only module constants drop out: a let counts as runtime
  // in WGSL even when its initializer is a literal.
  std::vector<const Var*> VarsOf(const Type& t, bool mutableOnly = false, bool runtimeOnly = false) {
    std::vector<const Var*> found;
    for (const Var& v : vars_) {
      if (v.T == t && (!mutableOnly || v.Mutable) && (!runtimeOnly || !v.Const)) found.push_back(&v);
    }
    return found;
  }

  // ---- expressions

  std::string Literal(const Type& t) {
    if (t.IsArray()) {
      std::string s = Spell(t) + "(";
      for (int i = 0; i < t.Length; ++i) s += (i ? ", " : "") + Literal(t.Element());
      return s + ")";
    }
    if (t.IsMatrix()) {
      // A constructor without arguments gives the zero value, so mat2x3f() is a matrix of zeros.
      if (rnd_.OneIn(3)) return Spell(t) + "()";
      std::string s = Spell(t) + "(";
      for (int c = 0; c < t.Cols; ++c) s += (c ? ", " : "") + Literal(VectorType(Scalar::F32, t.Rows));
      return s + ")";
    }
    if (t.IsVector()) {
      // A single scalar argument fills all components: vec3<i32>(4i) equals vec3<i32>(4i, 4i, 4i).
      if (rnd_.OneIn(3)) return Spell(t) + "(" + Literal(t.ScalarOf()) + ")";
      std::string s = Spell(t) + "(";
      for (int i = 0; i < t.Rows; ++i) s += (i ? ", " : "") + Literal(t.ScalarOf());
      return s + ")";
    }
    switch (t.S) {
      case Scalar::Bool: return rnd_.OneIn(2) ? "true" : "false";
      case Scalar::I32: {
        // The range is -2 to 7. A draw of 0 gives -2, always written as "-2i", while 7 may come
        // out as "7" or "7i". An unsuffixed integer still infers to i32 in a declaration without a
        // type.
        const int v = rnd_.Below(10) - 2;
        // An abstract integer converts to u32 only when it is not negative.
        return rnd_.OneIn(3) && v >= 0 ? fmt::format("{}", v) : fmt::format("{}i", v);
      }
      // The suffix is always written. Without it, a let or var with no type annotation would infer
      // i32, and the type recorded in the environment would be wrong.
      case Scalar::U32: return fmt::format("{}u", rnd_.Below(10));
      case Scalar::F32: {
        static constexpr std::string_view floats[] = {"0.0", "1.0", "0.5", "2.0", "-1.5", "3.25", "1e-3", "8.0f", "0.25f", "1f"};
        return std::string(floats[rnd_.Below(10)]);
      }
    }
    return "0";
  }

  static constexpr std::string_view kComponents = "xyzw";

  // Picks length letters among the first from components, all of one naming set, since WGSL does
  // not allow xyzw and rgba to be mixed. Letters may repeat, as in "yxx" for (2, 3), so the result
  // is for reading, not for assignment.
  std::string Swizzle(int from, int length) {
    std::string s;
    const std::string_view set = rnd_.OneIn(4) ? "rgba" : kComponents;
    for (int i = 0; i < length; ++i) s += set[static_cast<size_t>(rnd_.Below(from))];
    return s;
  }

  // An expression of type t that reads a variable, or "" when none can.
  std::string VarLeaf(const Type& t, bool runtimeOnly) {
    std::vector<std::string> options;
    for (const Var* v : VarsOf(t, false, runtimeOnly)) options.push_back(v->Name);
    for (const Var& v : vars_) {
      if (runtimeOnly && v.Const) continue;
      if (v.T.IsVector() && v.T.S == t.S && (t.IsScalar() || t.IsVector())) {
        if (t.IsScalar()) {
          options.push_back(rnd_.OneIn(2) ? fmt::format("{}.{}", v.Name, Swizzle(v.T.Rows, 1))
                                          : fmt::format("{}[{}]", v.Name, rnd_.Below(v.T.Rows)));
        } else {
          options.push_back(fmt::format("{}.{}", v.Name, Swizzle(v.T.Rows, t.Rows)));
        }
      } else if (v.T.IsMatrix() && t.IsVector() && t.S == Scalar::F32 && t.Rows == v.T.Rows) {
        options.push_back(fmt::format("{}[{}]", v.Name, rnd_.Below(v.T.Cols)));
      } else if (v.T.IsArray() && v.T.Element() == t) {
        options.push_back(fmt::format("{}[{}]", v.Name, Index(v.T.Length)));
      }
    }
    // ro is a runtime-sized array, so 64 is only the range for constant indices and not its
    // length.
    if (hasReadStorage_ && readStorageType_ == t) options.push_back(fmt::format("ro[{}]", Index(64)));
    if (options.empty()) return "";
    return rnd_.Pick(options);
  }

  // An index: a constant below length, or any runtime integer (WGSL clamps those).
  std::string Index(int length) {
    // A constant index outside a fixed-size array is an error at shader creation, so it is drawn
    // from 0 to length - 1.
    if (rnd_.OneIn(2)) return fmt::format("{}", rnd_.Below(length));
    return Runtime(ScalarType(rnd_.OneIn(2) ? Scalar::I32 : Scalar::U32));
  }

  // An expression of type t that is not a const-expression: it reads a variable.
  std::string Runtime(const Type& t) {
    std::string leaf = VarLeaf(t, true);
    if (!leaf.empty()) return leaf;
    // Every function declares a runtime variable of each scalar type first.
    const std::string s = VarLeaf(t.ScalarOf(), true);
    // For a scalar t, s repeats the search that just failed. The literal is reached only when no
    // runtime scalar is in scope, which Prologue prevents inside functions.
    if (t.IsScalar()) return s.empty() ? Literal(t) : s;
    if (t.IsVector()) return Spell(t) + "(" + s + ")";
    if (t.IsMatrix()) {
      std::string m = Spell(t) + "(";
      for (int c = 0; c < t.Cols; ++c) m += (c ? ", " : "") + Runtime(VectorType(Scalar::F32, t.Rows));
      return m + ")";
    }
    std::string a = Spell(t) + "(";
    for (int i = 0; i < t.Length; ++i) a += (i ? ", " : "") + Runtime(t.Element());
    return a + ")";
  }

  // Tries a variable three times in four and falls back to a literal, so it always yields text.
  // The variable may be a module constant; where that would be invalid, call Runtime instead.
  std::string Leaf(const Type& t) {
    if (!rnd_.OneIn(4)) {
      std::string leaf = VarLeaf(t, false);
      if (!leaf.empty()) return leaf;
    }
    return Literal(t);
  }

  std::string Call(std::string_view name, std::initializer_list<std::string> args) {
    std::string s(name);
    s += "(";
    bool first = true;
    for (const std::string& a : args) {
      s += (first ? "" : ", ") + a;
      first = false;
    }
    return s + ")";
  }

  // Never returns an empty string, and callers paste the result without checking. The order of the
  // tests matters: NumericExpr assumes a numeric scalar or vector, so arrays, matrices and bools
  // have to be sent elsewhere first.
  std::string Expr(const Type& t, int depth) {
    if (depth <= 0 || rnd_.OneIn(5)) return Leaf(t);
    const int d = depth - 1;
    if (t.IsArray()) return rnd_.OneIn(2) ? Leaf(t) : Literal(t);
    if (t.IsMatrix()) return MatrixExpr(t, d);
    if (t.S == Scalar::Bool) return BoolExpr(t, d);
    // A numeric rule that does not fit t returns "", and another is drawn. After four misses a
    // leaf ends the search, so narrow types cannot keep it going without limit.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string e = NumericExpr(t, d);
      if (!e.empty()) return e;
    }
    return Leaf(t);
  }

  std::string MatrixExpr(const Type& t, int d) {
    switch (rnd_.Below(6)) {
      case 0: return fmt::format("({} + {})", Expr(t, d), Expr(t, d));
      case 1: return fmt::format("({} - {})", Expr(t, d), Expr(t, d));
      case 2: return fmt::format("({} * {})", Expr(t, d), Expr(ScalarType(Scalar::F32), d));
      case 3: {
        const int k = 2 + rnd_.Below(3);
        // The inner dimension k is free. For a mat4x2 and k = 3 the factors are mat3x2 and mat4x3:
        // the left one supplies the rows, the right one the columns, and both share k.
        return fmt::format("({} * {})", Expr(Type{Scalar::F32, t.Rows, k, 0}, d), Expr(Type{Scalar::F32, k, t.Cols, 0}, d));
      }
      // The operand has rows and columns swapped, so a mat4x2 comes from the transpose of a
      // mat2x4.
      case 4: return Call("transpose", {Expr(Type{Scalar::F32, t.Cols, t.Rows, 0}, d)});
      default: {
        std::string m = Spell(t) + "(";
        for (int c = 0; c < t.Cols; ++c) m += (c ? ", " : "") + Expr(VectorType(Scalar::F32, t.Rows), d);
        return m + ")";
      }
    }
  }

  std::string BoolExpr(const Type& t, int d) {
    const int n = t.Rows;
    switch (rnd_.Below(8)) {
      case 0:
      case 1: {
        static constexpr std::string_view ops[] = {"<", "<=", ">", ">=", "==", "!="};
        // A comparison works per component, so operands of width n give a bool result of width n,
        // whatever their scalar type.
        const Type operand = VectorType(AnyScalar(false), n);
        return fmt::format("({} {} {})", Expr(operand, d), ops[rnd_.Below(6)], Expr(operand, d));
      }
      case 2: return fmt::format("!({})", Expr(t, d));
      case 3:
        // The short-circuit operators take single bools only; bool vectors are combined with & and
        // |.
        if (n == 1) return fmt::format("({} {} {})", Expr(t, d), rnd_.OneIn(2) ? "&&" : "||", Expr(t, d));
        return fmt::format("({} {} {})", Expr(t, d), rnd_.OneIn(2) ? "&" : "|", Expr(t, d));
      case 4:
        // all and any reduce a bool vector to one bool, so they serve only the scalar case, with
        // an operand width of their own.
        if (n == 1) return Call(rnd_.OneIn(2) ? "all" : "any", {Expr(VectorType(Scalar::Bool, 2 + rnd_.Below(3)), d)});
        return fmt::format("({} {} {})", Expr(t, d), rnd_.OneIn(2) ? "==" : "!=", Expr(t, d));
      // The condition of select may be a single bool or a vector as wide as the values, and both
      // forms are generated.
      case 5: return Call("select", {Expr(t, d), Expr(t, d), Expr(VectorType(Scalar::Bool, rnd_.OneIn(2) ? n : 1), d)});
      case 6: return Spell(t) + "(" + Expr(VectorType(AnyScalar(true), n), d) + ")";
      default: return UserCall(t, d);
    }
  }

  // Exact equality of result types is needed, since WGSL does not convert between concrete types.
  // Without a matching helper a leaf stands in, so the result is never empty.
  std::string UserCall(const Type& t, int d) {
    std::vector<const Function*> fits;
    for (const Function& f : functions_) {
      if (f.HasResult && f.Result == t) fits.push_back(&f);
    }
    if (fits.empty()) return Leaf(t);
    const Function& f = *rnd_.Pick(fits);
    return Arguments(f, d);
  }

  // f(...) with arguments of its parameter types, or a leaf when a pointer parameter has
  // no local variable to point at.
  std::string Arguments(const Function& f, int d) {
    std::string s = f.Name + "(";
    for (size_t i = 0; i < f.Params.size(); ++i) {
      if (static_cast<int>(i) == f.Pointer) {
        std::vector<const Var*> locals;
        for (const Var& v : vars_) {
          // The argument must be the address of a whole function-scope variable of exactly the
          // pointee type. Private variables, struct members and dereferenced pointers are left out
          // because Local is false for them.
          if (v.Local && v.T == f.Params[i]) locals.push_back(&v);
        }
        // The text collected so far is dropped here. An empty string can come back only for a
        // helper without a result, which UserCall never passes in.
        if (locals.empty()) return f.HasResult ? Leaf(f.Result) : "";
        s += (i ? ", &" : "&") + rnd_.Pick(locals)->Name;
        continue;
      }
      s += (i ? ", " : "") + Expr(f.Params[i], d);
    }
    return s + ")";
  }

  // "" when the chosen rule does not apply to t.
  std::string NumericExpr(const Type& t, int d) {
    const bool isFloat = t.S == Scalar::F32, isInt = !isFloat, isSigned = t.S != Scalar::U32;
    const int n = t.Rows;
    const Type scalar = t.ScalarOf();
    switch (rnd_.Below(22)) {
      case 0:
      case 1: {
        // u32 subtraction overflows in a const-expression: one side reads a variable.
        const char* op = rnd_.OneIn(3) ? "*" : rnd_.OneIn(2) ? "+" : "-";
        // A constant 2u - 5u would fall below zero and be rejected at shader creation. With a
        // runtime right side the subtraction happens on the device, where it wraps.
        return fmt::format("({} {} {})", Expr(t, d), op, t.S == Scalar::U32 && *op == '-' ? Runtime(t) : Expr(t, d));
      }
      case 2: {
        if (n == 1) return "";
        // Mixed forms of vector and scalar. The vector operand in the second form is a runtime
        // value, because scalar minus vector can go below zero for u32 just as above.
        return rnd_.OneIn(2) ? fmt::format("({} * {})", Expr(t, d), Expr(scalar, d))
                             : fmt::format("({} {} {})", Expr(scalar, d), rnd_.OneIn(2) ? "+" : "-", Runtime(t));
      }
      // The divisor has to be the runtime side. An integer divisor known to be zero is an error
      // even if the dividend is a variable, and literals include zero.
      case 3: return fmt::format("({} {} {})", Expr(t, d), rnd_.OneIn(2) ? "/" : "%", Runtime(t));
      case 4:
        if (!isSigned) return "";
        // The parentheses keep a negative literal apart from the sign: -(-1.5) is valid, while two
        // adjacent minus signs would be read as the decrement token.
        return fmt::format("-{}", Paren(Expr(t, d)));
      case 5:
        if (!isInt) return "";
        if (rnd_.OneIn(3)) return fmt::format("~{}", Paren(Expr(t, d)));
        return fmt::format("({} {} {})", Expr(t, d), rnd_.OneIn(3) ? "&" : rnd_.OneIn(2) ? "|" : "^", Expr(t, d));
      case 6: {
        if (!isInt) return "";
        const Type amount = VectorType(Scalar::U32, n);
        // Constant shift amounts must be below the bit width of 32. The scalar draw ends at 7 and
        // vector literals at 9; a runtime amount is reduced modulo 32 instead. The amount is u32
        // even when the shifted value is i32.
        const std::string shift = n == 1 ? fmt::format("{}u", rnd_.Below(8)) : Literal(amount);
        return fmt::format("({} {} {})", Runtime(t), rnd_.OneIn(2) ? "<<" : ">>", rnd_.OneIn(3) ? "(" + Runtime(amount) + " % " + Spell(amount) + "(32u))" : shift);
      }
      case 7: return Call("select", {Expr(t, d), Expr(t, d), Expr(VectorType(Scalar::Bool, rnd_.OneIn(2) ? n : 1), d)});
      case 8: {
        // A conversion: float to integer must not be a const-expression (range).
        const Type from = VectorType(AnyScalar(true), n);
        return Spell(t) + "(" + (from.S == Scalar::F32 && isInt ? Runtime(from) : Expr(from, d)) + ")";
      }
      case 9: {
        if (t.S == Scalar::Bool || n == 1) return "";
        // A vector from pieces.
        std::string s = Spell(t) + "(";
        int left = n;
        bool first = true;
        while (left > 0) {
          // Pieces are single scalars or vectors of 2 up to the remaining count. For n = 4, a
          // first piece of 3 leaves 1, giving vec4(vec3, scalar). No piece exceeds what is left,
          // so the widths add up to n exactly.
          const int piece = left >= 2 && rnd_.OneIn(2) ? 2 + rnd_.Below(left - 1) : 1;
          s += (first ? "" : ", ") + Expr(VectorType(t.S, piece), d);
          first = false;
          left -= piece;
        }
        return s + ")";
      }
      case 10: {
        // Same-width reinterpretation; a float from arbitrary bits may be NaN.
        const Scalar froms[] = {Scalar::I32, Scalar::U32, Scalar::F32};
        const Type from = VectorType(froms[rnd_.Below(3)], n);
        // The operand is a runtime value because a const-expression that yields NaN or infinity is
        // an error, and integer bits can encode both.
        return fmt::format("bitcast<{}>({})", Spell(t), Runtime(from));
      }
      case 11: {
        if (!isFloat) return "";
        static constexpr std::string_view safe[] = {"abs", "floor", "ceil", "fract", "trunc", "round", "sign",
                                                    "saturate", "sin", "cos", "radians", "degrees", "tanh", "atan"};
        // These have a limited domain or can overflow, as with sqrt(-1.5), so they take a runtime
        // operand. Functions in the list above accept any expression. The draw bounds below, 14
        // and 12, must match the list lengths.
        static constexpr std::string_view partial[] = {"sqrt", "log", "log2", "exp", "exp2", "inverseSqrt",
                                                       "acos", "asin", "tan", "cosh", "sinh", "quantizeToF16"};
        if (rnd_.OneIn(2)) return Call(safe[rnd_.Below(14)], {Expr(t, d)});
        return Call(partial[rnd_.Below(12)], {Runtime(t)});
      }
      case 12: {
        if (!isFloat) return "";
        switch (rnd_.Below(7)) {
          case 0: return Call("pow", {Runtime(t), Runtime(t)});
          case 1: return Call("atan2", {Runtime(t), Runtime(t)});
          case 2: return Call("step", {Expr(t, d), Expr(t, d)});
          case 3: return Call("mix", {Expr(t, d), Expr(t, d), Expr(rnd_.OneIn(2) ? t : scalar, d)});
          case 4: return Call("fma", {Expr(t, d), Expr(t, d), Expr(t, d)});
          // The edges are fixed at 0 and 1, since constant edges in the wrong order would be an
          // error.
          case 5: return Call("smoothstep", {Spell(t) + "(0.0)", Spell(t) + "(1.0)", Runtime(t)});
          default: return Call("clamp", {Expr(t, d), Spell(t) + "(0.0)", Spell(t) + "(1.0)"});
        }
      }
      case 13: {
        if (!isFloat || n != 1) return "";
        const Type v = VectorType(Scalar::F32, 2 + rnd_.Below(3));
        switch (rnd_.Below(4)) {
          case 0: return Call("dot", {Expr(v, d), Expr(v, d)});
          case 1: return Call("length", {Expr(v, d)});
          case 2: return Call("distance", {Expr(v, d), Expr(v, d)});
          default: {
            const int k = 2 + rnd_.Below(3);
            // determinant needs a square matrix, so one draw of k sets both dimensions.
            return Call("determinant", {Expr(Type{Scalar::F32, k, k, 0}, d)});
          }
        }
      }
      case 14: {
        if (!isFloat || n == 1) return "";
        switch (rnd_.Below(4)) {
          // A constant zero vector cannot be normalized without an error, hence the runtime
          // operand.
          case 0: return Call("normalize", {Runtime(t)});
          case 1: return n == 3 ? Call("cross", {Expr(t, d), Expr(t, d)}) : "";
          case 2: return Call("reflect", {Expr(t, d), Expr(t, d)});
          default: return Call("faceForward", {Expr(t, d), Expr(t, d), Expr(t, d)});
        }
      }
      case 15: {
        if (!isFloat || n == 1) return "";
        // Matrix times vector, vector times matrix.
        const int k = 2 + rnd_.Below(3);
        if (rnd_.OneIn(2)) {
          // A matrix times a column vector gives its row count. For n = 3 and k = 2 this is mat2x3
          // * vec2; the other order below is vec2 * mat3x2, and both yield vec3.
          return fmt::format("({} * {})", Expr(Type{Scalar::F32, n, k, 0}, d), Expr(VectorType(Scalar::F32, k), d));
        }
        return fmt::format("({} * {})", Expr(VectorType(Scalar::F32, k), d), Expr(Type{Scalar::F32, k, n, 0}, d));
      }
      case 16: {
        if (!isInt) return "";
        static constexpr std::string_view unary[] = {"countOneBits", "reverseBits", "countLeadingZeros",
                                                     "countTrailingZeros", "firstLeadingBit", "firstTrailingBit"};
        // Constant offset and count must not add up to more than 32. Each is at most 15, so the
        // sum ends at 30; insertBits below relies on the same bound.
        if (rnd_.OneIn(5)) return Call("extractBits", {Expr(t, d), fmt::format("{}u", rnd_.Below(16)), fmt::format("{}u", rnd_.Below(16))});
        if (rnd_.OneIn(5)) {
          return Call("insertBits", {Expr(t, d), Expr(t, d), fmt::format("{}u", rnd_.Below(16)), fmt::format("{}u", rnd_.Below(16))});
        }
        return Call(unary[rnd_.Below(6)], {Expr(t, d)});
      }
      case 17: {
        if (isInt && !isSigned && rnd_.OneIn(2)) return "";  // abs of a u32 is the identity: fewer of them
        static constexpr std::string_view both[] = {"min", "max"};
        if (rnd_.OneIn(3)) return Call("abs", {Expr(t, d)});
        if (rnd_.OneIn(3)) {
          // A const low above high is an error: fixed bounds.
          const char* suffix = isFloat ? ".0" : isSigned ? "i" : "u";
          return Call("clamp", {Expr(t, d), fmt::format("{}(0{})", Spell(t), suffix), fmt::format("{}(9{})", Spell(t), suffix)});
        }
        return Call(both[rnd_.Below(2)], {Expr(t, d), Expr(t, d)});
      }
      case 18: return UserCall(t, d);
      case 19: {
        // Resources: texels, sizes, atomics.
        if (t == VectorType(Scalar::F32, 4) && hasTexture_) {
          // Sampling without an explicit level relies on derivatives, which only the fragment
          // stage has. Other stages and helpers use the forms that name a level or load a texel.
          if (stage_ == Stage::Fragment && rnd_.OneIn(2)) return Call("textureSample", {"tex", "samp", Expr(VectorType(Scalar::F32, 2), d)});
          if (rnd_.OneIn(2)) return Call("textureSampleLevel", {"tex", "samp", Expr(VectorType(Scalar::F32, 2), d), Expr(scalar, d)});
          return Call("textureLoad", {"tex", Expr(VectorType(Scalar::I32, 2), d), "0"});
        }
        if (t == VectorType(Scalar::F32, 4) && hasCube_ && rnd_.OneIn(2)) {
          return Call("textureSampleLevel", {"ctex", "samp", Expr(VectorType(Scalar::F32, 3), d), Expr(scalar, d)});
        }
        if (t == scalar && isFloat && hasDepth_) {
          if (stage_ == Stage::Fragment && rnd_.OneIn(2)) {
            return Call("textureSampleCompare", {"dtex", "csamp", Expr(VectorType(Scalar::F32, 2), d), Expr(scalar, d)});
          }
          if (rnd_.OneIn(2)) return Call("textureSampleCompareLevel", {"dtex", "csamp", Expr(VectorType(Scalar::F32, 2), d), Expr(scalar, d)});
          return Call("textureLoad", {"dtex", Expr(VectorType(Scalar::U32, 2), d), Expr(ScalarType(Scalar::I32), d)});
        }
        if (t == VectorType(Scalar::U32, 2) && hasDepth_ && rnd_.OneIn(2)) return Call("textureDimensions", {"dtex", "0"});
        if (t == VectorType(Scalar::U32, 2) && hasStorageTexture_ && rnd_.OneIn(2)) return Call("textureDimensions", {"stex"});
        if (t == VectorType(Scalar::U32, 2) && hasTexture_) return Call("textureDimensions", {"tex"});
        if (t == scalar && t.S == Scalar::U32 && hasTexture_ && rnd_.OneIn(2)) return Call("textureNumLevels", {"tex"});
        // Workgroup memory exists only in compute shaders. The atomic operations return the
        // previous value, so they can stand as u32 expressions while also changing the counter.
        if (t.S == Scalar::U32 && n == 1 && stage_ == Stage::Compute && hasWorkgroupAtomic_) {
          static constexpr std::string_view ops[] = {"atomicAdd", "atomicSub", "atomicMax", "atomicMin", "atomicOr", "atomicXor", "atomicExchange"};
          if (rnd_.OneIn(3)) return "atomicLoad(&wg_count)";
          return Call(ops[rnd_.Below(7)], {"&wg_count", Expr(t, d)});
        }
        if (t.S == Scalar::U32 && n == 1 && hasReadStorage_) return "arrayLength(&ro)";
        // No resource in this module gives t, so Expr draws another rule.
        return "";
      }
      case 20: {
        if (n == 1) return "";
        return Spell(t) + "(" + Expr(scalar, d) + ")";
      }
      default: {
        // A swizzle of a vector that is wider or narrower.
        if (n == 1) return "";
        // Only the first two components are used, because the source may be as narrow as vec2. The
        // width of the result comes from the number of letters, so a vec2 can yield "(v).yxy" for
        // n = 3. The parentheses let the suffix apply to any expression.
        return fmt::format("({}).{}", Expr(VectorType(t.S, 2 + rnd_.Below(3)), d), Swizzle(2, n));
      }
    }
  }

  // s must not be empty. Text that starts with "(" is either a whole binary expression in
  // parentheses or a parenthesized operand with a suffix; both bind tighter than a unary operator,
  // so they need no second pair.
  static std::string Paren(std::string s) { return s.front() == '(' ? s : "(" + s + ")"; }

  // ---- statements

  void Line(int indent, std::string_view text) {
    out_.append(static_cast<size_t>(2 * indent), ' ');
    out_ += text;
    out_ += '\n';
  }

  // Writes no braces; the caller does. Variables declared by the statements are forgotten at the
  // end, so text after the closing brace cannot name them.
  void Block(int indent, int depth, int statements) {
    const size_t scope = vars_.size();
    for (int i = 0; i < statements; ++i) Statement(indent, depth);
    vars_.resize(scope);
  }

  void Statement(int indent, int depth) {
    const int exprDepth = 1 + rnd_.Below(3);
    // At depth 0 only the first five kinds are drawn, and none of them opens a nested block. Since
    // nested blocks get depth - 1, statement nesting ends there.
    const int kind = depth <= 0 ? rnd_.Below(5) : rnd_.Below(14);
    switch (kind) {
      case 0: {
        const Type t = AnyValueType(false);
        const std::string name = Fresh("l");
        Line(indent, fmt::format("let {}{} = {};", name, rnd_.OneIn(3) ? ": " + Spell(t) : "", Expr(t, exprDepth)));
        // The name enters the environment only after the line is written, as the initializer must
        // not read the variable it declares.
        vars_.push_back(Var{name, t, false, false});
        return;
      }
      case 1: {
        Type t = AnyValueType(false);
        if (rnd_.OneIn(5)) t.Length = 2 + rnd_.Below(4);
        const std::string name = Fresh("v");
        if (rnd_.OneIn(4)) {
          // Without an initializer a WGSL var starts as the zero value of its type, so reading it
          // is well defined.
          Line(indent, fmt::format("var {}: {};", name, Spell(t)));
        } else {
          Line(indent, fmt::format("var {}{} = {};", name, rnd_.OneIn(2) || t.IsArray() ? ": " + Spell(t) : "", Expr(t, exprDepth)));
        }
        vars_.push_back(Var{name, t, true, false, true});
        return;
      }
      case 2:
      case 3: Assignment(indent, exprDepth); return;
      case 4: {
        // Writable storage is kept to the compute stage, and Helper clears the flag for its own
        // body. rw is runtime-sized like ro, so 64 bounds just the constant indices.
        if (rnd_.OneIn(3) && stage_ == Stage::Compute && hasWriteStorage_ && !inContinuing_) {
          Line(indent, fmt::format("rw[{}] = {};", Index(64), Expr(writeStorageType_, exprDepth)));
          return;
        }
        // A phony assignment evaluates any expression and discards it, so expressions of every
        // value type can be tried without a target variable.
        Line(indent, fmt::format("_ = {};", Expr(AnyValueType(false), exprDepth)));
        return;
      }
      case 5: {
        Line(indent, fmt::format("if {} {{", Expr(ScalarType(Scalar::Bool), exprDepth)));
        Block(indent + 1, depth - 1, 1 + rnd_.Below(3));
        while (rnd_.OneIn(3)) {
          Line(indent, fmt::format("}} else if {} {{", Expr(ScalarType(Scalar::Bool), exprDepth)));
          Block(indent + 1, depth - 1, 1 + rnd_.Below(3));
        }
        if (rnd_.OneIn(2)) {
          Line(indent, "} else {");
          Block(indent + 1, depth - 1, 1 + rnd_.Below(3));
        }
        Line(indent, "}");
        return;
      }
      case 6: {
        const std::string i = Fresh("it");
        const Scalar s = rnd_.OneIn(2) ? Scalar::I32 : Scalar::U32;
        const char* suffix = s == Scalar::I32 ? "i" : "u";
        // Yields for example "for (var it5 = 0u; it5 < 3u; it5 += 1u) {". The limit is 1 to 4, and
        // the counter is recorded as read-only, so the loop stays short.
        Line(indent, fmt::format("for (var {0} = 0{1}; {0} < {2}{1}; {0}{3}) {{", i, suffix, 1 + rnd_.Below(4),
                                 rnd_.OneIn(2) ? "++" : fmt::format(" += 1{}", suffix)));
        vars_.push_back(Var{i, ScalarType(s), false, false});
        Loop(indent + 1, depth - 1);
        // The counter belongs to the for statement and is gone after it. Loop has already dropped
        // the variables of the body, so the counter is the last entry.
        vars_.pop_back();
        Line(indent, "}");
        return;
      }
      case 7: {
        const std::string w = Fresh("w");
        Line(indent, fmt::format("var {} = 0i;", w));
        Line(indent, fmt::format("while {} < {} {{", w, 1 + rnd_.Below(4)));
        // The increment comes first in the body so that a generated continue cannot skip it. The
        // body therefore sees values from 1 up to the limit.
        Line(indent + 1, fmt::format("{} += 1;", w));
        // This counter is declared before the loop in the enclosing block, so it stays readable
        // afterwards and is removed with that block. The same holds for the counter of the next
        // case.
        vars_.push_back(Var{w, ScalarType(Scalar::I32), false, false});
        Loop(indent + 1, depth - 1);
        Line(indent, "}");
        return;
      }
      case 8: {
        const std::string w = Fresh("k");
        Line(indent, fmt::format("var {} = 0u;", w));
        Line(indent, "loop {");
        // The counter test alone ends the loop; the optional extra condition can only end it
        // sooner.
        Line(indent + 1, fmt::format("if {} >= {}u{} {{ break; }}", w, 1 + rnd_.Below(4),
                                     rnd_.OneIn(2) ? " || " + Expr(ScalarType(Scalar::Bool), 1) : ""));
        vars_.push_back(Var{w, ScalarType(Scalar::U32), false, false});
        Loop(indent + 1, depth - 1);
        Line(indent, "  continuing {");
        inContinuing_ = true;
        // Depth 0 keeps jumps and nested loops out of the continuing block, where WGSL forbids
        // return and restricts break. The body's variables are already out of the environment, so
        // this block cannot read one that a continue might have skipped.
        if (rnd_.OneIn(2)) Block(indent + 2, 0, 1);
        inContinuing_ = false;
        Line(indent + 2, fmt::format("{} += 1u;", w));
        Line(indent, "  }");
        Line(indent, "}");
        return;
      }
      case 9: {
        const Scalar s = rnd_.OneIn(2) ? Scalar::I32 : Scalar::U32;
        const char* suffix = s == Scalar::I32 ? "i" : "u";
        Line(indent, fmt::format("switch {} {{", Expr(ScalarType(s), exprDepth)));
        std::vector<int> values;
        for (int v = 0; v < 8; ++v) values.push_back(v);
        const int cases = rnd_.Below(4);
        int next = 0;
        const bool defaultAlone = rnd_.OneIn(2);
        for (int c = 0; c < cases; ++c) {
          std::string sel;
          const int count = 1 + rnd_.Below(2);
          // next runs on across cases, so no selector value appears twice, which WGSL would
          // reject. At most three cases with two values each use 0 to 5, so every case gets at
          // least one value.
          for (int k = 0; k < count && next < 8; ++k, ++next) sel += fmt::format("{}{}, ", next, suffix);
          // A switch needs exactly one default. It joins the last case here or gets its own clause
          // below, which is also used when there are no cases. With two cases the text may be
          // "case 0i, 1i" and "case 2i, default".
          if (!defaultAlone && c == cases - 1) sel += "default, ";
          // Cuts the trailing comma and space; sel holds at least one selector at this point.
          sel.resize(sel.size() - 2);
          Line(indent + 1, fmt::format("case {}{} {{", sel, rnd_.OneIn(2) ? ":" : ""));
          ++switches_;
          Block(indent + 2, depth - 1, 1 + rnd_.Below(2));
          --switches_;
          Line(indent + 1, "}");
        }
        if (defaultAlone || cases == 0) {
          Line(indent + 1, "default {");
          ++switches_;
          Block(indent + 2, depth - 1, rnd_.Below(2));
          --switches_;
          Line(indent + 1, "}");
        }
        Line(indent, "}");
        return;
      }
      case 10: {
        if (loops_ > 0 && !inContinuing_) {
          // Inside a switch only break is written, and it leaves the switch rather than the loop.
          // The jumps in this case all sit in an if, so the statements after them stay reachable.
          const bool cont = switches_ == 0 && rnd_.OneIn(2);
          Line(indent, fmt::format("if {} {{ {} }}", Expr(ScalarType(Scalar::Bool), exprDepth), cont ? "continue;" : "break;"));
          return;
        }
        if (stage_ == Stage::Fragment && !inContinuing_ && rnd_.OneIn(2)) {
          Line(indent, fmt::format("if {} {{ discard; }}", Expr(ScalarType(Scalar::Bool), exprDepth)));
          return;
        }
        // Only functions that return a plain value get early returns, so compute entry points
        // always run to their end.
        if (!inContinuing_ && result_) {
          Line(indent, fmt::format("if {} {{ return {}; }}", Expr(ScalarType(Scalar::Bool), exprDepth), Expr(*result_, exprDepth)));
          return;
        }
        Assignment(indent, exprDepth);
        return;
      }
      case 11: {
        std::vector<const Function*> procs;
        for (const Function& f : functions_) procs.push_back(&f);
        if (procs.empty()) return Assignment(indent, exprDepth);
        const Function& f = *rnd_.Pick(procs);
        const std::string call = Arguments(f, exprDepth);
        if (call.empty() || call.find('(') == std::string::npos) return Assignment(indent, exprDepth);
        Line(indent, (f.HasResult && rnd_.OneIn(2) ? "_ = " : "") + call + ";");
        return;
      }
      case 12: {
        if (!uniformMembers_.empty() && rnd_.OneIn(3)) {
          // A copy of the uniform struct, as a value or a variable.
          const bool variable = rnd_.OneIn(2);
          const std::string name = Fresh("q");
          Line(indent, fmt::format("{} {}{} = u;", variable ? "var" : "let", name, rnd_.OneIn(2) ? ": Params" : ""));
          // substr(1) drops the "u" and keeps the dot: "u.m0" with the name q7 becomes "q7.m0".
          // Local stays false, so Arguments does not take the address of a member.
          for (const Var& m : uniformMembers_) vars_.push_back(Var{name + m.Name.substr(1), m.T, variable, false});
          return;
        }
        if (hasStorageTexture_ && stage_ == Stage::Compute && !inContinuing_ && rnd_.OneIn(2)) {
          Line(indent, fmt::format("textureStore(stex, {}, {});", Expr(VectorType(Scalar::I32, 2), exprDepth),
                                   Expr(VectorType(Scalar::F32, 4), exprDepth)));
          return;
        }
        Line(indent, "{");
        Block(indent + 1, depth - 1, 1 + rnd_.Below(3));
        Line(indent, "}");
        return;
      }
      default: {
        if (stage_ == Stage::Compute && hasWorkgroupAtomic_ && rnd_.OneIn(2)) {
          Line(indent, fmt::format("atomicStore(&wg_count, {});", Expr(ScalarType(Scalar::U32), exprDepth)));
          return;
        }
        Assignment(indent, exprDepth);
        return;
      }
    }
  }

  // Writes the body only; the caller writes header and braces. The switch count restarts at zero
  // because a switch outside this loop does not affect its jumps, and the old count returns
  // afterwards.
  void Loop(int indent, int depth) {
    ++loops_;
    const int saved = switches_;
    switches_ = 0;
    Block(indent, depth, 1 + rnd_.Below(3));
    switches_ = saved;
    --loops_;
  }

  // Writes to a whole variable or to one part of it. Targets include private variables and pointer
  // parameters, so a helper can change state that its caller sees. If nothing is mutable, a phony
  // assignment takes its place.
  void Assignment(int indent, int exprDepth) {
    std::vector<const Var*> targets;
    for (const Var& v : vars_) {
      if (v.Mutable) targets.push_back(&v);
    }
    if (targets.empty()) {
      Line(indent, fmt::format("_ = {};", Expr(AnyValueType(false), exprDepth)));
      return;
    }
    const Var& v = *rnd_.Pick(targets);
    const Type t = v.T;
    if (t.IsArray()) {
      Line(indent, fmt::format("{}[{}] = {};", v.Name, Index(t.Length), Expr(t.Element(), exprDepth)));
      return;
    }
    if (t.IsVector() && rnd_.OneIn(3)) {
      // Only one component is written, and always by an xyzw letter.
      Line(indent, fmt::format("{}.{} = {};", v.Name, kComponents[static_cast<size_t>(rnd_.Below(t.Rows))], Expr(t.ScalarOf(), exprDepth)));
      return;
    }
    if (t.IsMatrix() && rnd_.OneIn(3)) {
      Line(indent, fmt::format("{}[{}] = {};", v.Name, rnd_.Below(t.Cols), Expr(VectorType(Scalar::F32, t.Rows), exprDepth)));
      return;
    }
    if (t.S != Scalar::Bool && !t.IsMatrix() && rnd_.OneIn(2)) {
      // WGSL defines ++ and -- for integer scalars only, so vectors and floats take the compound
      // operators instead.
      if (t.IsScalar() && t.S != Scalar::F32 && rnd_.OneIn(3)) {
        Line(indent, fmt::format("{}{};", v.Name, rnd_.OneIn(2) ? "++" : "--"));
        return;
      }
      static constexpr std::string_view ops[] = {"+=", "-=", "*=", "/=", "%="};
      const std::string_view op = ops[rnd_.Below(5)];
      // As in plain expressions, the right side of a division or remainder must not be a constant
      // that could be zero.
      Line(indent, fmt::format("{} {} {};", v.Name, op, op == "/=" || op == "%=" ? Runtime(t) : Expr(t, exprDepth)));
      return;
    }
    Line(indent, fmt::format("{} = {};", v.Name, Expr(t, exprDepth)));
  }

  // Every function starts with a runtime variable of each scalar type, so that any
  // type has an expression that is not a const-expression.
  void Prologue(int indent) {
    for (Scalar s : {Scalar::F32, Scalar::I32, Scalar::U32, Scalar::Bool}) {
      const std::string name = Fresh("s");
      Line(indent, fmt::format("var {} = {};", name, Literal(ScalarType(s))));
      vars_.push_back(Var{name, ScalarType(s), true, false, true});
    }
  }

  // ---- declarations

  void Globals(bool compute) {
    if (rnd_.OneIn(2)) {
      const Type t = AnyValueType(false);
      const std::string name = Fresh("c");
      out_ += fmt::format("const {}: {} = {};\n", name, Spell(t), Literal(t));
      // The only kind of variable marked Const; Runtime passes over it.
      vars_.push_back(Var{name, t, false, true});
    }
    for (int i = rnd_.Below(3); i > 0; --i) {
      Type t = AnyValueType(false);
      if (rnd_.OneIn(4)) t.Length = 2 + rnd_.Below(3);
      const std::string name = Fresh("p");
      out_ += rnd_.OneIn(2) ? fmt::format("var<private> {}: {};\n", name, Spell(t))
                            : fmt::format("var<private> {}: {} = {};\n", name, Spell(t), Literal(t));
      vars_.push_back(Var{name, t, true, false});
    }
    if (rnd_.OneIn(2)) {
      out_ += "struct Params {\n";
      std::vector<Var> members;
      for (int i = 1 + rnd_.Below(4); i > 0; --i) {
        // Uniform and storage memory cannot hold bool, so the host-shareable types are asked for
        // here and for ro and rw.
        const Type t = AnyValueType(true);
        const std::string name = Fresh("m");
        out_ += fmt::format("  {}: {},\n", name, Spell(t));
        members.push_back(Var{"u." + name, t, false, false});
      }
      out_ += "}\n@group(0) @binding(0) var<uniform> u: Params;\n";
      vars_.insert(vars_.end(), members.begin(), members.end());
      uniformMembers_ = members;
    }
    if (rnd_.OneIn(2)) {
      hasReadStorage_ = true;
      readStorageType_ = AnyValueType(true);
      if (readStorageType_.IsMatrix()) readStorageType_ = VectorType(Scalar::F32, 4);
      out_ += fmt::format("@group(0) @binding(1) var<storage, read> ro: array<{}>;\n", Spell(readStorageType_));
    }
    // Resources used only by the compute stage are declared only when that entry point will be
    // written.
    if (compute && rnd_.OneIn(2)) {
      hasWriteStorage_ = true;
      writeStorageType_ = AnyValueType(true);
      out_ += fmt::format("@group(0) @binding(2) var<storage, read_write> rw: array<{}>;\n", Spell(writeStorageType_));
    }
    if (rnd_.OneIn(2)) {
      hasTexture_ = true;
      out_ += "@group(1) @binding(0) var tex: texture_2d<f32>;\n@group(1) @binding(1) var samp: sampler;\n";
      if (rnd_.OneIn(2)) {
        hasCube_ = true;
        out_ += "@group(1) @binding(2) var ctex: texture_cube<f32>;\n";
      }
    }
    if (rnd_.OneIn(3)) {
      hasDepth_ = true;
      out_ += "@group(1) @binding(3) var dtex: texture_depth_2d;\n@group(1) @binding(4) var csamp: sampler_comparison;\n";
    }
    if (compute && rnd_.OneIn(3)) {
      hasStorageTexture_ = true;
      out_ += "@group(1) @binding(5) var stex: texture_storage_2d<rgba8unorm, write>;\n";
    }
    if (compute && rnd_.OneIn(2)) {
      hasWorkgroupAtomic_ = true;
      out_ += "var<workgroup> wg_count: atomic<u32>;\n";
    }
    out_ += "\n";
  }

  // Writes one function and records its signature. Parameters and prologue variables stay in scope
  // until the final return is written, then vars_ goes back to the globals.
  void Helper() {
    Function f;
    f.Name = Fresh("fun");
    std::string header = "fn " + f.Name + "(";
    const size_t scope = vars_.size();
    for (int i = rnd_.Below(3); i > 0; --i) {
      const Type t = AnyValueType(false);
      const std::string name = Fresh("a");
      if (f.Pointer < 0 && rnd_.OneIn(3)) {
        // One pointer at most: two could alias.
        f.Pointer = static_cast<int>(f.Params.size());
        header += (f.Params.empty() ? "" : ", ") + name + ": ptr<function, " + Spell(t) + ">";
        // The name includes the dereference, so the other code can treat the parameter like any
        // variable and write "(*a3)[1]" or "(*a3).x". It is mutable, and writes go to the caller's
        // variable.
        vars_.push_back(Var{"(*" + name + ")", t, true, false});
      } else {
        header += (f.Params.empty() ? "" : ", ") + name + ": " + Spell(t);
        vars_.push_back(Var{name, t, false, false});
      }
      f.Params.push_back(t);
    }
    header += ")";
    f.HasResult = !rnd_.OneIn(4);
    if (f.HasResult) {
      f.Result = AnyValueType(false);
      header += " -> " + Spell(f.Result);
      result_ = f.Result;
    }
    // Helpers may be called from any stage: no stage-only built-ins or resources.
    const bool atomic = hasWorkgroupAtomic_, storage = hasWriteStorage_, storageTexture = hasStorageTexture_;
    // With these flags cleared the expression and statement rules cannot pick such resources. They
    // are restored after the body, because the compute entry point still needs them.
    hasWorkgroupAtomic_ = hasWriteStorage_ = hasStorageTexture_ = false;
    stage_ = Stage::None;
    Line(0, header + " {");
    Prologue(1);
    Block(1, 2, 2 + rnd_.Below(4));
    // Control may fall through the whole body, so a function with a result always ends in an
    // unconditional return.
    if (f.HasResult) Line(1, fmt::format("return {};", Expr(f.Result, 2)));
    Line(0, "}\n");
    hasWorkgroupAtomic_ = atomic, hasWriteStorage_ = storage, hasStorageTexture_ = storageTexture;
    result_.reset();
    vars_.resize(scope);
    functions_.push_back(std::move(f));
  }

  void Body(Stage stage) {
    stage_ = stage;
    Prologue(1);
    Block(1, 3, 3 + rnd_.Below(5));
  }

  void VertexEntry() {
    const size_t scope = vars_.size();
    Line(0, "@vertex");
    Line(0, "fn vs_main(@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32, @location(0) pos_in: vec4<f32>, "
            "@location(1) attr: vec2<u32>) -> VsOut {");
    vars_.push_back(Var{"vi", ScalarType(Scalar::U32), false, false});
    vars_.push_back(Var{"ii", ScalarType(Scalar::U32), false, false});
    vars_.push_back(Var{"pos_in", VectorType(Scalar::F32, 4), false, false});
    vars_.push_back(Var{"attr", VectorType(Scalar::U32, 2), false, false});
    Body(Stage::Vertex);
    // The output variable is not added to the environment, so the expressions assigned to its
    // members cannot read it.
    Line(1, "var o: VsOut;");
    Line(1, fmt::format("o.pos = {};", Expr(VectorType(Scalar::F32, 4), 2)));
    Line(1, fmt::format("o.c = {};", Expr(VectorType(Scalar::F32, 4), 2)));
    Line(1, fmt::format("o.k = {};", Expr(ScalarType(Scalar::U32), 2)));
    Line(1, "return o;");
    Line(0, "}\n");
    vars_.resize(scope);
  }

  void FragmentEntry() {
    const size_t scope = vars_.size();
    const bool depth = rnd_.OneIn(3);
    if (depth) out_ += "struct FsOut {\n  @location(0) c: vec4<f32>,\n  @builtin(frag_depth) d: f32,\n}\n\n";
    Line(0, "@fragment");
    Line(0, fmt::format("fn fs_main(vin: VsOut, @builtin(front_facing) ff: bool) -> {} {{",
                        depth ? "FsOut" : "@location(0) vec4<f32>"));
    // The input struct is recorded member by member, which lets vector members take part in
    // swizzles; the struct as a whole is never used as a value.
    vars_.push_back(Var{"vin.pos", VectorType(Scalar::F32, 4), false, false});
    vars_.push_back(Var{"vin.c", VectorType(Scalar::F32, 4), false, false});
    vars_.push_back(Var{"vin.k", ScalarType(Scalar::U32), false, false});
    vars_.push_back(Var{"ff", ScalarType(Scalar::Bool), false, false});
    result_ = VectorType(Scalar::F32, 4);
    // An early return writes a bare vec4<f32>, which does not match FsOut. Clearing result_ turns
    // those returns off when the depth output is present.
    if (depth) result_.reset();
    Body(Stage::Fragment);
    if (depth) {
      Line(1, fmt::format("return FsOut({}, {});", Expr(VectorType(Scalar::F32, 4), 2), Expr(ScalarType(Scalar::F32), 2)));
    } else {
      Line(1, fmt::format("return {};", Expr(VectorType(Scalar::F32, 4), 2)));
    }
    Line(0, "}\n");
    result_.reset();
    vars_.resize(scope);
  }

  void ComputeEntry() {
    const size_t scope = vars_.size();
    // The sizes are 1 to 64 by 1 or 2 by 1, so a workgroup has at most 128 invocations, within the
    // WebGPU default limit of 256.
    Line(0, fmt::format("@compute @workgroup_size({}, {}, {})", 1 << rnd_.Below(7), 1 + rnd_.Below(2), 1));
    Line(0, "fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) li: u32) {");
    vars_.push_back(Var{"gid", VectorType(Scalar::U32, 3), false, false});
    vars_.push_back(Var{"li", ScalarType(Scalar::U32), false, false});
    if (rnd_.OneIn(2)) {
      // Declared here, so only the compute entry point (not a helper) reads it.
      Type t = AnyValueType(false);
      t.Length = 2 + rnd_.Below(15);
      const std::string name = Fresh("wg");
      // The function header is already in out_, so the declaration goes to the very front to land
      // at module scope. WGSL allows module-scope declarations in any order.
      out_.insert(0, fmt::format("var<workgroup> {}: {};\n", name, Spell(t)));
      vars_.push_back(Var{name, t, true, false});
    }
    if (hasWorkgroupAtomic_ && rnd_.OneIn(2)) {
      stage_ = Stage::Compute;
      Line(1, "workgroupBarrier();");
    }
    Body(Stage::Compute);
    // Barriers must be reached by all invocations of a workgroup. Both are written at the top
    // level of the function, and no early return is generated for this stage.
    if (rnd_.OneIn(2)) Line(1, "storageBarrier();");
    Line(0, "}\n");
    vars_.resize(scope);
  }

  Random rnd_;
  std::string out_;
  int counter_ = 0;
  // GLSL-list names already handed out; numbered names need no entry, as counter_ keeps them
  // apart.
  std::set<std::string> used_;
};

}  // namespace

// Each call starts from a new Generator, so nothing carries over between modules and the seed is
// the only input.
std::string GenerateModule(uint64_t seed) { return Generator(seed).Module(); }

}  // namespace qelm::fuzz
