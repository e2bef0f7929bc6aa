// Token-level mutation of WGSL text. The text is split into rough tokens (no full lexer:
// the mutator must cope with any bytes), one token or statement is changed, and the rest
// is copied untouched, so most results still parse and many still type-check.
#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qelm/fuzz/wgsl_generator.h"

namespace qelm::fuzz {
namespace {

// Space also covers comments, so code that looks for neighbouring tokens skips both at once. Other
// holds control characters and bytes from 0x80 up, which no mutation picks as its target.
enum class Kind { Space, Ident, Int, Float, Punct, Other };

// Offsets into the text rather than a copy. The tokens lie end to end without gaps, so replacing
// the bytes of one leaves everything around it as it was.
struct Token {
  size_t Begin;
  size_t Length;
  Kind K;
};

// ASCII only: a name with UTF-8 letters breaks into Ident pieces and one-byte Other tokens.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

constexpr std::array<std::string_view, 20> kLongPunct = {"<<=", ">>=", "->", "++", "--", "==", "!=", "<=", ">=", "&&",
                                                         "||", "<<", ">>", "+=", "-=", "*=", "/=", "%=", "&=", "|="};

// Each branch moves i forward by at least one byte, so the loop ends on any input and no token is
// empty. For example, "a<<=1u;" gives Ident "a", Punct "<<=", Int "1u" and Punct ";".
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    const size_t begin = i;
    const char c = s[i];
    Kind kind = Kind::Other;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
      kind = Kind::Space;
    } else if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
      kind = Kind::Space;
    } else if (s.substr(i, 2) == "/*") {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      kind = Kind::Space;
    } else if (IsIdentStart(c)) {
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      kind = Kind::Ident;
    } else if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      // The prefix decides what the letters mean: in hex, e and f are digits and only p starts an
      // exponent. So "0x1e" is an Int while "1e5" is a Float.
      const bool hex = s.substr(i, 2) == "0x" || s.substr(i, 2) == "0X";
      bool isFloat = false;
      while (i < s.size()) {
        const char d = s[i];
        // All identifier characters are taken in, which keeps suffixes such as the u of "7u"
        // inside the token. Malformed text such as "12abc" also stays one token.
        if (IsIdentChar(d) || d == '.') {
          if (d == '.' || (!hex && (d == 'e' || d == 'E' || d == 'f' || d == 'h')) || (hex && (d == 'p' || d == 'P'))) {
            isFloat = true;
          }
          // A sign belongs to the number only directly after its exponent letter. "1e-3" is one
          // token, but "1-3" is three, and so is "0x1e-3", where the e is a digit.
          ++i;
        } else if ((d == '+' || d == '-') && i > begin &&
                   (hex ? (s[i - 1] == 'p' || s[i - 1] == 'P') : (s[i - 1] == 'e' || s[i - 1] == 'E'))) {
          ++i;
        } else {
          break;
        }
      }
      kind = isFloat ? Kind::Float : Kind::Int;
    } else {
      kind = Kind::Punct;
      size_t len = 1;
      for (std::string_view p : kLongPunct) {
        // The longest match wins whatever the order of the table, so "<<=" is not cut short to
        // "<<". Punctuation without an entry stays one byte long.
        if (s.substr(i, p.size()) == p && p.size() > len) len = p.size();
      }
      // The cast matters where char is signed: there a byte from 0x80 up is negative and would
      // fail a plain comparison with 0x80.
      if (static_cast<unsigned char>(c) >= 0x80 || c < 0x20) kind = Kind::Other;
      i += len;
    }
    tokens.push_back(Token{begin, i - begin, kind});
  }
  return tokens;
}

// Sets of tokens that can stand for each other: operators taking the same operands,
// types of the same shape, built-in functions of the same arity, attribute arguments.
const std::vector<std::vector<std::string_view>>& Groups() {
  // Built once, on first use, and constant afterwards, so Swap can hold pointers to single groups.
  // A token may stand in several groups: "-" is both a binary operator beside "+" and a prefix
  // operator beside "!".
  static const std::vector<std::vector<std::string_view>> groups = {
      {"+", "-", "*", "/", "%"},
      {"<", "<=", ">", ">=", "==", "!="},
      {"&", "|", "^"},
      {"&&", "||", "&", "|"},
      {"<<", ">>"},
      {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "="},
      {"++", "--"},
      {"!", "-", "~"},
      {"f32", "i32", "u32", "bool"},
      {"vec2f", "vec2i", "vec2u"},
      {"vec3f", "vec3i", "vec3u"},
      {"vec4f", "vec4i", "vec4u"},
      {"vec2", "vec3", "vec4"},
      {"mat2x2f", "mat3x2f", "mat4x2f"},
      {"mat2x3f", "mat3x3f", "mat4x3f"},
      {"mat2x4f", "mat3x4f", "mat4x4f"},
      {"mat2x2", "mat2x3", "mat2x4", "mat3x2", "mat3x3", "mat3x4", "mat4x2", "mat4x3", "mat4x4"},
      {"texture_2d", "texture_2d_array", "texture_3d", "texture_cube", "texture_cube_array", "texture_1d",
       "texture_multisampled_2d"},
      {"texture_depth_2d", "texture_depth_2d_array", "texture_depth_cube", "texture_depth_cube_array",
       "texture_depth_multisampled_2d"},
      {"sampler", "sampler_comparison"},
      {"abs", "floor", "ceil", "fract", "trunc", "round", "sign", "saturate", "sin", "cos", "tan", "sqrt", "exp",
       "exp2", "log", "log2", "inverseSqrt", "radians", "degrees", "tanh", "atan", "acos", "asin", "sinh", "cosh",
       "asinh", "acosh", "atanh", "normalize", "length", "quantizeToF16", "dpdx", "dpdy", "fwidth", "dpdxFine",
       "dpdyCoarse", "fwidthFine", "transpose", "determinant", "all", "any"},
      {"min", "max", "pow", "step", "atan2", "distance", "dot", "cross", "reflect", "ldexp"},
      {"clamp", "mix", "smoothstep", "fma", "faceForward", "select", "refract"},
      {"countOneBits", "reverseBits", "countLeadingZeros", "countTrailingZeros", "firstLeadingBit",
       "firstTrailingBit"},
      {"extractBits", "insertBits"},
      {"pack4x8snorm", "pack4x8unorm", "pack2x16snorm", "pack2x16unorm", "pack2x16float"},
      {"unpack4x8snorm", "unpack4x8unorm", "unpack2x16snorm", "unpack2x16unorm", "unpack2x16float"},
      {"atomicAdd", "atomicSub", "atomicMax", "atomicMin", "atomicAnd", "atomicOr", "atomicXor", "atomicExchange"},
      {"atomicLoad", "atomicStore"},
      {"workgroupBarrier", "storageBarrier", "textureBarrier"},
      {"textureSample", "textureSampleLevel", "textureSampleBias", "textureSampleGrad", "textureLoad",
       "textureGather", "textureSampleCompare", "textureSampleCompareLevel"},
      {"textureDimensions", "textureNumLevels", "textureNumLayers", "textureNumSamples"},
      {"private", "workgroup", "function", "uniform", "storage"},
      {"read", "read_write", "write"},
      {"position", "vertex_index", "instance_index", "front_facing", "frag_depth", "local_invocation_id",
       "local_invocation_index", "global_invocation_id", "workgroup_id", "num_workgroups", "sample_index",
       "sample_mask"},
      {"vertex", "fragment", "compute"},
      {"flat", "linear", "perspective"},
      {"center", "centroid", "sample"},
      {"let", "var", "const"},
      {"break", "continue", "discard"},
      {"true", "false"},
      {"x", "y", "z", "w", "xy", "yx", "xyz", "zyx", "xyzw", "wzyx", "xx", "r", "g", "b", "a", "rgb", "rgba"},
  };
  return groups;
}

// Words that are not names of the program: keywords, and every word of a group.
bool IsLanguageWord(std::string_view w) {
  static constexpr std::string_view keywords[] = {
      "fn",     "let",   "var",    "const",    "struct",  "return",    "if",     "else",   "for",
      "while",  "loop",  "switch", "case",     "default", "continuing", "break", "continue", "discard",
      "true",   "false", "array",  "ptr",      "atomic",  "alias",     "enable", "override", "bitcast",
      "vec2",   "vec3",  "vec4",   "diagnostic", "requires", "const_assert"};
  for (std::string_view k : keywords) {
    if (w == k) return true;
  }
  // Group words count as well, so a variable the program calls "x", "r" or "position" is treated
  // as part of the language and Name leaves it alone.
  for (const auto& g : Groups()) {
    for (std::string_view k : g) {
      if (w == k) return true;
    }
  }
  return false;
}

class Mutator {
 public:
  // The text is only viewed, so it must outlive the Mutator. The low bit is forced on because
  // xorshift would stay at zero forever from a zero state; as a result, seeds 6 and 7 give the
  // same run.
  Mutator(std::string_view text, uint64_t seed) : text_(text), tokens_(Tokenize(text)), state_(seed | 1) {}

  // The mutated text, or "" when no attempt found something to change.
  std::string Run() {
    // An attempt can fail because the text has no fitting token, or because the random pick gives
    // back the same text. The generator state carries on between attempts, so a retry makes new
    // choices. Empty input fails all of them and yields "".
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string out;
      switch (Below(6)) {
        case 0: out = Literal(); break;
        case 1: out = Name(); break;
        // Swap owns two of the six cases and so is tried twice as often as each other mutation.
        case 2:
        case 3: out = Swap(); break;
        case 4: out = DeleteStatement(); break;
        default: out = RepeatStatement(); break;
      }
      if (!out.empty() && out != text_) return out;
    }
    return "";
  }

 private:
  // Returns a value from 0 to n - 1. n must not be zero because of the modulo, so callers check
  // that their list has entries first.
  size_t Below(size_t n) {  // xorshift64
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<size_t>(state_ % n);
  }

  std::string_view Text(const Token& t) const { return text_.substr(t.Begin, t.Length); }

  // Some token index whose token satisfies pred, or npos.
  template <typename Pred>
  size_t PickToken(Pred pred) {
    std::vector<size_t> found;
    for (size_t i = 0; i < tokens_.size(); ++i) {
      if (pred(i)) found.push_back(i);
    }
    // npos serves as the "nothing found" index and must be tested before indexing tokens_.
    return found.empty() ? std::string_view::npos : found[Below(found.size())];
  }

  // Swaps the bytes from begin up to but not including end. Equal offsets make it an insertion and
  // an empty replacement makes it a deletion; the statement mutations rely on both.
  std::string Replace(size_t begin, size_t end, std::string_view with) const {
    std::string out(text_.substr(0, begin));
    out += with;
    out += text_.substr(end);
    return out;
  }

  std::string ReplaceToken(size_t i, std::string_view with) const {
    return Replace(tokens_[i].Begin, tokens_[i].Begin + tokens_[i].Length, with);
  }

  std::string Literal() {
    const size_t i = PickToken([&](size_t k) { return tokens_[k].K == Kind::Int || tokens_[k].K == Kind::Float; });
    if (i == std::string_view::npos) return "";
    const std::string_view old = Text(tokens_[i]);
    // Needed for floats below: a final f in a hex literal can be a digit, so it must not be taken
    // for a type suffix.
    const bool hex = old.size() > 1 && (old[1] == 'x' || old[1] == 'X');
    const char last = old.back();
    std::string suffix;
    if (tokens_[i].K == Kind::Int) {
      // The suffix is carried over so that the literal keeps its type: "7u" may become "255u", and
      // a plain "7" stays without one. The result may be out of range, as with "4294967295i".
      if (last == 'i' || last == 'u') suffix = std::string(1, last);
      static constexpr std::string_view values[] = {"0", "1", "2", "3", "4", "7", "8", "15", "16", "31", "32",
                                                    "33", "255", "256", "1023", "1024", "65535", "2147483647",
                                                    "2147483648", "4294967295", "0x7f", "0xffffffff"};
      // One time in four the new value comes from the program's own integers. That token is copied
      // whole with its own suffix, so "7u" can turn into "3i" here.
      if (Below(4) == 0) return ReplaceToken(i, SameKindLiteral(i));
      return ReplaceToken(i, std::string(values[Below(std::size(values))]) + suffix);
    }
    if (!hex && (last == 'f' || last == 'h')) suffix = std::string(1, last);
    static constexpr std::string_view values[] = {"0.0", "1.0", "0.5", "2.5", "-0.0", "1e-3", "1e10", "3.4e38",
                                                  "1.0e-40", "0x1p-3", "65504.0", "16777217.0", "0.1"};
    if (Below(4) == 0) return ReplaceToken(i, SameKindLiteral(i));
    return ReplaceToken(i, std::string(values[Below(std::size(values))]) + suffix);
  }

  std::string SameKindLiteral(size_t i) {
    // Token i matches its own kind, so the pick cannot come back as npos. It may be i itself,
    // which changes nothing and makes Run try again.
    const size_t j = PickToken([&](size_t k) { return tokens_[k].K == tokens_[i].K; });
    return std::string(Text(tokens_[j]));
  }

  // A name of the program becomes another name used before it: a variable stays a
  // variable, a called function a called function.
  std::string Name() {
    auto isName = [&](size_t k) { return tokens_[k].K == Kind::Ident && !IsLanguageWord(Text(tokens_[k])); };
    auto isCall = [&](size_t k) {
      size_t n = k + 1;
      while (n < tokens_.size() && tokens_[n].K == Kind::Space) ++n;
      return n < tokens_.size() && Text(tokens_[n]) == "(";
    };
    const size_t i = PickToken(isName);
    if (i == std::string_view::npos) return "";
    const bool call = isCall(i);
    std::vector<std::string_view> names;
    // Only names before token i are candidates, so the first name in the text has none. Repeats
    // are kept, which makes a name used often more likely. In "let a = 1; let b = a;", picking the
    // last a leaves only b, giving "let b = b;".
    for (size_t k = 0; k < i; ++k) {
      if (isName(k) && isCall(k) == call && Text(tokens_[k]) != Text(tokens_[i])) names.push_back(Text(tokens_[k]));
    }
    if (names.empty()) return "";
    return ReplaceToken(i, names[Below(names.size())]);
  }

  std::string Swap() {
    const auto& groups = Groups();
    // Only tokens found in some group are candidates, so the list of groups collected below has at
    // least one entry.
    const size_t i = PickToken([&](size_t k) {
      if (tokens_[k].K != Kind::Ident && tokens_[k].K != Kind::Punct) return false;
      for (const auto& g : groups) {
        if (std::find(g.begin(), g.end(), Text(tokens_[k])) != g.end()) return true;
      }
      return false;
    });
    if (i == std::string_view::npos) return "";
    std::vector<const std::vector<std::string_view>*> mine;
    for (const auto& g : groups) {
      if (std::find(g.begin(), g.end(), Text(tokens_[i])) != g.end()) mine.push_back(&g);
    }
    // First a group, then a member of it, each with equal chance. For "&" that is either the
    // bitwise group or the one with "&&" and "||". Drawing the old token again leaves the text
    // unchanged, and Run retries.
    const auto& g = *mine[Below(mine.size())];
    return ReplaceToken(i, g[Below(g.size())]);
  }

  // Statements: the tokens after a ';', '{' or '}' up to and including the next ';'.
  struct Range {
    // End lies one past the ';', so a range includes its semicolon.
    size_t Begin, End;  // byte offsets
  };
  // One pass, with start marking the first token of the statement being read, or npos between
  // statements. "{ let a = 1; a++; }" yields "let a = 1;" and "a++;". Declarations outside
  // functions that end in ';' are found the same way.
  std::vector<Range> Statements() const {
    std::vector<Range> found;
    size_t start = std::string_view::npos;
    int parens = 0;
    for (size_t k = 0; k < tokens_.size(); ++k) {
      const std::string_view t = Text(tokens_[k]);
      if (tokens_[k].K == Kind::Space) continue;
      if (t == "(") ++parens;
      if (t == ")") --parens;
      if (parens > 0) {  // a for header holds ';'
        // A statement may open with a parenthesis, as in "(*p) = 1;", so its start has to be noted
        // here before the loop moves on.
        if (start == std::string_view::npos) start = tokens_[k].Begin;
        continue;
      }
      if (t == "{" || t == "}") {
        // Drops what was read so far, so the header in "if (c) {" does not become part of the
        // first statement in its block.
        start = std::string_view::npos;
        continue;
      }
      if (t == ";") {
        // A lone ';' has no start and is not recorded.
        if (start != std::string_view::npos) found.push_back(Range{start, tokens_[k].Begin + 1});
        start = std::string_view::npos;
        continue;
      }
      if (start == std::string_view::npos) start = tokens_[k].Begin;
    }
    return found;
  }

  std::string DeleteStatement() {
    const auto found = Statements();
    if (found.empty()) return "";
    const Range r = found[Below(found.size())];
    return Replace(r.Begin, r.End, "");
  }

  // A statement again, right after itself or after another statement.
  std::string RepeatStatement() {
    const auto found = Statements();
    if (found.empty()) return "";
    const Range r = found[Below(found.size())];
    // Half the time the copy follows the original. Otherwise it goes after a statement drawn from
    // the whole text, perhaps in another block or function, where its names may not be visible.
    const Range at = Below(2) == 0 ? r : found[Below(found.size())];
    return Replace(at.End, at.End, std::string(" ") += text_.substr(r.Begin, r.End - r.Begin));
  }

  // Refers to the caller's buffer, as do the offsets in tokens_, so that buffer must not change
  // while Run works.
  std::string_view text_;
  std::vector<Token> tokens_;
  uint64_t state_;
};

}  // namespace

// Works in place: data is both the input and the destination. Run returns a string of its own, so
// nothing is overwritten until the result is complete. A return of 0 means data is untouched, and
// the fuzzer's custom mutator then falls back to byte-level mutation.
size_t MutateTokens(uint8_t* data, size_t size, size_t maxSize, uint64_t seed) {
  const std::string out = Mutator(std::string_view(reinterpret_cast<const char*>(data), size), seed).Run();
  // A repeated statement or a longer token can outgrow the buffer. Such a result is dropped whole,
  // since cutting it at maxSize would break the text in mid-token.
  if (out.empty() || out.size() > maxSize) return 0;
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace qelm::fuzz
