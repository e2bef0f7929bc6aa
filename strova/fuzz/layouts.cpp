#include "strova/fuzz/layouts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing/random.h"
#include "proxel/types.h"

namespace strova::fuzz {
namespace {
// Named, so that the batched builds can put this file beside the other generators.
namespace laid_out {

using base::testing::Rng;

enum class Kind : uint8_t { Scalar, Vector, Matrix, Array, Struct, Atomic };
enum class Scalar : uint8_t { I32, U32, F32 };
// Where a type is bound: each allows its own types (atomics only in read_write storage,
// runtime-sized arrays only in storage) and uniform has extra layout rules.
enum class Space : uint8_t { Uniform, ReadStorage, Storage };

uint32_t RoundUp(uint32_t align, uint32_t v) { return (v + align - 1) / align * align; }

struct Member {
  std::string name;
  int type = -1;
  uint32_t align = 0, size = 0;  // after @align and @size
  uint32_t offset = 0;
  std::string attributes;  // "@align(16) @size(32) " or empty
};

// A type and its WGSL layout: alignment and size in bytes (a runtime-sized array's size
// is its stride, the least a binding holds).
struct Type {
  Kind kind{};
  Scalar scalar{};
  uint32_t n = 0;     // vector components, matrix columns
  uint32_t rows = 0;  // matrix rows
  int elem = -1;      // array element
  uint32_t count = 0; // array elements; 0 for a runtime-sized array
  std::string name;   // struct
  std::vector<Member> members;
  uint32_t align = 4, size = 4;
  bool atomic = false;   // is or holds an atomic
  bool runtime = false;  // is or ends in a runtime-sized array
};

// A step from a value to one of its parts.
struct Seg {
  enum { Member, Index, Component } kind;
  std::string member;
  uint32_t index = 0;
};

// A part of a bound value: how to reach it, its type and its offset from the binding.
struct Node {
  std::vector<Seg> path;
  int type = -1;
  uint32_t offset = 0;
};

// One leaf's 32 bits in a value built or read; in walk order.
using Leaves = std::vector<uint32_t>;

class Types {
 public:
  const Type& operator[](int i) const { return types_[static_cast<size_t>(i)]; }
  int Size() const { return static_cast<int>(types_.size()); }

  int ScalarOf(Scalar s) { return Intern(Shape(Kind::Scalar, s, 4, 4)); }
  int AtomicOf(Scalar s) {
    Type t = Shape(Kind::Atomic, s, 4, 4);
    t.atomic = true;
    return Intern(std::move(t));
  }
  int VectorOf(Scalar s, uint32_t n) {
    Type t = Shape(Kind::Vector, s, n == 2 ? 8 : 16, 4 * n);
    t.n = n;
    return Intern(std::move(t));
  }
  int MatrixOf(uint32_t columns, uint32_t rows) {
    const uint32_t align = rows == 2 ? 8 : 16;
    Type t = Shape(Kind::Matrix, Scalar::F32, align, columns * RoundUp(align, 4 * rows));
    t.n = columns;
    t.rows = rows;
    return Intern(std::move(t));
  }
  int ArrayOf(int elem, uint32_t count) {
    const Type& e = (*this)[elem];
    const uint32_t stride = RoundUp(e.align, e.size);
    Type t = Shape(Kind::Array, Scalar::I32, e.align, count ? count * stride : stride);
    t.elem = elem;
    t.count = count;
    t.atomic = e.atomic;
    t.runtime = count == 0;
    return Intern(std::move(t));
  }
  // A struct of `members` (names, types and attribute values set), laid out here.
  int StructOf(std::string name, std::vector<Member> members) {
    Type t = Shape(Kind::Struct, Scalar::I32, 1, 0);
    t.name = std::move(name);
    uint32_t pos = 0, align = 1;
    for (Member& m : members) {
      m.offset = RoundUp(m.align, pos);
      pos = m.offset + m.size;
      align = std::max(align, m.align);
      t.atomic = t.atomic || (*this)[m.type].atomic;
      t.runtime = (*this)[m.type].runtime;
    }
    t.members = std::move(members);
    t.align = align;
    t.size = RoundUp(align, pos);
    types_.push_back(std::move(t));
    return Size() - 1;
  }

  uint32_t Stride(int array) const {
    const Type& e = (*this)[(*this)[array].elem];
    return RoundUp(e.align, e.size);
  }

  std::string Name(int i) const {
    const Type& t = (*this)[i];
    static constexpr std::array<std::string_view, 3> kScalars = {"i32", "u32", "f32"};
    const std::string_view s = kScalars[static_cast<size_t>(t.scalar)];
    switch (t.kind) {
      case Kind::Scalar: return std::string(s);
      case Kind::Atomic: return fmt::format("atomic<{}>", s);
      case Kind::Vector: return fmt::format("vec{}<{}>", t.n, s);
      case Kind::Matrix: return fmt::format("mat{}x{}<f32>", t.n, t.rows);
      case Kind::Array:
        return t.count ? fmt::format("array<{}, {}>", Name(t.elem), t.count) : fmt::format("array<{}>", Name(t.elem));
      case Kind::Struct: return t.name;
    }
    return {};
  }

  // Why `t` breaks the uniform address space's rules, or empty.
  std::string UniformFault(int i) const {
    const Type& t = (*this)[i];
    if (t.atomic || t.runtime) return "atomic or runtime-sized";
    if (t.kind == Kind::Array) {
      if (Stride(i) % 16 != 0) return fmt::format("{}: stride {}", Name(i), Stride(i));
      return UniformFault(t.elem);
    }
    if (t.kind != Kind::Struct) return {};
    for (size_t m = 0; m < t.members.size(); ++m) {
      const Member& mem = t.members[m];
      const Type& mt = (*this)[mem.type];
      if ((mt.kind == Kind::Struct || mt.kind == Kind::Array) && mem.offset % 16 != 0) {
        return fmt::format("{}.{} at {}", t.name, mem.name, mem.offset);
      }
      if (mt.kind == Kind::Struct && m + 1 < t.members.size() && t.members[m + 1].offset < mem.offset + RoundUp(16, mt.size)) {
        return fmt::format("{}.{} at {} after a struct", t.name, t.members[m + 1].name, t.members[m + 1].offset);
      }
      if (std::string f = UniformFault(mem.type); !f.empty()) return f;
    }
    return {};
  }

  // Visits `t` at `offset` and then every part of it, depth first; a runtime-sized array
  // holds `runtimeCount` elements.
  void Walk(int t, uint32_t offset, uint32_t runtimeCount, std::vector<Seg>& path, const std::function<void(const Node&)>& visit) {
    visit(Node{path, t, offset});
    const Type ty = (*this)[t];
    auto part = [&](Seg seg, int type, uint32_t at) {
      path.push_back(std::move(seg));
      Walk(type, at, runtimeCount, path, visit);
      path.pop_back();
    };
    switch (ty.kind) {
      case Kind::Vector:
        for (uint32_t c = 0; c < ty.n; ++c) part({Seg::Component, {}, c}, ScalarOf(ty.scalar), offset + 4 * c);
        break;
      case Kind::Matrix: {
        const int column = VectorOf(Scalar::F32, ty.rows);
        for (uint32_t c = 0; c < ty.n; ++c) part({Seg::Index, {}, c}, column, offset + c * RoundUp(ty.align, 4 * ty.rows));
        break;
      }
      case Kind::Array: {
        const uint32_t stride = Stride(t);
        for (uint32_t e = 0; e < (ty.count ? ty.count : runtimeCount); ++e) part({Seg::Index, {}, e}, ty.elem, offset + e * stride);
        break;
      }
      case Kind::Struct:
        for (const Member& m : ty.members) part({Seg::Member, m.name, 0}, m.type, offset + m.offset);
        break;
      default: break;
    }
  }

 private:
  static Type Shape(Kind kind, Scalar scalar, uint32_t align, uint32_t size) {
    Type t;
    t.kind = kind;
    t.scalar = scalar;
    t.align = align;
    t.size = size;
    return t;
  }
  int Intern(Type t) {
    for (int i = 0; i < Size(); ++i) {
      const Type& o = (*this)[i];
      if (o.kind == t.kind && o.kind != Kind::Struct && o.scalar == t.scalar && o.n == t.n && o.rows == t.rows &&
          o.elem == t.elem && o.count == t.count) {
        return i;
      }
    }
    types_.push_back(std::move(t));
    return Size() - 1;
  }

  std::vector<Type> types_;
};

bool IsLeaf(const Type& t) { return t.kind == Kind::Scalar || t.kind == Kind::Atomic; }

// A bound buffer: its variable, type and place in the buffer that holds it.
struct Binding {
  std::string var;
  int type = -1;
  Space space{};
  uint32_t offset = 0, size = 0;
  uint32_t runtimeCount = 0;   // elements of its runtime-sized array, if any
  uint32_t runtimeOffset = 0;  // where that array starts
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed * 0x9E3779B97F4A7C15ULL + 0x4c41594f) {}

  // A type for `space`; `repair` is the chance out of 8 that a uniform member or element
  // is made to follow the uniform rules.
  int MakeType(int depth, Space space, int repair = 7) {
    if (depth <= 0 || rng_.OneIn(3)) return Leaf(space);
    if (rng_.OneIn(2)) return MakeStruct(depth - 1, space, repair);
    for (int tries = 0;; ++tries) {
      const int elem = MakeType(depth - 1, space, repair);
      const int a = types_.ArrayOf(elem, static_cast<uint32_t>(1 + rng_.Below(3)));
      if (space != Space::Uniform || tries >= 4 || types_.Stride(a) % 16 == 0 || rng_.Below(8) >= static_cast<uint64_t>(repair)) {
        return a;
      }
    }
  }

  int Leaf(Space space) {
    const auto scalar = static_cast<Scalar>(rng_.Below(3));
    switch (rng_.Below(space == Space::Storage ? 8 : 7)) {
      case 0: case 1: return types_.ScalarOf(scalar);
      case 2: case 3: case 4: return types_.VectorOf(scalar, static_cast<uint32_t>(2 + rng_.Below(3)));
      case 5: case 6: {
        // Two-row matrices too, in a uniform buffer as well: WGSL puts their columns 8
        // bytes apart, where OpenGL's std140 (and Vulkan's uniform layout without
        // uniformBufferStandardLayout) would put them 16 apart.
        const auto rows = 2 + static_cast<uint32_t>(rng_.Below(3));
        return types_.MatrixOf(static_cast<uint32_t>(2 + rng_.Below(3)), rows);
      }
      default: return types_.AtomicOf(rng_.OneIn(2) ? Scalar::I32 : Scalar::U32);
    }
  }

  // A struct for `space`, maybe one made before; with `runtimeLast` it ends in a
  // runtime-sized array. A `root` struct is a binding's type.
  int MakeStruct(int depth, Space space, int repair = 7, bool runtimeLast = false, bool root = false) {
    if (!runtimeLast && !structs_.empty() && rng_.OneIn(3)) {
      const int s = structs_[rng_.Below(structs_.size())];
      if ((space == Space::Storage || !types_[s].atomic) && (space != Space::Uniform || types_.UniformFault(s).empty())) return s;
    }
    std::vector<Member> members;
    const uint64_t n = 1 + rng_.Below(4);
    for (uint64_t i = 0; i < n; ++i) {
      Member m{fmt::format("m{}", i), MakeType(depth, space, repair), 0, 0, 0, {}};
      const Type& t = types_[m.type];
      const bool fix = space == Space::Uniform && rng_.Below(8) < static_cast<uint64_t>(repair);
      m.align = t.align;
      m.size = t.size;
      const bool attributes = !plain_ || root;
      if (attributes && rng_.OneIn(5)) m.align = t.align << (1 + rng_.Below(2));
      if (fix && (t.kind == Kind::Struct || t.kind == Kind::Array)) m.align = std::max(m.align, 16u);
      if (attributes && rng_.OneIn(5)) m.size = t.size + 4 * static_cast<uint32_t>(1 + rng_.Below(4));
      if (fix && t.kind == Kind::Struct) m.size = RoundUp(16, m.size);
      if (m.align != t.align) m.attributes += fmt::format("@align({}) ", m.align);
      if (m.size != t.size) m.attributes += fmt::format("@size({}) ", m.size);
      members.push_back(std::move(m));
    }
    if (runtimeLast) {
      const int elem = MakeType(depth, space, repair);
      const int a = types_.ArrayOf(elem, 0);
      members.push_back(Member{"rt", a, types_[a].align, types_[a].size, 0, {}});
    }
    const int s = types_.StructOf(fmt::format("S{}", named_++), std::move(members));
    std::string decl = fmt::format("struct {} {{\n", types_[s].name);
    for (const Member& m : types_[s].members) decl += fmt::format("  {}{}: {},\n", m.attributes, m.name, types_.Name(m.type));
    decls_ += decl + "};\n";
    if (!types_[s].runtime && !(plain_ && root)) structs_.push_back(s);
    return s;
  }

  // The type of a storage binding: a struct, maybe ending in a runtime-sized array, a
  // runtime-sized array alone, or any other type.
  int StorageRoot(Space space) {
    switch (rng_.Below(6)) {
      case 0: return types_.ArrayOf(MakeType(2, space), 0);
      case 1: return MakeType(2, space);
      case 2: case 3: return MakeStruct(2, space, 7, true, true);
      default: return MakeStruct(2, space, 7, false, true);
    }
  }

  Program Generate(uint64_t seed);

  // A module whose uniform (or, for a too small @align, storage) binding has a type that
  // WGSL refuses there; what it breaks in `why`.
  std::string Invalid(std::string* why);

 private:
  // The WGSL of a step; indices constant, constant of another integer type or dynamic.
  std::string Step(const Seg& s, bool mayBeDynamic) {
    if (s.kind == Seg::Member) return "." + s.member;
    if (s.kind == Seg::Component && rng_.OneIn(2)) return std::string(".") + "xyzw"[s.index];
    switch (rng_.Below(mayBeDynamic ? 4 : 3)) {
      case 0: return fmt::format("[{}]", s.index);
      case 1: return fmt::format("[{}i]", s.index);
      case 2: return fmt::format("[{}u]", s.index);
      default: return fmt::format("[lid + {}u]", s.index);
    }
  }
  std::string Path(const std::vector<Seg>& path, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += Step(path[i], true);
    return out;
  }
  static std::string Bits(Scalar s, std::string_view e) {
    return s == Scalar::U32 ? std::string(e) : fmt::format("bitcast<u32>({})", e);
  }
  static std::string Literal(Scalar s, uint32_t bits) {
    switch (s) {
      case Scalar::U32: return fmt::format("{:#x}u", bits);
      case Scalar::I32: return fmt::format("bitcast<i32>({:#x}u)", bits);
      default: return fmt::format("bitcast<f32>({:#x}u)", bits);
    }
  }
  // 32 bits that a leaf of `s` may hold and every backend keeps: an f32 is a normal
  // number of moderate size.
  uint32_t Value(Scalar s) {
    const auto r = static_cast<uint32_t>(rng_.Next());
    if (s != Scalar::F32) return r;
    return (r & 0x807FFFFFu) | ((100u + (r >> 23) % 56u) << 23);
  }
  // A WGSL expression building a value of `t` (no atomic, no runtime-sized array), its
  // leaves' bits appended to `leaves`.
  std::string Construct(int t, Leaves& leaves) {
    const Type ty = types_[t];
    std::string args;
    auto add = [&](int part) { args += (args.empty() ? "" : ", ") + Construct(part, leaves); };
    switch (ty.kind) {
      case Kind::Scalar: leaves.push_back(Value(ty.scalar)); return Literal(ty.scalar, leaves.back());
      case Kind::Vector: for (uint32_t c = 0; c < ty.n; ++c) add(types_.ScalarOf(ty.scalar)); break;
      case Kind::Matrix: for (uint32_t c = 0; c < ty.n; ++c) add(types_.VectorOf(Scalar::F32, ty.rows)); break;
      case Kind::Array: for (uint32_t e = 0; e < ty.count; ++e) add(ty.elem); break;
      case Kind::Struct: for (const Member& m : ty.members) add(m.type); break;
      default: break;
    }
    return fmt::format("{}({})", types_.Name(t), args);
  }

  // Every leaf read of `b` into the output words; `image` is the buffer holding it.
  void ReadAll(const Binding& b, const std::vector<uint8_t>& image, std::string& body, std::vector<uint32_t>& words);
  // Stores into `b` (read_write storage), applied to `image` and `mask`.
  void Stores(const Binding& b, const std::vector<Binding>& sources, const std::vector<uint8_t>& sourceImage,
              std::vector<uint8_t>& image, std::vector<uint8_t>& mask, std::string& body);

  Rng rng_;
  Types types_;
  // @align and @size only on a binding's own members, not inside nested structs.
  bool plain_ = false;
  std::vector<int> structs_;  // the structs a member may reuse
  int named_ = 0;
  std::string decls_;
};

std::vector<Node> Nodes(Types& types, const Binding& b) {
  std::vector<Node> nodes;
  std::vector<Seg> path;
  types.Walk(b.type, b.offset, b.runtimeCount, path, [&](const Node& n) { nodes.push_back(n); });
  return nodes;
}

uint32_t Word(const std::vector<uint8_t>& image, uint32_t at) {
  uint32_t v;
  std::memcpy(&v, image.data() + at, 4);
  return v;
}

void Generator::ReadAll(const Binding& b, const std::vector<uint8_t>& image, std::string& body, std::vector<uint32_t>& words) {
  for (const Node& leaf : Nodes(types_, b)) {
    const Type lt = types_[leaf.type];
    if (!IsLeaf(lt)) continue;
    // The part read whole (by value, into a variable, or through a pointer) before the
    // rest of the path: the binding itself or any part on the way to the leaf.
    const size_t k = rng_.Below(leaf.path.size() + 1);
    // The type at the split: walk the path again.
    int t = b.type;
    for (size_t i = 0; i < k; ++i) {
      const Type ty = types_[t];
      if (ty.kind == Kind::Struct) {
        for (const Member& m : ty.members) {
          if (m.name == leaf.path[i].member) t = m.type;
        }
      } else if (ty.kind == Kind::Vector) {
        t = types_.ScalarOf(ty.scalar);
      } else if (ty.kind == Kind::Matrix) {
        t = types_.VectorOf(Scalar::F32, ty.rows);
      } else {
        t = types_[t].elem;
      }
    }
    const Type at = types_[t];
    // Whole loads of large parts, one per leaf, make shaders that drivers take minutes to
    // compile; those are reached through pointers instead.
    const bool loadable = !at.atomic && !at.runtime && at.size <= 128;
    const bool addressable = k == 0 || leaf.path[k - 1].kind != Seg::Component;
    const std::string prefix = b.var + Path(leaf.path, 0, k), suffix = Path(leaf.path, k, leaf.path.size());
    const size_t w = words.size();
    const Scalar s = lt.scalar;
    auto read = [&](const std::string& e) { return lt.kind == Kind::Atomic ? fmt::format("atomicLoad(&{})", e) : e; };
    switch (rng_.Below(4)) {
      case 1:
        if (loadable) {
          body += fmt::format("  {{ let v = {}; o[{}] = {}; }}\n", prefix, w, Bits(s, "v" + suffix));
          break;
        }
        [[fallthrough]];
      case 2:
        if (loadable) {
          body += fmt::format("  {{ var v = {}; o[{}] = {}; }}\n", prefix, w, Bits(s, "v" + suffix));
          break;
        }
        [[fallthrough]];
      case 3:
        if (addressable) {
          body += fmt::format("  {{ let p = &{}; o[{}] = {}; }}\n", prefix, w, Bits(s, read("(*p)" + suffix)));
          break;
        }
        [[fallthrough]];
      default: body += fmt::format("  o[{}] = {};\n", w, Bits(s, read(prefix + suffix))); break;
    }
    words.push_back(Word(image, leaf.offset));
  }
  if (b.runtimeCount != 0) {
    const std::string array = types_[b.type].kind == Kind::Array ? b.var : b.var + ".rt";
    if (rng_.OneIn(2)) {
      body += fmt::format("  o[{}] = arrayLength(&{});\n", words.size(), array);
    } else {
      body += fmt::format("  {{ let p = &{}; o[{}] = arrayLength(p); }}\n", array, words.size());
    }
    words.push_back(b.runtimeCount);
  }
}

void Generator::Stores(const Binding& b, const std::vector<Binding>& sources, const std::vector<uint8_t>& sourceImage,
                       std::vector<uint8_t>& image, std::vector<uint8_t>& mask, std::string& body) {
  const std::vector<Node> nodes = Nodes(types_, b);
  auto leavesOf = [&](const Node& n) {
    std::vector<Node> out;
    std::vector<Seg> path;
    types_.Walk(n.type, n.offset, b.runtimeCount, path, [&](const Node& p) {
      if (IsLeaf(types_[p.type])) out.push_back(p);
    });
    return out;
  };
  const uint64_t stores = 1 + rng_.Below(10);
  for (uint64_t i = 0; i < stores; ++i) {
    const Node& n = nodes[rng_.Below(nodes.size())];
    const Type t = types_[n.type];
    if (t.runtime) continue;
    const std::string path = b.var + Path(n.path, 0, n.path.size());
    const bool component = !n.path.empty() && n.path.back().kind == Seg::Component;
    Leaves values;
    std::string value;
    if (t.kind == Kind::Atomic) {
      values.push_back(Value(t.scalar));
      body += fmt::format("  atomicStore(&{}, {});\n", path, Literal(t.scalar, values[0]));
    } else if (t.atomic) {
      continue;
    } else {
      // A copy of a part of the same type from the read bindings, or a built value.
      std::vector<std::pair<const Binding*, Node>> same;
      for (const Binding& src : sources) {
        for (const Node& m : Nodes(types_, src)) {
          if (m.type == n.type && !types_[m.type].runtime) same.emplace_back(&src, m);
        }
      }
      if (!same.empty() && rng_.OneIn(3)) {
        const auto& [src, m] = same[rng_.Below(same.size())];
        value = src->var + Path(m.path, 0, m.path.size());
        for (const Node& leaf : leavesOf(m)) values.push_back(Word(sourceImage, leaf.offset));
      } else {
        value = Construct(n.type, values);
      }
      if (!component && rng_.OneIn(3)) {
        body += fmt::format("  {{ let p = &{}; *p = {}; }}\n", path, value);
      } else {
        body += fmt::format("  {} = {};\n", path, value);
      }
    }
    // A whole struct, array or matrix may leave anything in its padding.
    if (t.kind == Kind::Struct || t.kind == Kind::Array || t.kind == Kind::Matrix) {
      std::fill(mask.begin() + n.offset, mask.begin() + n.offset + t.size, 0);
    }
    const std::vector<Node> leaves = leavesOf(n);
    for (size_t l = 0; l < leaves.size(); ++l) {
      std::memcpy(image.data() + leaves[l].offset, &values[l], 4);
      std::fill(mask.begin() + leaves[l].offset, mask.begin() + leaves[l].offset + 4, 1);
    }
  }
}

constexpr uint32_t kOffsetAlignment = 256;  // the default limit of both binding offsets

Program Generator::Generate(uint64_t seed) {
  Program p;
  p.seed = seed;
  plain_ = rng_.OneIn(2);
  std::vector<Binding> reads(2);
  Binding w{"w"};
  // Types small enough that reading every leaf stays quick.
  for (int tries = 0; tries < 20; ++tries) {
    types_ = Types();
    structs_.clear();
    named_ = 0;
    decls_.clear();
    reads[0] = {"u", -1, Space::Uniform};
    for (int u = 0; u < 20; ++u) {
      reads[0].type = rng_.OneIn(4) ? MakeType(2, Space::Uniform) : MakeStruct(2, Space::Uniform, 7, false, true);
      if (types_.UniformFault(reads[0].type).empty()) break;
      reads[0].type = types_.VectorOf(Scalar::F32, 4);
    }
    reads[1] = {"s", StorageRoot(Space::ReadStorage), Space::ReadStorage};
    w = {"w", StorageRoot(Space::Storage), Space::Storage};
    size_t leaves = 0;
    for (Binding* b : {&reads[0], &reads[1], &w}) {
      b->runtimeCount = types_[b->type].runtime ? static_cast<uint32_t>(1 + rng_.Below(3)) : 0;
      leaves += Nodes(types_, *b).size();
    }
    if (leaves < 400) break;
  }
  // Places in the buffers: u and s in one buffer A, w in buffer B, at offsets of 256.
  auto place = [&](Binding& b, uint32_t from) {
    const Type& t = types_[b.type];
    b.offset = RoundUp(kOffsetAlignment, from) + kOffsetAlignment * static_cast<uint32_t>(rng_.Below(3));
    if (t.runtime) {
      const int array = t.kind == Kind::Array ? b.type : t.members.back().type;
      const uint32_t stride = types_.Stride(array);
      b.runtimeOffset = t.kind == Kind::Array ? 0 : t.members.back().offset;
      // At least the struct's size with one element, as WGSL counts it (rounded up to the
      // struct's alignment); arrayLength counts the whole elements that fit.
      b.size = std::max(b.runtimeOffset + b.runtimeCount * stride + 4 * static_cast<uint32_t>(rng_.Below(stride / 4)),
                        RoundUp(t.align, b.runtimeOffset + stride));
      b.runtimeCount = (b.size - b.runtimeOffset) / stride;
    } else {
      b.size = t.size + (rng_.OneIn(2) ? 0 : 16 * static_cast<uint32_t>(rng_.Below(3)));
    }
    return b.offset + b.size;
  };
  uint32_t end = place(reads[0], 0);
  end = place(reads[1], end);
  const uint32_t sizeA = RoundUp(4, end + 4 * static_cast<uint32_t>(rng_.Below(16)));
  const uint32_t sizeB = RoundUp(4, place(w, 0) + 4 * static_cast<uint32_t>(rng_.Below(16)));
  // Patterned bytes; every f32 leaf read holds a number every backend keeps exactly.
  std::vector<uint8_t> a(sizeA), bImage(sizeB);
  for (uint8_t& v : a) v = static_cast<uint8_t>(rng_.Next());
  for (uint8_t& v : bImage) v = static_cast<uint8_t>(rng_.Next());
  for (const Binding& r : reads) {
    for (const Node& n : Nodes(types_, r)) {
      if (IsLeaf(types_[n.type])) {
        const uint32_t v = Value(types_[n.type].scalar);
        std::memcpy(a.data() + n.offset, &v, 4);
      }
    }
  }

  std::string body;
  std::vector<uint32_t> words;
  // Node offsets are from the start of the buffer that holds the binding.
  for (const Binding& r : reads) ReadAll(r, a, body, words);
  std::vector<uint8_t> bWant = bImage, bMask(sizeB, 1);
  Stores(w, reads, a, bWant, bMask, body);

  const std::string wgsl = fmt::format(
      "{}@group(0) @binding(0) var<storage, read_write> o: array<u32>;\n"
      "@group(0) @binding(1) var<uniform> u: {};\n"
      "@group(0) @binding(2) var<storage, read> s: {};\n"
      "@group(0) @binding(3) var<storage, read_write> w: {};\n"
      "@compute @workgroup_size(1) fn main(@builtin(local_invocation_index) lid: u32) {{\n{}}}\n",
      decls_, types_.Name(reads[0].type), types_.Name(reads[1].type), types_.Name(w.type), body);

  auto add = [&](Call c) {
    p.calls.push_back(std::move(c));
    return static_cast<int32_t>(p.calls.size() - 1);
  };
  using BU = proxel::BufferUsage;
  using BT = proxel::BufferBindingType;
  Call module = MakeCall(Op::CreateShaderModule, {}, {}, Expect::Accepted);
  module.data = wgsl;
  const int32_t shader = add(std::move(module));
  Call bgl = MakeCall(Op::CreateBindGroupLayout, {}, {{"n", 4}});
  const std::array<BT, 4> kinds = {BT::Storage, BT::Uniform, BT::ReadOnlyStorage, BT::Storage};
  for (size_t i = 0; i < kinds.size(); ++i) {
    bgl.Set(fmt::format("e{}.visibility", i), Num(proxel::ShaderStage::Compute))
        .Set(fmt::format("e{}.kind", i), 1)
        .Set(fmt::format("e{}.type", i), Num(kinds[i]));
  }
  const int32_t group = add(std::move(bgl));
  const int32_t layout = add(MakeCall(Op::CreatePipelineLayout, {group}));
  add(MakeCall(Op::CreateComputePipeline, {layout, shader}, {}, Expect::Accepted));
  const int32_t pipeline = static_cast<int32_t>(p.calls.size() - 1);
  const uint32_t outSize = 4 * static_cast<uint32_t>(std::max<size_t>(words.size(), 1));
  const int32_t bufA = add(MakeCall(Op::CreateBuffer, {}, {{"size", sizeA}, {"usage", Num(BU::Uniform | BU::Storage | BU::CopyDst)}}));
  const int32_t bufB = add(MakeCall(Op::CreateBuffer, {}, {{"size", sizeB}, {"usage", Num(BU::Storage | BU::CopySrc | BU::CopyDst)}}));
  const int32_t bufO = add(MakeCall(Op::CreateBuffer, {}, {{"size", outSize}, {"usage", Num(BU::Storage | BU::CopySrc | BU::CopyDst)}}));
  auto write = [&](int32_t buffer, const std::vector<uint8_t>& bytes) {
    Call c = MakeCall(Op::WriteBuffer, {buffer}, {{"size", static_cast<double>(bytes.size())}});
    c.data.assign(bytes.begin(), bytes.end());
    add(std::move(c));
  };
  write(bufA, a);
  write(bufB, bImage);
  write(bufO, std::vector<uint8_t>(outSize, 0));
  Call bind = MakeCall(Op::CreateBindGroup, {group, bufO, bufA, bufA, bufB}, {{"e0.size", outSize}}, Expect::Accepted);
  for (size_t i = 0; i < 3; ++i) {
    const Binding& b = i < 2 ? reads[i] : w;
    bind.Set(fmt::format("e{}.offset", i + 1), b.offset).Set(fmt::format("e{}.size", i + 1), b.size);
  }
  const int32_t bindGroup = add(std::move(bind));
  const int32_t enc = add(MakeCall(Op::CreateCommandEncoder, {}));
  const int32_t pass = add(MakeCall(Op::BeginComputePass, {enc}));
  add(MakeCall(Op::SetPipeline, {pass, pipeline}));
  add(MakeCall(Op::SetBindGroup, {pass, bindGroup}, {{"index", 0}}, Expect::Accepted));
  add(MakeCall(Op::Dispatch, {pass}, {{"x", 1}, {"y", 1}, {"z", 1}}, Expect::Accepted));
  add(MakeCall(Op::End, {pass}, {}, Expect::Accepted));
  const int32_t readO = add(MakeCall(Op::CreateBuffer, {}, {{"size", outSize}, {"usage", Num(BU::MapRead | BU::CopyDst)}}));
  const int32_t readB = add(MakeCall(Op::CreateBuffer, {}, {{"size", sizeB}, {"usage", Num(BU::MapRead | BU::CopyDst)}}));
  add(MakeCall(Op::CopyBufferToBuffer, {enc, bufO, readO}, {{"size", outSize}}));
  add(MakeCall(Op::CopyBufferToBuffer, {enc, bufB, readB}, {{"size", sizeB}}));
  const int32_t cb = add(MakeCall(Op::Finish, {enc}));
  add(MakeCall(Op::Submit, {cb}));
  std::vector<uint8_t> oWant(outSize, 0);
  std::memcpy(oWant.data(), words.data(), words.size() * 4);
  Call readOut = MakeCall(Op::ReadBuffer, {readO}, {{"size", outSize}});
  readOut.data = ExpectBytes(oWant, std::vector<uint8_t>(outSize, 1));
  add(std::move(readOut));
  Call readW = MakeCall(Op::ReadBuffer, {readB}, {{"size", sizeB}});
  readW.data = ExpectBytes(bWant, bMask);
  add(std::move(readW));

  // A module WGSL refuses, on the same pipeline layout.
  std::string why;
  Call bad = MakeCall(Op::CreateShaderModule, {});
  bad.data = Generator(seed ^ 0xBADull).Invalid(&why);
  const int32_t badShader = add(std::move(bad));
  Call badPipeline = MakeCall(Op::CreateComputePipeline, {layout, badShader}, {}, Expect::Refused);
  badPipeline.misuse = why;
  add(std::move(badPipeline));
  return p;
}

std::string Generator::Invalid(std::string* why) {
  int t = -1;
  Space space = Space::Uniform;
  if (rng_.OneIn(5)) {
    // An @align below the member type's own alignment.
    space = rng_.OneIn(2) ? Space::Uniform : Space::ReadStorage;
    int inner = -1;
    while (inner < 0 || types_[inner].align < 8) inner = MakeType(1, space);
    std::vector<Member> members{{"m0", types_.ScalarOf(Scalar::U32), 4, 4, 0, {}},
                                {"m1", inner, types_[inner].align / 2, types_[inner].size, 0, {}}};
    members[1].attributes = fmt::format("@align({}) ", members[1].align);
    t = types_.StructOf(fmt::format("S{}", named_++), std::move(members));
    decls_ += fmt::format("struct {} {{\n  m0: u32,\n  {}m1: {},\n}};\n", types_[t].name, types_[t].members[1].attributes,
                          types_.Name(inner));
    *why = fmt::format("@align({}) below {}'s alignment {}", types_[t].members[1].align, types_.Name(inner), types_[inner].align);
  } else {
    for (int tries = 0; tries < 40 && t < 0; ++tries) {
      const int c = rng_.OneIn(3) ? MakeType(2, Space::Uniform, 0) : MakeStruct(2, Space::Uniform, 0);
      if (std::string f = types_.UniformFault(c); !f.empty()) {
        t = c;
        *why = "uniform layout: " + f;
      }
    }
    if (t < 0) {
      t = types_.ArrayOf(types_.ScalarOf(Scalar::F32), 4);
      *why = "uniform layout: array<f32, 4>: stride 4";
    }
  }
  return fmt::format(
      "{}@group(0) @binding(0) var<storage, read_write> o: array<u32>;\n"
      "@group(0) @binding({}) var<{}> x: {};\n"
      "@compute @workgroup_size(1) fn main() {{\n  o[0] = 1u;\n}}\n",
      decls_, space == Space::Uniform ? 1 : 2, space == Space::Uniform ? "uniform" : "storage, read", types_.Name(t));
}

}  // namespace laid_out
}  // namespace

Program GenerateLayouts(uint64_t seed) { return laid_out::Generator(seed).Generate(seed); }

std::string ExpectBytes(std::span<const uint8_t> want, std::span<const uint8_t> mask) {
  std::string out(want.begin(), want.end());
  out.append(mask.begin(), mask.end());
  return out;
}

std::string ExpectedMismatch(const std::string& data, std::span<const uint8_t> got) {
  const size_t n = data.size() / 2;
  if (got.size() != n) return fmt::format("{} bytes read, {} expected", got.size(), n);
  std::string out;
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto want = static_cast<uint8_t>(data[i]);
    if (data[n + i] == 0 || got[i] == want) continue;
    if (++wrong <= 8) out += fmt::format("{}byte {} (word {}): {:#04x}, not {:#04x}", out.empty() ? "" : "; ", i, i / 4, got[i], want);
  }
  if (wrong > 8) out += fmt::format("; {} wrong bytes in all", wrong);
  return out;
}

}  // namespace strova::fuzz
