// Expression lowering: one syntax-tree expression into expressions of the current
// function's arena, with its statements (calls, atomics, barriers) appended to the
// target block ahead of the statement that uses the value.
//
// Abstract numbers are folded exactly (64-bit integers, doubles) and become one literal
// of the type their context asks for; a value that does not fit that type is an error.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "qelm/ir/resolve.h"
#include "qelm/wgsl/lowerer.h"
#include "qelm/wgsl/tables.h"

namespace qelm::wgsl {
namespace {

// Needs both the 0 and the x, so a lone 0 is not hexadecimal; parseFloatDigits relies on that
// before it drops two characters.
bool isHexText(std::string_view t) { return t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'); }

// The suffix letter of a numeric literal, or 0.
char literalSuffix(const Literal& lit) {
  // Works on the spelling alone: 2.5f and 0x1p3f give f, 7u gives u, and 0x1f gives 0 because an
  // integer takes just u and i. isAbstract reads 0 as "no type of its own", and lowerLiteral cuts
  // one character off the text exactly when the result is not 0.
  std::string_view t = lit.Value;
  if (t.empty()) return 0;
  char last = t.back();
  if (lit.Kind == TokenKind::TokenIntLiteral) return (last == 'u' || last == 'i') ? last : 0;
  if (lit.Kind == TokenKind::TokenFloatLiteral) {
    // A hexadecimal float ends in a hex digit unless it has an exponent.
    if (isHexText(t) && t.find_first_of("pP") == std::string_view::npos) return 0;
    return (last == 'f' || last == 'h') ? last : 0;
  }
  return 0;
}

// Reads an integer literal's digits (no suffix): "0x" hexadecimal, "0o" octal, "0b"
// binary, a leading 0 octal, else decimal. Fails beyond 64 bits.
base::Result<uint64_t> parseIntDigits(std::string_view t) {
  // std::from_chars accepts no prefix, so it is cut off here and turned into a base: 0x1F is read
  // as 1F in base 16 and gives 31, 017 is read as 17 in base 8 and gives 15. A lone 0 fails the
  // size test and stays decimal, which keeps its one digit.
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    char p = t[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      t.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      t.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (ec == std::errc::result_out_of_range) return base::Errorf("integer literal {} is too large", t);
  // The parse must reach the end of the text, or trailing characters would be dropped in silence:
  // 018 is read in base 8, stops in front of the 8 and is refused. A bare 0x leaves no digits and
  // is refused as well.
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return base::Errorf("malformed integer literal {}", t);
  return v;
}

// Takes the text without its suffix. The hex format of std::from_chars reads no 0x, so the prefix
// goes first: 0x1.8p1 is passed on as 1.8p1 and gives 3. Unread characters at the end make the
// literal malformed, as they do for integers.
base::Result<double> parseFloatDigits(std::string_view t) {
  double v = 0;
  std::from_chars_result r;
  if (isHexText(t)) {
    t.remove_prefix(2);
    r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::hex);
  } else {
    r = std::from_chars(t.data(), t.data() + t.size(), v);
  }
  if (r.ec == std::errc::result_out_of_range) return base::Errorf("floating-point literal {} is out of range", t);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return base::Errorf("malformed floating-point literal {}", t);
  return v;
}

std::string describe(const AbstractValue& v) { return v.isFloat ? fmt::format("{}", v.f) : fmt::format("{}", v.i); }

// These are the operators foldIntegers can compute. isAbstract uses this list to promise that a
// chain can be folded, so an operator added here needs a case in foldIntegers too, and one in
// foldAbstract if it takes floats.
bool isArithmetic(TokenKind op) {
  switch (op) {
    case TokenKind::TokenPlus:
    case TokenKind::TokenMinus:
    case TokenKind::TokenStar:
    case TokenKind::TokenSlash:
    case TokenKind::TokenPercent:
    case TokenKind::TokenAmpersand:
    case TokenKind::TokenPipe:
    case TokenKind::TokenCaret:
    case TokenKind::TokenLessLess:
    case TokenKind::TokenGreaterGreater:
      return true;
    default:
      return false;
  }
}

// These operators give a truth value, so the type wanted of the result says nothing about the
// operands; lowerBinary uses this list to drop the type hint at such a link.
bool isComparisonOrLogical(TokenKind op) {
  switch (op) {
    case TokenKind::TokenEqualEqual:
    case TokenKind::TokenBangEqual:
    case TokenKind::TokenLess:
    case TokenKind::TokenLessEqual:
    case TokenKind::TokenGreater:
    case TokenKind::TokenGreaterEqual:
    case TokenKind::TokenAmpAmp:
    case TokenKind::TokenPipePipe:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- abstract numbers ----

bool Lowerer::isAbstract(const Expr& expr) const {
  // Decides by form and by name, without computing anything. A true result therefore does not mean
  // the value exists: 1 / 0 is abstract here and fails later, in evalAbstract.
  if (const auto* lit = dynamic_cast<const Literal*>(&expr)) {
    return (lit->Kind == TokenKind::TokenIntLiteral || lit->Kind == TokenKind::TokenFloatLiteral) &&
           literalSuffix(*lit) == 0;
  }
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    // A local hides a module constant of the same name, so the answer is final here even when the
    // local is concrete. Falling through to abstractConstants would fold the value of the hidden
    // constant.
    if (auto it = locals.find(id->Name); it != locals.end()) return it->second.abstract.has_value();
    return abstractConstants.contains(id->Name);
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr)) {
    return (u->Op == TokenKind::TokenMinus || u->Op == TokenKind::TokenTilde) && u->Operand && isAbstract(*u->Operand);
  }
  if (dynamic_cast<const BinaryExpr*>(&expr)) {
    // Down the left side of a chain in a loop; right operands are shallow.
    const Expr* e = &expr;
    // Chains nest to the left, so a loop keeps a long sum from using one stack frame per link. A
    // comparison or logical operator ends it with false: 1 < 2 has abstract operands but is a
    // truth value, which AbstractValue cannot hold.
    while (const auto* b = dynamic_cast<const BinaryExpr*>(e)) {
      if (!isArithmetic(b->Op) || !b->Left || !b->Right || !isAbstract(*b->Right)) return false;
      e = b->Left.get();
    }
    return isAbstract(*e);
  }
  return false;
}

// Turns the left-nested tree into a list that can be computed front to back: for a - b + c it
// holds a - b, then the whole expression. Each link after the first has the link before it as its
// left operand, which lets callers keep one running value instead of recursing.
std::vector<const BinaryExpr*> chainLinks(const BinaryExpr& top) {
  std::vector<const BinaryExpr*> links;
  const Expr* e = &top;
  while (const auto* b = dynamic_cast<const BinaryExpr*>(e)) {
    links.push_back(b);
    e = b->Left.get();
  }
  std::reverse(links.begin(), links.end());
  return links;
}

base::Result<AbstractValue> Lowerer::evalAbstract(const Expr& expr, int d) const {
  // The depth grows with signs and with operands, not with the length of a chain, whose links are
  // folded in the loop below.
  if (d > kMaxLoweringDepth) return nestingError();
  if (const auto* lit = dynamic_cast<const Literal*>(&expr)) {
    if (lit->Kind == TokenKind::TokenIntLiteral) {
      auto v = parseIntDigits(lit->Value);
      if (!v) return v.error();
      // Digits are read as unsigned 64-bit but abstract integers are signed, so
      // 9223372036854775807 is the largest literal accepted. The next number is refused even
      // behind a minus sign, because the operand is evaluated before the sign is applied.
      if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Errorf("integer literal {} is too large", lit->Value);
      }
      return AbstractValue{false, static_cast<int64_t>(*v), 0};
    }
    auto v = parseFloatDigits(lit->Value);
    if (!v) return v.error();
    return AbstractValue{true, 0, *v};
  }
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    if (auto it = locals.find(id->Name); it != locals.end() && it->second.abstract) return *it->second.abstract;
    if (auto it = abstractConstants.find(id->Name); it != abstractConstants.end()) return it->second;
    return base::Errorf("'{}' is not a constant", id->Name);
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr)) {
    auto v = evalAbstract(*u->Operand, d + 1);
    if (!v) return v;
    if (u->Op == TokenKind::TokenMinus) {
      if (v->isFloat) return AbstractValue{true, 0, -v->f};
      // The least 64-bit integer has no positive counterpart, and negating it would be undefined
      // behaviour in C++.
      if (v->i == std::numeric_limits<int64_t>::min()) return ErrIntegerOverflow;
      return AbstractValue{false, -v->i, 0};
    }
    if (v->isFloat) return base::NewError("operator ~ needs an integer");
    return AbstractValue{false, ~v->i, 0};
  }
  const auto* top = dynamic_cast<const BinaryExpr*>(&expr);
  if (!top) return base::NewError("not an abstract expression");
  const std::vector<const BinaryExpr*> links = chainLinks(*top);
  // chainLinks moves on from a link only when its left side is another binary expression, so a
  // missing left operand can occur in the innermost link alone.
  if (!links[0]->Left) return base::NewError("binary expression without an operand");
  auto value = evalAbstract(*links[0]->Left, d + 1);
  // Folds left to right: 10 - 4 - 3 starts with 10, becomes 6, then 3. An error from foldAbstract
  // is noticed at the top of the next turn, or returned after the loop when it came from the last
  // link.
  for (const BinaryExpr* b : links) {
    if (!value) return value;
    if (!b->Right) return base::NewError("binary expression without an operand");
    auto r = evalAbstract(*b->Right, d + 1);
    if (!r) return r;
    value = foldAbstract(b->Op, *value, *r);
  }
  return value;
}

base::Result<AbstractValue> foldAbstract(TokenKind op, const AbstractValue& l, const AbstractValue& r) {
  // One float operand makes the whole step a float step: 7 / 2 gives 3 through foldIntegers, while
  // 7 / 2.0 gives 3.5 here. Since the chain is folded link by link, 7 / 2 * 2.0 divides as
  // integers first and gives 6.
  if (l.isFloat || r.isFloat) {
    double x = l.isFloat ? l.f : static_cast<double>(l.i);
    double y = r.isFloat ? r.f : static_cast<double>(r.i);
    double z;
    switch (op) {
      case TokenKind::TokenPlus: z = x + y; break;
      case TokenKind::TokenMinus: z = x - y; break;
      case TokenKind::TokenStar: z = x * y; break;
      case TokenKind::TokenSlash:
        if (y == 0) return ErrDivisionByZero;
        z = x / y;
        break;
      case TokenKind::TokenPercent:
        if (y == 0) return ErrModuloByZero;
        z = std::fmod(x, y);
        break;
      default:
        return base::Errorf("operator {} needs integers", op);
    }
    // Both operands can be finite and the result still be infinite, as in 1e308 * 10.0. Stopping
    // here keeps infinities and NaN out of the later range checks and conversions.
    if (!std::isfinite(z)) return base::NewError("floating-point overflow in constant expression");
    return AbstractValue{true, 0, z};
  }
  // Abstract integers have 64 bits, so 63 is the furthest shift; foldIntegers takes the limit as a
  // parameter for callers with another width.
  auto z = foldIntegers(op, l.i, r.i, 63);
  if (!z) return z.error();
  return AbstractValue{false, *z, 0};
}

base::Result<int64_t> foldIntegers(TokenKind op, int64_t x, int64_t y, int64_t maxShift) {
  int64_t z = 0;
  bool overflow = false;
  switch (op) {
    case TokenKind::TokenPlus: overflow = __builtin_add_overflow(x, y, &z); break;
    case TokenKind::TokenMinus: overflow = __builtin_sub_overflow(x, y, &z); break;
    case TokenKind::TokenStar: overflow = __builtin_mul_overflow(x, y, &z); break;
    case TokenKind::TokenSlash:
    case TokenKind::TokenPercent:
      if (y == 0) return op == TokenKind::TokenSlash ? ErrDivisionByZero : ErrModuloByZero;
      // The quotient of the least integer by -1 does not fit, and in C++ the remainder is
      // undefined along with it. The pair is answered by hand: division reports overflow, the
      // remainder is 0.
      if (x == std::numeric_limits<int64_t>::min() && y == -1) {
        overflow = op == TokenKind::TokenSlash;
        z = 0;
      } else {
        z = op == TokenKind::TokenSlash ? x / y : x % y;
      }
      break;
    case TokenKind::TokenAmpersand: z = x & y; break;
    case TokenKind::TokenPipe: z = x | y; break;
    case TokenKind::TokenCaret: z = x ^ y; break;
    case TokenKind::TokenLessLess:
    case TokenKind::TokenGreaterGreater:
      // This check has to precede both shifts, because shifting a 64-bit value by a negative
      // amount or by 64 and more is undefined in C++.
      if (y < 0 || y > maxShift) return base::Errorf("{} (shift by {})", ErrShiftTooFar, y);
      if (op == TokenKind::TokenGreaterGreater) {
        z = x >> y;
      } else {
        // Bits shifted out, or a changed sign, make the exact value unrepresentable.
        z = static_cast<int64_t>(static_cast<uint64_t>(x) << y);
        // Shifting back must give the start value again. 3 << 2 is 12 and 12 >> 2 is 3, so it
        // passes; 1 << 63 sets the sign bit, comes back as -1 and counts as overflow.
        overflow = (z >> y) != x;
      }
      break;
    default:
      return base::Errorf("unsupported operator in constant expression: {}", op);
  }
  if (overflow) return ErrIntegerOverflow;
  return z;
}

// Recognises -2147483648i as one unit. Its literal part alone is one more than the largest i32, so
// lowerUnary asks this before it lowers the operand, which lowerLiteral would refuse.
bool isLeastI32(const UnaryExpr& e) {
  const auto* lit = dynamic_cast<const Literal*>(e.Operand.get());
  if (e.Op != TokenKind::TokenMinus || !lit || lit->Kind != TokenKind::TokenIntLiteral || literalSuffix(*lit) != 'i') {
    return false;
  }
  auto v = parseIntDigits(std::string_view(lit->Value).substr(0, lit->Value.size() - 1));
  return v && *v == uint64_t{1} << 31;
}

// Rounds to the nearest f16 value by counting in units of the spacing between neighbouring f16
// values at that size. The result is still a double, but one that f16 holds exactly; an empty
// result means out of range or not finite. Zero is returned as it came, so -0.0 keeps its sign.
std::optional<double> roundToF16(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  if (x == 0) return x;
  int exponent = 0;
  std::frexp(x, &exponent);  // |x| = m * 2^exponent, m in [0.5, 1)
  // 11 significant bits for normal values; subnormals step by 2^-24.
  const double quantum = std::ldexp(1.0, std::max(exponent, -13) - 11);
  // Under the default rounding mode a value halfway between two neighbours goes to the even
  // multiple.
  const double r = std::nearbyint(x / quantum) * quantum;
  // The range is tested after rounding, because that decides which side a value falls on: at this
  // size the spacing is 32, so 65519 rounds to 65504 and is kept, while 65520 is a tie that goes
  // to 65536 and is refused.
  if (std::fabs(r) > 65504.0) return std::nullopt;
  return r;
}

namespace {

// The significant digits of a decimal number (no leading or trailing zeros) and the
// exponent e with value 0.digits * 10^e; digits is empty for zero.
std::pair<std::string, int64_t> decimalDigits(std::string_view t) {
  // Puts decimal texts into one form, so that two of them compare by exponent first and then digit
  // by digit. 12.50 becomes the digits 125 with exponent 2 (0.125 * 10^2), and 0.05 becomes 5 with
  // exponent -1. A sign in front of the number is ignored.
  std::string digits;
  int64_t point = -1, exponent = 0;
  size_t i = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      point = static_cast<int64_t>(digits.size());
    } else if (t[i] >= '0' && t[i] <= '9') {
      digits += t[i];
    }
  }
  // Without a written point, it stands behind the last digit: 125 gets point 3, the same as 125.0.
  if (point < 0) point = static_cast<int64_t>(digits.size());
  if (i < t.size()) {
    // The exponent's magnitude is capped: a literal that far out is no f16 tie anyway.
    bool negative = false;
    for (++i; i < t.size(); ++i) {
      if (t[i] == '-') negative = true;
      if (t[i] >= '0' && t[i] <= '9') exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), 100000);
    }
    if (negative) exponent = -exponent;
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {"", 0};
  // Each leading zero removed moves the point one place: 0.05 collects 005 with point 1, and
  // dropping two zeros leaves point -1. Trailing zeros go without an adjustment, since they do not
  // change the value of 0.digits.
  point -= static_cast<int64_t>(first);
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return {digits, point + exponent};
}

}  // namespace

// Avoids rounding twice, once to double and once to f16. The decimal text
// 1.00048828125000000000000001 becomes the double 1.00048828125, exactly halfway between 1 and the
// next f16 value; roundToF16 alone would pick the even neighbour, 1, although the written number
// lies above the middle.
std::optional<double> decimalToF16(std::string_view text, double parsed) {
  if (!std::isfinite(parsed) || parsed == 0) return roundToF16(parsed);
  int exponent = 0;
  std::frexp(parsed, &exponent);
  const double quantum = std::ldexp(1.0, std::max(exponent, -13) - 11);
  const double steps = parsed / quantum;
  // The double counted in f16 steps: a fraction other than one half already names the nearer
  // neighbour, so the parsed value is enough. In the example above the count is 1024.5, and the
  // slower comparison of digits follows.
  if (steps - std::floor(steps) != 0.5) return roundToF16(parsed);
  // A tie in double: the text's exact value decides. The tie has at most 12 significant
  // bits and no bit below 2^-25, so 40 decimal digits write it exactly.
  const auto [tieDigits, tieExp] = decimalDigits(fmt::format("{:.40e}", parsed));
  const auto [digits, exp] = decimalDigits(text);
  int order = exp < tieExp ? -1 : exp > tieExp ? 1 : 0;
  // With equal exponents the first differing digit decides. The shorter number is padded with
  // zeros, because decimalDigits strips those at the end.
  for (size_t i = 0; order == 0 && i < std::max(digits.size(), tieDigits.size()); ++i) {
    const char a = i < digits.size() ? digits[i] : '0', b = i < tieDigits.size() ? tieDigits[i] : '0';
    order = a < b ? -1 : a > b ? 1 : 0;
  }
  if (order == 0) return roundToF16(parsed);
  // A tie lies half a step from both neighbours, so half a step up or down lands exactly on an f16
  // value. For the example above this adds 2^-11 to 1.00048828125 and gives 1.0009765625. The sign
  // handling assumes a positive number, which a literal without its minus is.
  const double r = parsed + (order > 0 ? quantum : -quantum) / 2;
  if (std::fabs(r) > 65504.0) return std::nullopt;
  return r;
}

uint16_t f16Bits(double value) {
  // Expects a value that already went through f16 rounding and is at most 65504 in magnitude; the
  // casts cut off bits that do not fit instead of rounding them. The sign is read with signbit, so
  // -0.0 gives 0x8000.
  const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  const double a = std::fabs(value);
  if (a == 0) return sign;
  int exponent = 0;
  std::frexp(a, &exponent);
  // Below 2^-14 the exponent field is 0 and the value is stored as a plain count of 2^-24 steps,
  // so 2^-24 itself gives the bits 1.
  if (exponent < -13) return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::ldexp(a, 24)));  // subnormal
  // Scaling puts the 11 significant bits into 1024 to 2047, and subtracting 1024 removes the
  // leading bit, which the format implies. For 1.5 the exponent is 1, the mantissa 1536 - 1024 =
  // 512 and the exponent field 15, together 0x3E00.
  const uint16_t mantissa = static_cast<uint16_t>(std::ldexp(a, 11 - exponent) - 1024);
  return static_cast<uint16_t>(sign | static_cast<uint16_t>((exponent + 14) << 10) | mantissa);
}

ir::ExpressionHandle Lowerer::addLiteral(const ir::LiteralValue& value, ScalarHint to) {
  // For an f16 target the value goes in as an f32 literal and a conversion to width 2 follows, so
  // the returned handle is the conversion and not the literal. The value must be rounded to f16
  // before this call; concretize and lowerLiteral do that.
  const ir::ExpressionHandle h = addExpression(ir::Literal{value});
  if (!to || to->Kind != ir::ScalarKind::Float || to->Width != 2) return h;
  return addExpression(ir::ExprAs{h, ir::ScalarKind::Float, uint8_t{2}});
}

base::Result<ir::LiteralValue> Lowerer::concretize(const AbstractValue& v, ScalarHint to) const {
  // Without a hint an integer becomes i32 and a float f32. The hint can widen what fits:
  // 3000000000 is refused as i32 but accepted under a u32 hint, and under an f32 hint the integer
  // 1 becomes 1.0. The reverse, a float under an integer hint, is an error even for 2.0.
  ir::ScalarKind kind = to ? to->Kind : (v.isFloat ? ir::ScalarKind::Float : ir::ScalarKind::Sint);
  switch (kind) {
    case ir::ScalarKind::Float: {
      double x = v.isFloat ? v.f : static_cast<double>(v.i);
      if (to && to->Width == 2) {
        // Exact in f32, and converted to f16 where it is used (addLiteral).
        auto half = roundToF16(x);
        if (!half) return base::Errorf("value {} does not fit in f16", describe(v));
        return ir::LiteralF32{static_cast<float>(*half)};
      }
      if (std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) {
        return base::Errorf("value {} does not fit in f32", describe(v));
      }
      return ir::LiteralF32{static_cast<float>(x)};
    }
    case ir::ScalarKind::Sint:
      if (v.isFloat) return base::Errorf("cannot convert floating-point value {} to i32", describe(v));
      if (v.i < std::numeric_limits<int32_t>::min() || v.i > std::numeric_limits<int32_t>::max()) {
        return base::Errorf("integer value {} does not fit in i32", v.i);
      }
      return ir::LiteralI32{static_cast<int32_t>(v.i)};
    case ir::ScalarKind::Uint:
      if (v.isFloat) return base::Errorf("cannot convert floating-point value {} to u32", describe(v));
      if (v.i < 0 || v.i > std::numeric_limits<uint32_t>::max()) {
        return base::Errorf("integer value {} does not fit in u32", v.i);
      }
      return ir::LiteralU32{static_cast<uint32_t>(v.i)};
    case ir::ScalarKind::Bool:
      break;
  }
  return base::Errorf("cannot convert number {} to bool", describe(v));
}

namespace {

// N of a vecN written without a type parameter, else 0.
uint32_t bareVectorSize(const ConstructExpr& c) {
  // Only the spellings vec2, vec3 and vec4 count. vec3<f32> has a type parameter and vec3f has
  // five characters, so both give 0: their component type is already fixed and they are not
  // abstract.
  const auto* named = dynamic_cast<const NamedType*>(c.Type.get());
  if (!named || !named->TypeParams.empty() || named->Name.size() != 4 || !named->Name.starts_with("vec")) return 0;
  const char n = named->Name[3];
  return n >= '2' && n <= '4' ? static_cast<uint32_t>(n - '0') : 0;
}

}  // namespace

bool Lowerer::isAbstractVector(const Expr& expr) const {
  // As in isAbstract, a local of that name settles the question, so a concrete local hides an
  // abstract module constant.
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    if (auto it = locals.find(id->Name); it != locals.end()) return it->second.abstractVector >= 0;
    return abstractVectors.contains(id->Name);
  }
  // vecN() is a zero vector of abstract integers.
  const auto* c = dynamic_cast<const ConstructExpr*>(&expr);
  if (!c || bareVectorSize(*c) == 0) return false;
  // One concrete argument makes the whole construction concrete: vec3(1, 2, x) is left to
  // lowerConstruct, which takes the component type from x. Nested bare vectors are followed, so
  // vec3(vec2(1, 2), 3) is abstract.
  for (const auto& a : c->Args) {
    if (!a || !(isAbstract(*a) || isAbstractVector(*a))) return false;
  }
  return true;
}

base::Result<std::vector<AbstractValue>> Lowerer::evalAbstractVector(const Expr& expr, int d) const {
  if (d > kMaxLoweringDepth) return nestingError();
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) {
    if (auto it = locals.find(id->Name); it != locals.end() && it->second.abstractVector >= 0) {
      return localAbstractVectors[static_cast<size_t>(it->second.abstractVector)];
    }
    if (auto it = abstractVectors.find(id->Name); it != abstractVectors.end()) return it->second;
    return base::Errorf("'{}' is not a constant", id->Name);
  }
  const auto* c = dynamic_cast<const ConstructExpr*>(&expr);
  const uint32_t n = c ? bareVectorSize(*c) : 0;
  if (n == 0) return base::NewError("not an abstract vector");
  // Value-initialised components are what makes vecN() a vector of integer zeros.
  if (c->Args.empty()) return std::vector<AbstractValue>(n);
  std::vector<AbstractValue> out;
  for (const auto& a : c->Args) {
    if (!a) return base::NewError("missing argument");
    if (isAbstract(*a)) {
      auto v = evalAbstract(*a, d + 1);
      if (!v) return v.error();
      out.push_back(*v);
      continue;
    }
    auto v = evalAbstractVector(*a, d + 1);
    if (!v) return v;
    // Nested vectors are flattened in place, so vec4(vec2(1, 2), 3, 4) collects 1, 2, 3, 4. The
    // count is checked after the loop, since it is not known from the number of arguments.
    out.insert(out.end(), v->begin(), v->end());
  }
  if (out.size() == 1) out.assign(n, out[0]);
  if (out.size() != n) return base::Errorf("vec{} needs {} components, got {}", n, n, out.size());
  return out;
}

base::Result<ir::ExpressionHandle> Lowerer::lowerAbstractVector(const Expr& expr, ScalarHint to) {
  auto values = evalAbstractVector(expr);
  if (!values) return values.error();
  // Components share one scalar type. Without a hint a single float turns them all into f32, so
  // vec2(1, 2.5) becomes 1.0 and 2.5; choosing per component would give a vector with mixed types.
  ir::ScalarType scalar = to.value_or(ir::ScalarType{ir::ScalarKind::Sint, 4});
  if (!to && std::any_of(values->begin(), values->end(), [](const AbstractValue& v) { return v.isFloat; })) {
    scalar = ir::ScalarType{ir::ScalarKind::Float, 4};
  }
  std::vector<ir::ExpressionHandle> components;
  for (const AbstractValue& v : *values) {
    auto lit = concretize(v, scalar);
    if (!lit) return lit.error();
    components.push_back(addLiteral(*lit, scalar));
  }
  // The composition is added after its components, as addExpression resolves a type from entries
  // that already stand in the arena.
  const ir::TypeHandle type = registerType("", ir::VectorType{static_cast<ir::VectorSize>(values->size()), scalar});
  return addExpression(ir::ExprCompose{type, std::move(components)});
}

base::Result<std::optional<bool>> Lowerer::contextFloat(const Expr& expr) const {
  // The answer has three states besides an error: empty for a concrete expression, true for an
  // abstract value with a float in it, false for abstract integers. lowerTypedConstruct uses the
  // empty state to tell which arguments it can lower before the component type is known.
  if (isAbstract(expr)) {
    auto v = evalAbstract(expr);
    if (!v) return v.error();
    return std::optional<bool>(v->isFloat);
  }
  if (isAbstractVector(expr)) {
    auto v = evalAbstractVector(expr);
    if (!v) return v.error();
    return std::optional<bool>(std::any_of(v->begin(), v->end(), [](const AbstractValue& x) { return x.isFloat; }));
  }
  return std::optional<bool>();
}

// ---- the arena ----

ir::ExpressionHandle Lowerer::addExpression(ir::ExpressionKind kind) {
  // The handle is the position in Expressions, so currentExprIdx, Expressions and ExpressionTypes
  // have to grow in step. Adding to one of them elsewhere without the others would make handles
  // name the wrong entry. Adding may also move the entries, so a reference into either list must
  // not be kept across this call.
  ir::ExpressionHandle h(currentExprIdx++);
  currentFunc.Expressions.push_back(ir::Expression{std::move(kind)});
  // The type is resolved once, now, from its operands' resolutions; a failure leaves
  // an empty entry.
  currentFunc.ExpressionTypes.emplace_back();
  // The resolver sees just the entries in front of the new one. An operand must therefore be added
  // before the expression that uses it, or the type cannot be resolved.
  ir::TypeResolver resolver(*module, currentFunc, std::span(currentFunc.ExpressionTypes).first(h.Index()));
  auto t = resolver.Resolve(h);
  if (t) currentFunc.ExpressionTypes.back() = std::move(*t);
  // The first error is kept, because later ones often follow from it. addExpression knows no
  // source position, so the error waits in typeError until lowerExpression picks it up.
  if (!typeError) typeError = operandError(currentFunc.Expressions.back().Kind);
  return h;
}

base::Result<ir::ExpressionHandle> Lowerer::lowerExpression(const Expr& expr, ir::Block& target, ScalarHint hint) {
  // Wraps the dispatch to give type errors a position. Since operands are lowered through this
  // function too, the error is picked up at the innermost expression that caused it. When lowering
  // itself failed, its own error is returned instead.
  auto h = lowerExpressionKind(expr, target, hint);
  if (auto e = takeTypeError(expr.Pos()); e && h) return *e;
  return h;
}

base::Result<ir::ExpressionHandle> Lowerer::lowerExpressionKind(const Expr& expr, ir::Block& target, ScalarHint hint) {
  Nest nest(*this);
  if (nest.tooDeep()) return nestingError();
  // Folding comes before the dispatch below, whose identifier, literal, unary and binary cases
  // would match abstract expressions as well. The hint then picks the type once for the whole
  // result: 1 + 2 becomes the single literal 3.0 under an f32 hint, and 3 as i32 without one.
  if (isAbstract(expr)) {
    auto v = evalAbstract(expr);
    if (!v && unevaluated > 0 && isEvaluationError(v.error())) {
      // Its value is never used, as the && or || around it is decided: a zero of its
      // type stands in.
      const auto* b = dynamic_cast<const BinaryExpr*>(&expr);
      const auto* u = dynamic_cast<const UnaryExpr*>(&expr);
      if ((b && isComparisonOrLogical(b->Op)) || (u && u->Op == TokenKind::TokenBang)) {
        return addExpression(ir::Literal{ir::LiteralBool{false}});
      }
      v = AbstractValue{};
    }
    if (!v) return v.error();
    auto lit = concretize(*v, hint);
    if (!lit) return lit.error();
    return addLiteral(*lit, hint);
  }
  if (isAbstractVector(expr)) return lowerAbstractVector(expr, hint);
  bool allowVoid = std::exchange(allowVoidCall, false);
  if (const auto* id = dynamic_cast<const Ident*>(&expr)) return resolveIdentifier(*id);
  if (const auto* lit = dynamic_cast<const Literal*>(&expr)) return lowerLiteral(*lit, hint);
  if (const auto* b = dynamic_cast<const BinaryExpr*>(&expr)) return lowerBinary(*b, target, hint);
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&expr)) return lowerUnary(*u, target, hint);
  if (const auto* c = dynamic_cast<const CallExpr*>(&expr)) {
    allowVoidCall = allowVoid;
    auto r = lowerCall(*c, target);
    allowVoidCall = false;
    return r;
  }
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&expr)) return lowerConstruct(*c, target, hint);
  if (const auto* m = dynamic_cast<const MemberExpr*>(&expr)) return lowerMember(*m, target);
  if (const auto* i = dynamic_cast<const IndexExpr*>(&expr)) return lowerIndex(*i, target);
  if (const auto* bc = dynamic_cast<const BitcastExpr*>(&expr)) return lowerBitcast(*bc, target);
  return base::NewError("unsupported expression type: <nil>");
}

base::Result<ir::ExpressionHandle> Lowerer::resolveIdentifier(const Ident& ident) {
  // Names are searched from the inside out: locals, module constants, module variables. A local
  // gives back the handle it was bound to, so using it twice adds nothing to the arena, while the
  // other two add an expression on each use.
  if (auto it = locals.find(ident.Name); it != locals.end()) {
    // Variables declared with var carry an index into varDecls; the mark records that the name was
    // read or written somewhere.
    if (it->second.varDecl >= 0) varDecls[static_cast<size_t>(it->second.varDecl)].used = true;
    return it->second.handle;
  }
  if (auto it = moduleConstants.find(ident.Name); it != moduleConstants.end()) {
    return addExpression(ir::ExprConstant{it->second});
  }
  if (auto it = globals.find(ident.Name); it != globals.end()) {
    return addExpression(ir::ExprGlobalVariable{it->second});
  }
  return base::Errorf("unresolved identifier: {}", ident.Name);
}

// Abstract literals are folded and typed by lowerExpression; a literal reaching here
// has a suffix (or is a boolean) and so a type of its own, whatever the hint.
base::Result<ir::ExpressionHandle> Lowerer::lowerLiteral(const Literal& lit, ScalarHint /*hint*/) {
  if (lit.Kind == TokenKind::TokenBoolLiteral || lit.Kind == TokenKind::TokenTrue || lit.Kind == TokenKind::TokenFalse) {
    bool v = lit.Kind == TokenKind::TokenTrue || (lit.Kind == TokenKind::TokenBoolLiteral && lit.Value == "true");
    return addExpression(ir::Literal{ir::LiteralBool{v}});
  }
  char suffix = literalSuffix(lit);
  // The length must shrink only when there is a suffix; otherwise the last digit would be lost.
  std::string_view digits = std::string_view(lit.Value).substr(0, lit.Value.size() - (suffix ? 1 : 0));
  if (lit.Kind == TokenKind::TokenIntLiteral) {
    auto v = parseIntDigits(digits);
    if (!v) return v.error();
    if (suffix == 'u') {
      if (*v > std::numeric_limits<uint32_t>::max()) return base::Errorf("literal {} does not fit in u32", lit.Value);
      return addExpression(ir::Literal{ir::LiteralU32{static_cast<uint32_t>(*v)}});
    }
    // The limit is the positive one, as a literal has no sign. 2147483648i fails here; it is valid
    // only behind a minus, which lowerUnary handles before it gets this far.
    if (*v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return base::Errorf("literal {} does not fit in i32", lit.Value);
    }
    return addExpression(ir::Literal{ir::LiteralI32{static_cast<int32_t>(*v)}});
  }
  if (lit.Kind == TokenKind::TokenFloatLiteral) {
    auto v = parseFloatDigits(digits);
    if (!v) return v.error();
    if (suffix == 'h') {
      if (!f16Enabled) return base::Errorf("literal {}: {}", lit.Value, ErrF16NotEnabled);
      // The digits go along with the parsed double because the double alone cannot settle a
      // decimal tie; see decimalToF16.
      auto half = decimalToF16(digits, *v);
      if (!half) return base::Errorf("literal {} does not fit in f16", lit.Value);
      return addLiteral(ir::LiteralF32{static_cast<float>(*half)}, ir::ScalarType{ir::ScalarKind::Float, 2});
    }
    if (std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max())) {
      return base::Errorf("literal {} does not fit in f32", lit.Value);
    }
    return addExpression(ir::Literal{ir::LiteralF32{static_cast<float>(*v)}});
  }
  return base::Errorf("unsupported literal kind: {}", lit.Kind);
}

// A chain (a + b - c ...) is lowered link by link in a loop, innermost first. The hint
// a link passes to its left operand is its own unless it compares or combines truth
// values; a run of abstract links at the start folds into one operand.
base::Result<ir::ExpressionHandle> Lowerer::lowerBinary(const BinaryExpr& top, ir::Block& target, ScalarHint hint) {
  // Runs once for the whole chain, before parts of it are lowered.
  if (auto st = checkConstantExpression(top); !st) return st.error();
  const std::vector<const BinaryExpr*> links = chainLinks(top);
  for (const BinaryExpr* b : links) {
    if (!b->Left || !b->Right) return base::NewError("binary expression without an operand");
  }
  const size_t n = links.size();
  std::vector<ScalarHint> hints(n);
  hints[n - 1] = hint;
  // Hints run from the outermost link inwards. In a + b < c the comparison clears the hint, so a +
  // b is lowered without the bool or other type its surroundings ask for; in a + b + c each link
  // gets the same one.
  for (size_t i = n - 1; i > 0; --i) hints[i - 1] = isComparisonOrLogical(links[i]->Op) ? std::nullopt : hints[i];
  // The first link whose left operand is abstract while the link itself is not.
  size_t first = 0;
  const bool leftAbs = isAbstract(*links[0]->Left) || isAbstractVector(*links[0]->Left);
  if (isAbstract(*links[0]->Left)) {
    while (first < n && isArithmetic(links[first]->Op) && isAbstract(*links[first]->Right)) ++first;
  }
  // With 1 + 2 + x the loop above counts one abstract link, so first is 1 and the folded 3 becomes
  // the left operand of the addition with x. If each link is abstract, lowerExpression folds the
  // chain as a whole and does not come back here.
  if (first == n) return lowerExpression(top, target, hint);
  const Expr& firstLeft = first == 0 ? *links[0]->Left : static_cast<const Expr&>(*links[first - 1]);
  std::optional<ir::ExpressionHandle> current;
  for (size_t i = first; i < n; ++i) {
    const BinaryExpr& e = *links[i];
    const bool shift = e.Op == TokenKind::TokenLessLess || e.Op == TokenKind::TokenGreaterGreater;
    ScalarHint outer = isComparisonOrLogical(e.Op) ? std::nullopt : hints[i];
    // A shifted value is an integer whatever its context wants (f32(1 << n)): an
    // abstract one then takes i32 rather than the context's float type.
    if (shift && outer && outer->Kind != ir::ScalarKind::Sint && outer->Kind != ir::ScalarKind::Uint) outer.reset();
    ir::ExpressionHandle left, right;
    // An abstract operand takes the scalar type of the other operand; a shift amount is
    // always u32. The concrete side is lowered first so its type is known.
    if (!current && leftAbs && !shift) {
      auto r = lowerExpression(*e.Right, target, outer);
      if (!r) return r;
      auto l = lowerExpression(firstLeft, target, hintForExpr(*r));
      if (!l) return l;
      left = *l;
      right = *r;
    } else {
      if (current) {
        left = *current;
      } else {
        auto l = lowerExpression(firstLeft, target, outer);
        if (!l) return l;
        left = *l;
      }
      const bool rightAbs = isAbstract(*e.Right) || isAbstractVector(*e.Right);
      // An abstract right side follows the left one: with x an f32, x + 1 adds 1.0. The amount of
      // a shift gets u32 whatever the left side is, so the 2 in x << 2 becomes 2u.
      ScalarHint rh = shift ? ScalarHint(kU32) : (rightAbs ? hintForExpr(left) : outer);
      const bool logical = e.Op == TokenKind::TokenAmpAmp || e.Op == TokenKind::TokenPipePipe;
      // A constant left side that decides leaves the right side unevaluated.
      std::optional<bool> decidedBy;
      if (logical) decidedBy = constantBool(i == 0 ? *links[0]->Left : static_cast<const Expr&>(*links[i - 1]));
      // The left side decides when it is true for || or false for &&, and the comparison with the
      // operator covers both. The right side must also be a constant expression; one that runs
      // code is lowered the normal way.
      const bool decided = decidedBy && *decidedBy == (e.Op == TokenKind::TokenPipePipe) && isConstExpr(*e.Right);
      ir::Block rightStatements;
      // A decided right side is still lowered, so type errors in it are reported, but while this
      // counter is raised an evaluation error such as a division by zero does not fail. It is a
      // counter because such operands can nest, and it is lowered again before the error check so
      // that an early return leaves it balanced.
      unevaluated += decided;
      // The right side of && and || writes into a block of its own. If that block stays empty,
      // nothing in it needs guarding and the plain binary expression below is enough; otherwise
      // its statements must not run unconditionally in target.
      auto r = lowerExpression(*e.Right, logical ? rightStatements : target, rh);
      unevaluated -= decided;
      if (!r) return r;
      right = *r;
      if (!rightStatements.empty()) {
        // The right operand runs statements (calls): they run only when the left
        // operand does not decide the result, through a branch into a variable.
        auto sc = shortCircuit(e.Op == TokenKind::TokenAmpAmp, left, right, std::move(rightStatements), target);
        if (!sc) return sc;
        current = *sc;
        continue;
      }
    }
    auto op = LookupBinaryOp(e.Op);
    if (!op) return base::Errorf("unsupported binary operator {}", e.Op);
    if (shift) {
      if (auto st = checkShiftAmount(*e.Right, left, right); !st) return st.error();
    }
    // Operands of different scalar types have no meaning; the IR would not say which
    // conversion was meant.
    ScalarHint ls = hintForExpr(left), rs = hintForExpr(right);
    if (ls && rs) {
      // A shift takes operands of different types by nature, so just its amount is checked, which
      // must be u32. The other operators need the same scalar kind and width on both sides. When
      // either type is unknown the check is skipped.
      if (shift ? rs->Kind != ir::ScalarKind::Uint : *ls != *rs) {
        auto lt = inferTypeFromExpression(left);
        auto rt = inferTypeFromExpression(right);
        return base::Errorf("operator {} cannot combine {} and {}", e.Op, lt ? typeName(*lt) : "?",
                            rt ? typeName(*rt) : "?");
      }
    }
    current = addExpression(ir::ExprBinary{*op, left, right});
  }
  return *current;
}

base::Result<ir::ExpressionHandle> Lowerer::shortCircuit(bool isAnd, ir::ExpressionHandle left, ir::ExpressionHandle right,
                                                          ir::Block rightStatements, ir::Block& target) {
  // Builds a branch around the right side. For a && f() the result is a variable holding a, then
  // an if on that variable whose body calls f and stores its result there. For || the condition is
  // negated, so f runs when a is false.
  const char* op = isAnd ? "&&" : "||";
  if (auto st = checkCondition(left, fmt::format("left operand of {}", op)); !st) return st.error();
  if (auto st = checkCondition(right, fmt::format("right operand of {}", op)); !st) return st.error();
  auto boolType = inferTypeFromExpression(left);
  if (!boolType) return boolType.error();
  const ir::ExpressionHandle result = spill(left, *boolType, "_sc", target);
  // std::get throws unless spill returned a reference to a local variable, and its index is needed
  // to store to the same variable again.
  const uint32_t index = std::get<ir::ExprLocalVariable>(currentFunc.Expressions[result.Index()].Kind).Variable;
  const ir::ExpressionHandle cond = isAnd ? result : addExpression(ir::ExprUnary{ir::UnaryOperator::LogicalNot, result});
  // The store goes behind the statements of the right side, as the value it stores is produced by
  // them.
  rightStatements.push_back({ir::StmtStore{addExpression(ir::ExprLocalVariable{index}), right}});
  target.push_back({ir::StmtIf{cond, std::move(rightStatements), {}}});
  // A fresh reference is returned, so the value is read after the if, when the variable holds the
  // final result.
  return addExpression(ir::ExprLocalVariable{index});
}

base::Result<ir::ExpressionHandle> Lowerer::lowerUnary(const UnaryExpr& e, ir::Block& target, ScalarHint hint) {
  if (!e.Operand) return base::NewError("unary expression without an operand");
  if (isLeastI32(e)) return addExpression(ir::Literal{ir::LiteralI32{std::numeric_limits<int32_t>::min()}});
  if (auto st = checkConstantExpression(e); !st) return st.error();
  // Taking an address needs something stored in memory: &x and &a[i] pass, &(x + 1) does not. The
  // check works on the syntax tree, before lowering, because the lowered operand no longer shows
  // how it was written.
  if (e.Op == TokenKind::TokenAmpersand && !namesReference(*e.Operand)) {
    return base::MakeError<CallSiteError>(base::NewError("& needs a variable or a part of one, not a value"), e.Span);
  }
  auto operand = lowerExpression(*e.Operand, target, hint);
  if (!operand) return operand;
  // In this IR a variable's expression already is the reference, so & adds nothing; checkType
  // accounts for that when it compares an argument with a pointer parameter.
  if (e.Op == TokenKind::TokenAmpersand) return *operand;
  if (e.Op == TokenKind::TokenStar && !namesPointer(*e.Operand)) {
    const ir::TypeResolution& r = currentFunc.ExpressionTypes[operand->Index()];
    // A resolved type is either a handle into the module or a value stored inline, and both forms
    // have to be looked at. An unresolved type counts as unknown and is not refused here.
    const ir::TypeInner* t = r.Handle ? typeInner(*r.Handle) : &r.Value;
    if (t && !std::holds_alternative<std::monostate>(*t) && !std::holds_alternative<ir::PointerType>(*t)) {
      return base::MakeError<CallSiteError>(base::Errorf("* needs a pointer, got {}", innerName(*t)), e.Span);
    }
  }
  if (e.Op == TokenKind::TokenStar) {
    // A pointer value is loaded; a name for a variable (let p = &v) already is the
    // variable's reference.
    const ir::TypeResolution& r = currentFunc.ExpressionTypes[operand->Index()];
    const ir::TypeInner* t = r.Handle ? typeInner(*r.Handle) : &r.Value;
    if (t && !std::holds_alternative<ir::PointerType>(*t) && (namesPointer(*e.Operand) || refersToMutableStorage(*operand))) {
      return *operand;
    }
    return addExpression(ir::ExprLoad{*operand});
  }
  auto op = LookupUnaryOp(e.Op);
  if (!op) return base::Errorf("unsupported unary operator {}", e.Op);
  return addExpression(ir::ExprUnary{*op, *operand});
}

base::Result<ir::ExpressionHandle> Lowerer::lowerIndex(const IndexExpr& e, ir::Block& target) {
  if (!e.Expr || !e.Index) return base::NewError("index expression without an operand");
  // Statements of the base go into target before those of the index, which keeps the order in
  // which the two are written.
  auto base = lowerExpression(*e.Expr, target);
  if (!base) return base;
  if (auto t = exprInner(*base); t && !std::holds_alternative<ir::VectorType>(*t) && !std::holds_alternative<ir::MatrixType>(*t) &&
                                   !std::holds_alternative<ir::ArrayType>(*t) && !std::holds_alternative<ir::BindingArrayType>(*t)) {
    return base::MakeError<CallSiteError>(base::Errorf("a value of type {} cannot be indexed", innerName(*t)), e.Span);
  }
  auto index = lowerExpression(*e.Index, target);
  if (!index) return index;
  // An index that constant evaluation can compute (through named constants and constant
  // tables) is checked now, as a literal is.
  if (auto v = constantInteger(*index, 0);
      v && !std::holds_alternative<ir::Literal>(currentFunc.Expressions[index->Index()].Kind) && !namesRuntimeValue(*e.Index, 0)) {
    auto t = exprInner(*base);
    std::optional<uint64_t> bound;
    if (t) {
      if (const auto* vec = std::get_if<ir::VectorType>(&*t)) bound = static_cast<uint64_t>(vec->Size);
      if (const auto* m = std::get_if<ir::MatrixType>(&*t)) bound = static_cast<uint64_t>(m->Columns);
      // A runtime-sized array has no constant size, so bound stays empty and just a negative index
      // is refused. For a vec4 the bound is 4, and index 4 is the first one out of range.
      if (const auto* a = std::get_if<ir::ArrayType>(&*t)) bound = a->Size.Constant;
    }
    if (*v < 0 || (bound && static_cast<uint64_t>(*v) >= *bound)) {
      return base::MakeError<CallSiteError>(
          base::Errorf("index {} is out of bounds for {}", *v, t ? innerName(*t) : std::string("the value")), e.Span);
    }
  }
  return addExpression(ir::ExprAccess{*base, clampIndex(*base, *index)});
}

bool Lowerer::namesRuntimeValue(const Expr& e, int depth) const {
  // Errs on the side of "run time": too deep a nesting, a missing operand or an unknown kind of
  // expression all give true, which makes callers skip their compile-time check instead of
  // refusing valid code.
  if (depth > kMaxLoweringDepth) return true;
  if (const auto* id = dynamic_cast<const Ident*>(&e)) {
    auto it = locals.find(id->Name);
    if (it == locals.end()) return globals.contains(id->Name);  // a module variable's value is only known then
    // A local counts as known in advance when it was declared constant or still holds an abstract
    // number or vector; other locals do not, even if their value could be traced.
    return !it->second.constant && !it->second.abstract && it->second.abstractVector < 0;
  }
  auto any = [&](const std::vector<ExprPtr>& args) {
    return std::any_of(args.begin(), args.end(), [&](const ExprPtr& a) { return !a || namesRuntimeValue(*a, depth + 1); });
  };
  if (const auto* b = dynamic_cast<const BinaryExpr*>(&e)) {
    return !b->Left || !b->Right || namesRuntimeValue(*b->Left, depth + 1) || namesRuntimeValue(*b->Right, depth + 1);
  }
  if (const auto* u = dynamic_cast<const UnaryExpr*>(&e)) return !u->Operand || namesRuntimeValue(*u->Operand, depth + 1);
  if (const auto* i = dynamic_cast<const IndexExpr*>(&e)) {
    return !i->Expr || !i->Index || namesRuntimeValue(*i->Expr, depth + 1) || namesRuntimeValue(*i->Index, depth + 1);
  }
  if (const auto* m = dynamic_cast<const MemberExpr*>(&e)) return !m->Expr || namesRuntimeValue(*m->Expr, depth + 1);
  // A function of the shader's own is not evaluated before it runs.
  if (const auto* c = dynamic_cast<const CallExpr*>(&e)) return (c->Func && functions.contains(c->Func->Name)) || any(c->Args);
  if (const auto* c = dynamic_cast<const ConstructExpr*>(&e)) return any(c->Args);
  if (const auto* b = dynamic_cast<const BitcastExpr*>(&e)) return !b->Expr || namesRuntimeValue(*b->Expr, depth + 1);
  return dynamic_cast<const Literal*>(&e) == nullptr;
}

base::Status Lowerer::checkShiftAmount(const Expr& amount, ir::ExpressionHandle left, ir::ExpressionHandle right) const {
  // An amount known only at run time is not an error here, so the check applies to constant
  // amounts alone.
  if (namesRuntimeValue(amount, 0)) return base::Ok();
  const ScalarHint shifted = hintForExpr(left);
  // The limit follows the shifted value: an i32 has 4 bytes, so 32 is the first amount refused.
  // Without a known type 32 is assumed.
  const int64_t width = shifted ? int64_t{8} * shifted->Width : 32;
  // The amount's components: a scalar, or a vector built of splats and compositions.
  std::vector<ir::ExpressionHandle> pending{right};
  // Splats and compositions are taken apart until scalars are left, so for vec2(1u, 40u) the
  // second component is found. A part that can be neither computed nor taken apart is passed over,
  // as is further unpacking once more than 64 parts are waiting.
  while (!pending.empty()) {
    const ir::ExpressionHandle h = pending.back();
    pending.pop_back();
    if (auto v = constantInteger(h, 0)) {
      if (*v >= width) return base::Errorf("{} (shift by {})", ErrShiftTooFar, *v);
      continue;
    }
    if (h.Index() >= currentFunc.Expressions.size() || pending.size() > 64) continue;
    const auto& kind = currentFunc.Expressions[h.Index()].Kind;
    if (const auto* sp = std::get_if<ir::ExprSplat>(&kind)) pending.push_back(sp->Value);
    if (const auto* c = std::get_if<ir::ExprCompose>(&kind)) pending.insert(pending.end(), c->Components.begin(), c->Components.end());
  }
  return base::Ok();
}

std::optional<int64_t> Lowerer::constantInteger(ir::ExpressionHandle h, int depth) const {
  if (depth > kMaxLoweringDepth || h.Index() >= currentFunc.Expressions.size()) return std::nullopt;
  const auto& kind = currentFunc.Expressions[h.Index()].Kind;
  // Integer constants are the only ones that give a value here; bool and float constants, and
  // composites, give none.
  auto scalar = [&](ir::ConstantHandle c) -> std::optional<int64_t> {
    const ir::Constant* k = ir::At(module->Constants, c);
    const auto* sv = k ? std::get_if<ir::ScalarValue>(&k->Value) : nullptr;
    if (!sv) return std::nullopt;
    if (sv->Kind == ir::ScalarKind::Sint) return static_cast<int64_t>(sv->Bits);
    if (sv->Kind == ir::ScalarKind::Uint) return static_cast<int64_t>(sv->Bits & 0xFFFFFFFFu);
    return std::nullopt;
  };
  if (const auto* l = std::get_if<ir::Literal>(&kind)) {
    if (const auto* i = std::get_if<ir::LiteralI32>(&l->Value)) return i->Value;
    if (const auto* u = std::get_if<ir::LiteralU32>(&l->Value)) return u->Value;
    return std::nullopt;
  }
  if (const auto* b = std::get_if<ir::ExprBinary>(&kind)) {
    auto x = constantInteger(b->Left, depth + 1), y = constantInteger(b->Right, depth + 1);
    if (!x || !y) return std::nullopt;
    switch (b->Op) {
      case ir::BinaryOperator::Add: return *x + *y;
      case ir::BinaryOperator::Subtract: return *x - *y;
      case ir::BinaryOperator::Multiply: return *x * *y;
      default: return std::nullopt;
    }
  }
  // A constant, or an element of a constant table picked by a constant index.
  std::vector<uint32_t> path;
  ir::ExpressionHandle at = h;
  for (int guard = 0; guard <= kMaxLoweringDepth; ++guard) {
    const auto& k = currentFunc.Expressions[at.Index()].Kind;
    if (const auto* c = std::get_if<ir::ExprConstant>(&k)) {
      ir::ConstantHandle ch = c->Constant;
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const ir::Constant* kc = ir::At(module->Constants, ch);
        const auto* cv = kc ? std::get_if<ir::CompositeValue>(&kc->Value) : nullptr;
        if (!cv || *it >= cv->Components.size()) return std::nullopt;
        ch = cv->Components[*it];
      }
      return scalar(ch);
    }
    if (const auto* a = std::get_if<ir::ExprAccess>(&k)) {
      auto i = constantInteger(a->Index, depth + 1);
      if (!i || *i < 0 || *i > 0xFFFFFFFF) return std::nullopt;
      path.push_back(static_cast<uint32_t>(*i));
      at = a->Base;
    } else if (const auto* ai = std::get_if<ir::ExprAccessIndex>(&k)) {
      path.push_back(ai->Index);
      at = ai->Base;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

base::Status Lowerer::checkPointerArgument(const Expr& arg, ir::ExpressionHandle h, const ir::PointerType& param,
                                           std::string_view what) const {
  // The pointer parameter of the callee's own caller, passed on.
  const auto& kind = currentFunc.Expressions[h.Index()].Kind;
  const ir::PointerType* forwarded = nullptr;
  if (const auto* a = std::get_if<ir::ExprFunctionArgument>(&kind); a && a->Index < currentFunc.Arguments.size()) {
    forwarded = std::get_if<ir::PointerType>(typeInner(currentFunc.Arguments[a->Index].Type));
  }
  // A parameter of pointer type counts as a pointer although it is a plain name, because passing
  // it on needs no &.
  if (!namesPointer(arg) && !forwarded) return base::Errorf("{} must be a pointer", what);
  // Without unrestricted pointer parameters, WGSL passes only whole variables: the back
  // ends pass the variable itself.
  std::optional<ir::AddressSpace> space;
  if (forwarded) {
    space = forwarded->Space;
  } else if (std::holds_alternative<ir::ExprLocalVariable>(kind)) {
    space = ir::AddressSpace::Function;
  } else if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&kind)) {
    if (const ir::GlobalVariable* var = ir::At(module->GlobalVariables, g->Variable)) space = var->Space;
  } else {
    return base::Errorf("{} must point to a whole variable, not to a part of one", what);
  }
  // The space stays empty when the variable cannot be found in the module, and the comparison is
  // then skipped. Otherwise a module variable in another space, for instance, is refused for a
  // parameter that points into the function space.
  if (space && *space != param.Space) {
    return base::Errorf("{} points into the {} address space, the parameter into the {} address space", what,
                        AddressSpaceName(*space), AddressSpaceName(param.Space));
  }
  return base::Ok();
}

bool Lowerer::namesReference(const Expr& operand) const {
  // Strips indexing and member access to reach the name or dereference underneath: for a[i].x the
  // root is a after two steps. The count matters further down, where a pointer and a part reached
  // through it are told apart.
  const Expr* root = &operand;
  int steps = 0;
  for (; root != nullptr && steps <= kMaxLoweringDepth; ++steps) {
    if (const auto* i = dynamic_cast<const IndexExpr*>(root)) {
      root = i->Expr.get();
    } else if (const auto* m = dynamic_cast<const MemberExpr*>(root)) {
      root = m->Expr.get();
    } else {
      break;
    }
  }
  if (root == nullptr) return false;
  // *p names the variable p points to, so & may be applied to it or to a part of it, as in
  // &(*p).x.
  if (const auto* u = dynamic_cast<const UnaryExpr*>(root)) return u->Op == TokenKind::TokenStar;
  const auto* id = dynamic_cast<const Ident*>(root);
  if (id == nullptr) return false;
  if (auto it = locals.find(id->Name); it != locals.end()) {
    if (it->second.varDecl >= 0) return true;
    // Through a pointer (p.x, p[i]), not the pointer itself.
    if (steps == 0) return false;
    if (it->second.pointer) return true;
    const auto& kind = currentFunc.Expressions[it->second.handle.Index()].Kind;
    const auto* arg = std::get_if<ir::ExprFunctionArgument>(&kind);
    if (arg == nullptr || arg->Index >= currentFunc.Arguments.size()) return false;
    const ir::TypeInner* t = typeInner(currentFunc.Arguments[arg->Index].Type);
    return t != nullptr && std::holds_alternative<ir::PointerType>(*t);
  }
  return globals.contains(id->Name);
}

// No access leaves its variable: a dynamic index is clamped to the last element, of a
// runtime-sized array to its current length - 1 (a negative i32 becomes a large u32 and
// clamps too). Literal indices into fixed sizes are checked when lowered instead.
ir::ExpressionHandle Lowerer::clampIndex(ir::ExpressionHandle base, ir::ExpressionHandle index) {
  auto indexType = exprInner(index);
  const auto* scalar = indexType ? std::get_if<ir::ScalarType>(&*indexType) : nullptr;
  // A non-integer index, or one whose type is unknown, is returned untouched; there is nothing
  // meaningful to clamp.
  if (!scalar || (scalar->Kind != ir::ScalarKind::Sint && scalar->Kind != ir::ScalarKind::Uint)) return index;
  auto baseType = exprInner(base);
  if (!baseType) return index;
  std::optional<uint32_t> bound;
  if (const auto* v = std::get_if<ir::VectorType>(&*baseType)) {
    bound = static_cast<uint32_t>(v->Size);
  } else if (const auto* m = std::get_if<ir::MatrixType>(&*baseType)) {
    bound = static_cast<uint32_t>(m->Columns);
  } else if (const auto* a = std::get_if<ir::ArrayType>(&*baseType)) {
    bound = a->Size.Constant;
  } else {
    return index;
  }
  // A runtime-sized array holds at least one element, so a literal 0 needs no clamp.
  const auto* literal = std::get_if<ir::Literal>(&currentFunc.Expressions[index.Index()].Kind);
  if (literal && bound) return index;
  // Other literals do need the clamp on a runtime-sized array: a[3] on an array that holds two
  // elements at run time reads element 1.
  if (literal && (std::holds_alternative<ir::LiteralU32>(literal->Value) ? std::get<ir::LiteralU32>(literal->Value).Value == 0
                  : std::holds_alternative<ir::LiteralI32>(literal->Value) ? std::get<ir::LiteralI32>(literal->Value).Value == 0
                                                                             : false)) {
    return index;
  }
  if (bound && *bound == 0) return index;  // refused where the type is checked
  ir::ExpressionHandle unsignedIndex = index;
  // The conversion has no width, which keeps the bits as they are. For array<f32, 4> the result is
  // min(u32(i), 3u): -1 becomes 4294967295 and ends at 3, and 2 stays 2.
  if (scalar->Kind == ir::ScalarKind::Sint) unsignedIndex = addExpression(ir::ExprAs{index, ir::ScalarKind::Uint, std::nullopt});
  ir::ExpressionHandle last;
  if (bound) {
    last = addExpression(ir::Literal{ir::LiteralU32{*bound - 1}});
  } else {
    const ir::ExpressionHandle length = addExpression(ir::ExprArrayLength{base});
    // The subtraction depends on a length of at least 1; with 0 it would wrap to the largest u32
    // and the clamp would limit nothing.
    last = addExpression(ir::ExprBinary{ir::BinaryOperator::Subtract, length, addExpression(ir::Literal{ir::LiteralU32{1}})});
  }
  return addExpression(ir::ExprMath{ir::MathFunction::Min, unsignedIndex, last, std::nullopt, std::nullopt});
}

base::Result<uint32_t> Lowerer::swizzleIndex(std::string_view member, uint32_t size) {
  if (member.size() != 1) return base::Errorf("invalid swizzle {}", base::Quote(member));
  uint32_t c;
  switch (member[0]) {
    case 'x': case 'r': c = 0; break;
    case 'y': case 'g': c = 1; break;
    case 'z': case 'b': c = 2; break;
    case 'w': case 'a': c = 3; break;
    default: return base::Errorf("invalid swizzle component {}", base::Quote(member));
  }
  // swizzlePattern recognises this error by its opening words, so changing the text here means
  // changing the comparison there.
  if (c >= size) return base::Errorf("swizzle component {} out of range for vec{}", base::Quote(member), size);
  return c;
}

base::Result<ir::ExprSwizzle> Lowerer::swizzlePattern(std::string_view member, uint32_t size) {
  // Single letters are not handled here: lowerMember turns them into a component access, which
  // gives a scalar instead of a vector.
  if (member.size() < 2 || member.size() > 4) return base::Errorf("invalid swizzle {}", base::Quote(member));
  // Letters of one set: xyzw or rgba.
  if (member.find_first_of("xyzw") != std::string_view::npos && member.find_first_of("rgba") != std::string_view::npos) {
    return base::Errorf("swizzle {} mixes the xyzw and rgba sets", base::Quote(member));
  }
  ir::ExprSwizzle sw;
  // The size of the result is the number of letters, not the size of the source: v.xx on a vec4
  // gives a vec2. Letters may repeat, and zyx gives the pattern 2, 1, 0. The source vector itself
  // is filled in by lowerMember.
  sw.Size = static_cast<ir::VectorSize>(member.size());
  for (size_t i = 0; i < member.size(); ++i) {
    auto c = swizzleIndex(member.substr(i, 1), size);
    if (!c) {
      // The one-letter error is replaced by one that names the whole swizzle. The prefix separates
      // a letter that is too far for this vector, such as z on a vec2, from a letter that belongs
      // to no set.
      if (c.error().Message().starts_with("swizzle component")) {
        return base::Errorf("swizzle component {} out of range for vec{}", base::Quote(member), size);
      }
      return base::Errorf("invalid swizzle component {}", base::Quote(member));
    }
    sw.Pattern[i] = static_cast<ir::SwizzleComponent>(*c);
  }
  return sw;
}

base::Result<ir::ExpressionHandle> Lowerer::lowerMember(const MemberExpr& e, ir::Block& target) {
  if (!e.Expr) return base::NewError("member access without a base");
  // Asked before the base is lowered, because lowering the base may already append its calls to
  // target.
  if (auto r = tryLowerBuiltinResultMember(e, target)) return std::move(*r);
  auto base = lowerExpression(*e.Expr, target);
  if (!base) return base;
  auto inner = resolveTypeInner(currentFunc.ExpressionTypes[base->Index()]);
  if (!inner) return base::Errorf("member access base type: {}", inner.error());
  if (!*inner) return base::Errorf("member access base type: cannot resolve the type of expression {}", *base);
  if (const auto* st = std::get_if<ir::StructType>(&**inner)) {
    for (size_t i = 0; i < st->Members.size(); ++i) {
      // Members are addressed by position from here on, so the order in the struct type is what
      // counts, not the name.
      if (st->Members[i].Name == e.Member) return addExpression(ir::ExprAccessIndex{*base, static_cast<uint32_t>(i)});
    }
    return base::Errorf("struct has no member {}", base::Quote(e.Member));
  }
  if (const auto* vec = std::get_if<ir::VectorType>(&**inner)) {
    uint32_t size = static_cast<uint32_t>(vec->Size);
    if (e.Member.size() == 1) {
      auto idx = swizzleIndex(e.Member, size);
      if (!idx) return idx.error();
      return addExpression(ir::ExprAccessIndex{*base, *idx});
    }
    auto sw = swizzlePattern(e.Member, size);
    if (!sw) return sw.error();
    sw->Vector = *base;
    return addExpression(*sw);
  }
  return base::Errorf("unsupported member access {}", base::Quote(e.Member));
}

base::Result<ir::ScalarKind> Lowerer::resolveTargetScalarKind(const Type& type) {
  const auto* named = dynamic_cast<const NamedType*>(&type);
  if (!named) return base::NewError("unsupported bitcast target type");
  std::string_view n = named->Name;
  if (n == "i32") return ir::ScalarKind::Sint;
  if (n == "u32") return ir::ScalarKind::Uint;
  if (n == "f32" || n == "f16") return ir::ScalarKind::Float;
  if (n == "bool") return ir::ScalarKind::Bool;
  // For a vector the component type counts: vec3<u32> gives the kind of u32. Its short name vec3u
  // takes the branch below, which looks up the scalar's name and asks this function again.
  if (n == "vec2" || n == "vec3" || n == "vec4") {
    if (named->TypeParams.empty() || !named->TypeParams[0]) return ir::ScalarKind::Float;
    return resolveTargetScalarKind(*named->TypeParams[0]);
  }
  if (const ShortTypeAlias* alias = LookupShortTypeAlias(n); alias && alias->baseName.starts_with("vec")) {
    NamedType scalar;
    scalar.Name = std::string(alias->scalarName);
    return resolveTargetScalarKind(scalar);
  }
  return base::Errorf("unsupported bitcast target type '{}'", n);
}

base::Result<ir::ExpressionHandle> Lowerer::lowerBitcast(const BitcastExpr& e, ir::Block& target) {
  if (!e.Expr || !e.Type) return base::NewError("bitcast without an operand");
  // Lowered without a hint, so an abstract number becomes i32 or f32 and its bits are taken from
  // that type: the 1 in bitcast<f32>(1) is the integer 1, not 1.0.
  auto operand = lowerExpression(*e.Expr, target);
  if (!operand) return operand;
  auto kind = resolveTargetScalarKind(*e.Type);
  if (!kind) return base::Errorf("bitcast target type: {}", kind.error());
  // The bits stay as they are: the target has as many components as the operand, each
  // as wide, and neither holds booleans, which have no bit pattern. (Components of other
  // widths that add up alike, such as u32 and vec2<f16>, are not taken.)
  auto to = resolveType(*e.Type);
  if (!to) return base::Errorf("bitcast target type: {}", to.error());
  const ir::TypeInner* want = typeInner(*to);
  const auto from = exprInner(*operand);
  if (want && from) {
    const auto components = [](const ir::TypeInner& t) -> std::optional<std::pair<uint32_t, ir::ScalarType>> {
      if (const auto* s = std::get_if<ir::ScalarType>(&t)) return std::pair{1u, *s};
      if (const auto* v = std::get_if<ir::VectorType>(&t)) return std::pair{static_cast<uint32_t>(v->Size), v->Scalar};
      return std::nullopt;
    };
    const auto a = components(*from), b = components(*want);
    // vec2<f32> to vec2<u32> passes, with two components of 4 bytes on both sides. vec2<f32> to
    // vec3<u32> fails on the count and f32 to f16 on the width. The comparison is skipped when one
    // of the types is unknown.
    if (!a || !b || a->second.Kind == ir::ScalarKind::Bool || b->second.Kind == ir::ScalarKind::Bool ||
        a->first != b->first || a->second.Width != b->second.Width) {
      return base::Errorf("bitcast cannot turn {} into {}", innerName(*from), innerName(*want));
    }
  }
  // Leaving the width empty asks for the bits to be reinterpreted. The conversions in
  // lowerTypedConstruct use the same node but pass a width, so the two must not be mixed up.
  return addExpression(ir::ExprAs{*operand, *kind, std::nullopt});
}

base::Status Lowerer::checkType(ir::ExpressionHandle h, ir::TypeHandle want, std::string_view what) {
  auto have = inferTypeFromExpression(h);
  if (!have) return base::Ok();  // unresolved types are left to the validator
  ir::TypeHandle got = *have;
  // Types are compared by handle, which works as long as equal types share one handle; a duplicate
  // entry would be reported as a mismatch.
  if (got == want) return base::Ok();
  // &x denotes x itself, so a pointer parameter takes the pointee's type.
  if (const auto* p = std::get_if<ir::PointerType>(typeInner(want)); p && p->Base == got) return base::Ok();
  return base::Errorf("{} has type {}, expected {}", what, typeName(got), typeName(want));
}

base::Result<std::vector<ir::ExpressionHandle>> Lowerer::lowerArgs(const std::vector<ExprPtr>& args, ir::Block& target,
                                                                  const std::vector<ScalarHint>& hints) {
  std::vector<ir::ExpressionHandle> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i]) return base::NewError("missing argument");
    // Arguments are lowered from left to right, so their calls land in target in the order they
    // are written. The hint list may be shorter than the argument list; the rest get no hint.
    auto h = lowerExpression(*args[i], target, i < hints.size() ? hints[i] : ScalarHint());
    if (!h) return h.error();
    out.push_back(*h);
  }
  return out;
}

// ---- calls ----

base::Result<ir::ExpressionHandle> Lowerer::lowerCall(const CallExpr& e, ir::Block& target) {
  if (!e.Func) return base::NewError("call without a function name");
  if (e.CalledAgain) {
    return base::MakeError<CallSiteError>(base::NewError("the result of a call cannot be called"), e.Func->Span);
  }
  const std::string& name = e.Func->Name;
  // A local hides every module-scope and predeclared name it spells, functions and types
  // included.
  if (locals.contains(name)) return base::Errorf("{} is a value, not a function or type", name);
  // User functions and structs shadow built-ins of the same name.
  if (auto it = functions.find(name); it != functions.end()) return lowerUserCall(it->second, e, target);
  if (auto it = types.find(name); it != types.end()) {
    const ir::TypeInner* inner = typeInner(it->second);
    if (inner && std::holds_alternative<ir::StructType>(*inner)) {
      // Struct members take their values as they are, so conversion is off: a member of type i32
      // does not accept 2.5.
      return lowerTypedConstruct(it->second, nullptr, e.Args, target, false);
    }
  }
  if (name == "f16") {
    // A predeclared type name rather than a keyword: f16(x) converts.
    NamedType t;
    t.Name = name;
    auto type = resolveNamedType(t);
    if (!type) return type.error();
    return lowerTypedConstruct(*type, nullptr, e.Args, target, true);
  }
  if (const ShortTypeAlias* alias = LookupShortTypeAlias(name)) {
    NamedType t;
    t.Name = name;
    auto type = resolveNamedType(t);
    if (!type) return base::Errorf("short type alias {}<{}>: {}", alias->baseName, alias->scalarName, type.error());
    return lowerTypedConstruct(*type, nullptr, e.Args, target, true);
  }
  if (auto r = lowerBuiltinCall(e, target)) {
    if (!*r && !base::As<CallSiteError>(r->error())) {
      return base::MakeError<CallSiteError>(r->error(), e.Span.Start.Line != 0 ? e.Span : e.Func->Span);
    }
    return std::move(*r);
  }
  return base::Errorf("unknown function: {}", name);
}

base::Result<ir::ExpressionHandle> Lowerer::lowerUserCall(ir::FunctionHandle fn, const CallExpr& e, ir::Block& target) {
  const FunctionSig& sig = signatures[fn.Index()];
  // A stage name in the signature is what marks an entry point.
  if (!sig.stage.empty()) {
    return base::MakeError<CallSiteError>(
        base::Errorf("{} is an entry point (@{}), and WGSL does not allow calling an entry point", sig.name, sig.stage),
        e.Func ? e.Func->Span : e.Span);
  }
  // Has to come before the loops below, which use the argument number to index the parameters.
  if (e.Args.size() != sig.paramCount) {
    return base::Errorf("function {} takes {} argument(s), got {}", sig.name, sig.paramCount, e.Args.size());
  }
  std::vector<ScalarHint> hints;
  // Each parameter's scalar type becomes the hint for its argument, so a plain 1 passed to an f32
  // parameter arrives as 1.0. A parameter without a resolved type gives no hint, and the checks
  // below skip it.
  for (const auto& p : sig.params) hints.push_back(p ? hintFor(*p) : std::nullopt);
  const bool allowVoid = allowVoidCall;
  auto args = lowerArgs(e.Args, target, hints);
  if (!args) return args.error();
  PointerCall pc{currentFuncIdx.Index(), fn.Index(), sig.name, {}, {}, e.Func ? e.Func->Span : Span{}};
  for (size_t i = 0; i < args->size(); ++i) {
    if (!sig.params[i]) continue;
    if (auto st = checkLoadable((*args)[i], fmt::format("argument {} of {}", i + 1, sig.name)); !st) return st.error();
    if (auto st = checkType((*args)[i], *sig.params[i], fmt::format("argument {} of {}", i + 1, sig.name)); !st) {
      return st.error();
    }
    if (const auto* p = std::get_if<ir::PointerType>(typeInner(*sig.params[i]))) {
      if (auto st = checkPointerArgument(*e.Args[i], (*args)[i], *p, fmt::format("argument {} of {}", i + 1, sig.name)); !st) {
        return base::MakeError<CallSiteError>(st.error(), e.Args[i]->Pos());
      }
      // Notes which variable each pointer argument names, as a pair of argument position and
      // variable index, with module and local variables kept apart. A pointer parameter that is
      // passed on names neither and is not noted.
      const auto& kind = currentFunc.Expressions[(*args)[i].Index()].Kind;
      if (const auto* g = std::get_if<ir::ExprGlobalVariable>(&kind)) {
        pc.args.emplace_back(static_cast<uint32_t>(i), g->Variable.Index());
      } else if (const auto* l = std::get_if<ir::ExprLocalVariable>(&kind)) {
        pc.localArgs.emplace_back(static_cast<uint32_t>(i), l->Variable);
      }
    }
  }
  // A call is recorded when it passes a pointer to a module variable or pointers to two or more
  // locals. One local pointer on its own has no second pointer in the call that could name the
  // same variable.
  if (!pc.args.empty() || pc.localArgs.size() > 1) pointerCalls.push_back(std::move(pc));
  if (!sig.result) {
    if (!allowVoid) return base::Errorf("function {} does not return a value", sig.name);
    target.push_back({ir::StmtCall{fn, std::move(*args), std::nullopt}});
    return ir::ExpressionHandle(0);
  }
  // The result needs a handle before the statement is built, because the statement names it. The
  // arguments were lowered earlier, so their own calls already stand in target ahead of this one.
  ir::ExpressionHandle result = addExpression(ir::ExprCallResult{fn});
  target.push_back({ir::StmtCall{fn, std::move(*args), result}});
  return result;
}

// ---- constructions ----

base::Result<ir::ExpressionHandle> Lowerer::lowerConstruct(const ConstructExpr& e, ir::Block& target, ScalarHint hint) {
  if (!e.Type) return base::NewError("construction without a type");
  if (e.CalledAgain) return base::MakeError<CallSiteError>(base::NewError("a constructed value cannot be called"), e.Span);
  auto type = resolveType(*e.Type);
  // A type that resolves is complete, such as vec3<f32> or array<u32, 2>. Otherwise the name may
  // be one whose parameters are left out, and the argument types supply them; for other names the
  // error from resolveType is the right one to report.
  if (type) {
    const ir::TypeInner* inner = typeInner(*type);
    bool conversion = inner && (std::holds_alternative<ir::ScalarType>(*inner) ||
                                std::holds_alternative<ir::VectorType>(*inner) ||
                                std::holds_alternative<ir::MatrixType>(*inner));
    return lowerTypedConstruct(*type, nullptr, e.Args, target, conversion);
  }
  const auto* named = dynamic_cast<const NamedType*>(e.Type.get());
  if (!named || !named->TypeParams.empty()) return type.error();
  const std::string& n = named->Name;
  bool inferable = n == "array" || (n.size() == 4 && n.starts_with("vec")) || (n.size() == 6 && n.starts_with("mat"));
  if (!inferable) return type.error();
  // Only array passes the surrounding hint on. A bare vecN made entirely of abstract values does
  // not come this far from lowerExpressionKind, which folds it and applies the hint itself.
  return lowerTypedConstruct(std::nullopt, named, e.Args, target, true, n == "array" ? hint : std::nullopt);
}

namespace {

ir::LiteralValue zeroLiteral(ir::ScalarType s) {
  switch (s.Kind) {
    case ir::ScalarKind::Sint: return ir::LiteralI32{0};
    case ir::ScalarKind::Uint: return ir::LiteralU32{0};
    case ir::ScalarKind::Bool: return ir::LiteralBool{false};
    case ir::ScalarKind::Float: break;
  }
  return ir::LiteralF32{0};
}

// How many scalars a constructor argument contributes to a vector.
std::optional<std::pair<uint32_t, ir::ScalarType>> componentsOf(const std::optional<ir::TypeInner>& t) {
  // Matrices, arrays and structs give an empty result, so callers refuse them as vector
  // components.
  if (!t) return std::nullopt;
  if (const auto* s = std::get_if<ir::ScalarType>(&*t)) return std::pair{1u, *s};
  if (const auto* v = std::get_if<ir::VectorType>(&*t)) return std::pair{static_cast<uint32_t>(v->Size), v->Scalar};
  return std::nullopt;
}

}  // namespace

base::Result<ir::ExpressionHandle> Lowerer::lowerTypedConstruct(std::optional<ir::TypeHandle> type,
                                                                const NamedType* inferFrom,
                                                                const std::vector<ExprPtr>& args, ir::Block& target,
                                                                bool conversion, ScalarHint hint) {
  for (const auto& a : args) {
    if (!a) return base::NewError("missing argument");
  }
  // Sized up front, since the branch that infers the type fills it out of order: concrete
  // arguments in the first pass, abstract ones in the second. Each handle still ends up at the
  // position of its argument.
  std::vector<ir::ExpressionHandle> handles(args.size());
  if (!type) {
    // The type comes from the arguments: the first concrete one decides the scalar;
    // arguments that are all abstract take the context's scalar when they fit it, else
    // give i32, or f32 when any is a float.
    std::vector<bool> lowered(args.size(), false);
    std::optional<ir::TypeHandle> firstType;
    ScalarHint scalar;
    bool anyFloat = false;
    for (size_t i = 0; i < args.size(); ++i) {
      // In vec3(1, x, 2) with x an f32, the first pass skips 1 and 2 and lowers x, which sets the
      // scalar to f32; the second pass lowers them as 1.0 and 2.0. Deciding at the first argument
      // would have made 1 an i32.
      auto f = contextFloat(*args[i]);
      if (!f) return f.error();
      if (*f) {
        anyFloat |= **f;
        continue;
      }
      auto h = lowerExpression(*args[i], target);
      if (!h) return h;
      handles[i] = *h;
      lowered[i] = true;
      if (!scalar) {
        auto t = inferTypeFromExpression(*h);
        if (!t) return base::Errorf("cannot infer type from argument: {}", t.error());
        firstType = *t;
        scalar = hintFor(*t);
        if (!scalar) return base::Errorf("cannot infer scalar type from {}", typeName(*t));
      }
    }
    // The hint is taken only when the values can have that type. array(1, 2) follows an f32 or u32
    // hint; array(1.5, 2) ignores u32 and falls back to f32, and a bool hint is ignored for
    // numbers.
    if (!scalar && hint && (hint->Kind == ir::ScalarKind::Float || (!anyFloat && hint->Kind != ir::ScalarKind::Bool))) {
      scalar = hint;
    }
    if (!scalar) {
      scalar = ir::ScalarType{anyFloat ? ir::ScalarKind::Float : ir::ScalarKind::Sint, 4};
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (lowered[i]) continue;
      auto h = lowerExpression(*args[i], target, scalar);
      if (!h) return h;
      handles[i] = *h;
    }
    if (inferFrom->Name == "array") {
      if (args.empty()) return base::NewError("array constructor requires at least one element");
      auto elem = inferTypeFromExpression(handles[0]);
      if (!elem) return base::Errorf("cannot infer array element type: {}", elem.error());
      Layout l = layoutOf(*elem);
      // Rounds the element size up to its alignment, since the next element must start aligned: a
      // vec3<f32> with size 12 and alignment 16 gives (12 + 15) / 16 * 16 = 16.
      uint64_t stride = (l.size + l.align - 1) / l.align * l.align;
      // The first element alone sets the element type; the check for arrays near the end of this
      // function compares the others with it.
      type = registerType("", ir::ArrayType{*elem, ir::ArraySize{static_cast<uint32_t>(args.size())},
                                            static_cast<uint32_t>(stride)});
      if (auto s = checkTypeDepth(*type); !s) return s.error();
    } else {
      auto t = inferConstructorTypeFromScalar(*inferFrom, *scalar);
      if (!t) return t.error();
      type = *t;
    }
  } else {
    const ir::TypeInner* inner = typeInner(*type);
    std::vector<ScalarHint> hints(args.size());
    if (const auto* st = inner ? std::get_if<ir::StructType>(inner) : nullptr) {
      // Each argument gets the hint of the member it fills. Surplus arguments go without one and
      // are reported as a wrong count further down.
      for (size_t i = 0; i < args.size() && i < st->Members.size(); ++i) hints[i] = hintFor(st->Members[i].Type);
    } else if (inner) {
      ScalarHint s = scalarOf(*module, *inner);
      // A conversion takes an abstract integer in any numeric type and an abstract
      // float only as a float; other abstract values become i32 or f32 and convert.
      for (size_t i = 0; i < args.size(); ++i) {
        hints[i] = s;
        if (conversion && s && isAbstract(*args[i])) {
          auto v = evalAbstract(*args[i]);
          if (!v) return v.error();
          // For i32(2.7) the hint is dropped: 2.7 becomes an f32 literal and the conversion below
          // makes it an integer, where a direct i32 literal would be an error. For u32(5) the hint
          // stays and the literal is u32 from the start; bool(1) goes through i32.
          bool ok = s->Kind == ir::ScalarKind::Float || (!v->isFloat && s->Kind != ir::ScalarKind::Bool);
          if (!ok) hints[i] = std::nullopt;
        }
      }
    }
    auto lowered = lowerArgs(args, target, hints);
    if (!lowered) return lowered.error();
    handles = std::move(*lowered);
  }

  const ir::TypeHandle t = *type;
  const ir::TypeInner* found = typeInner(t);
  if (!found) return base::Errorf("type handle {} out of range", t);
  // Copies, here and below: registering a column type may move the arena.
  const ir::TypeInner shape = *found;
  const ir::TypeInner* inner = &shape;
  // Builds the value from the inside out, one composition per level. The lambda receives itself as
  // an argument because it cannot name itself in its own body.
  auto zero = [&](auto&& self, ir::TypeHandle zt, int d) -> base::Result<ir::ExpressionHandle> {
    if (d > kMaxLoweringDepth) return nestingError();
    const ir::TypeInner* zfound = typeInner(zt);
    if (!zfound) return base::Errorf("type handle {} out of range", zt);
    const ir::TypeInner zshape = *zfound;
    const ir::TypeInner* zi = &zshape;
    if (const auto* s = std::get_if<ir::ScalarType>(zi)) return addExpression(ir::Literal{zeroLiteral(*s)});
    std::vector<ir::ExpressionHandle> comps;
    if (const auto* v = std::get_if<ir::VectorType>(zi)) {
      for (int i = 0; i < static_cast<int>(v->Size); ++i) comps.push_back(addExpression(ir::Literal{zeroLiteral(v->Scalar)}));
    } else if (const auto* m = std::get_if<ir::MatrixType>(zi)) {
      // A matrix is composed of its columns, and one column has as many components as the matrix
      // has rows.
      ir::TypeHandle col = registerType("", ir::VectorType{m->Rows, m->Scalar});
      for (int i = 0; i < static_cast<int>(m->Columns); ++i) {
        auto c = self(self, col, d + 1);
        if (!c) return c;
        comps.push_back(*c);
      }
    } else if (const auto* a = std::get_if<ir::ArrayType>(zi); a && a->Size.Constant) {
      for (uint32_t i = 0; i < *a->Size.Constant; ++i) {
        auto c = self(self, a->Base, d + 1);
        if (!c) return c;
        comps.push_back(*c);
      }
    } else if (const auto* st = std::get_if<ir::StructType>(zi)) {
      for (const auto& mem : st->Members) {
        auto c = self(self, mem.Type, d + 1);
        if (!c) return c;
        comps.push_back(*c);
      }
    } else {
      return base::Errorf("cannot create zero value for {}", typeName(zt));
    }
    return addExpression(ir::ExprCompose{zt, std::move(comps)});
  };
  if (handles.empty()) {
    // Must run before anything is built, because each array element gets expressions of its own: a
    // zero array of 1000 vec4<f32> adds 4 literals and a composition per element and one more for
    // the array, 5001 in all.
    if (auto st = checkZeroSize(t); !st) return st.error();
    return zero(zero, t, 0);
  }

  auto argType = [&](ir::ExpressionHandle h) { return exprInner(h); };
  if (const auto* s = std::get_if<ir::ScalarType>(inner)) {
    if (handles.size() != 1) return base::Errorf("{} takes at most one argument, got {}", typeName(t), handles.size());
    auto at = argType(handles[0]);
    if (!at || !std::holds_alternative<ir::ScalarType>(*at)) {
      return base::Errorf("{} needs a scalar argument", typeName(t));
    }
    return addExpression(ir::ExprAs{handles[0], s->Kind, s->Width});
  }
  if (const auto* v = std::get_if<ir::VectorType>(inner)) {
    const uint32_t n = static_cast<uint32_t>(v->Size);
    if (handles.size() == 1) {
      auto c = componentsOf(argType(handles[0]));
      // One vector of the right size is either the same type already, and is returned without a
      // new expression, or is converted component by component, as in vec3<f32>(v) with v a
      // vec3<i32>.
      if (c && c->first == n && n > 1) {
        if (c->second == v->Scalar) return handles[0];
        return addExpression(ir::ExprAs{handles[0], v->Scalar.Kind, v->Scalar.Width});
      }
      if (c && c->first == 1 && c->second == v->Scalar) {
        // A single scalar fills the whole vector by naming the same handle n times, so it is
        // computed once. The scalar must already have the component type; it is not converted
        // here.
        return addExpression(ir::ExprCompose{t, std::vector<ir::ExpressionHandle>(n, handles[0])});
      }
      return base::Errorf("cannot construct {} from one argument of another type", typeName(t));
    }
    uint32_t total = 0;
    for (ir::ExpressionHandle h : handles) {
      auto c = componentsOf(argType(h));
      if (!c || c->second != v->Scalar) return base::Errorf("arguments of {} must be scalars or vectors of its component type", typeName(t));
      total += c->first;
    }
    // Scalars and smaller vectors may be mixed as long as the components add up: vec4<f32>(xy,
    // 0.0, 1.0) counts 2 + 1 + 1.
    if (total != n) return base::Errorf("{} needs {} components, got {}", typeName(t), n, total);
    return addExpression(ir::ExprCompose{t, std::move(handles)});
  }
  if (const auto* m = std::get_if<ir::MatrixType>(inner)) {
    const uint32_t cols = static_cast<uint32_t>(m->Columns), rows = static_cast<uint32_t>(m->Rows);
    ir::TypeHandle colType = registerType("", ir::VectorType{m->Rows, m->Scalar});
    if (handles.size() == 1) {
      auto at = argType(handles[0]);
      if (at && std::holds_alternative<ir::MatrixType>(*at) && std::get<ir::MatrixType>(*at) == *m) return handles[0];
      return base::Errorf("cannot construct {} from one argument", typeName(t));
    }
    // The number of arguments tells the two forms apart. They cannot be confused, because with at
    // least two rows there are always more scalars than columns.
    if (handles.size() == cols) {
      for (ir::ExpressionHandle h : handles) {
        auto c = componentsOf(argType(h));
        if (!c || c->first != rows || c->second != m->Scalar) {
          return base::Errorf("columns of {} must be {}", typeName(t), typeName(colType));
        }
      }
      return addExpression(ir::ExprCompose{t, std::move(handles)});
    }
    if (handles.size() == cols * rows) {
      // Scalars fill the matrix column by column.
      std::vector<ir::ExpressionHandle> columns;
      for (uint32_t c = 0; c < cols; ++c) {
        // For two columns of three rows, arguments 0 to 2 form the first column and 3 to 5 the
        // second.
        std::vector<ir::ExpressionHandle> comps(handles.begin() + c * rows, handles.begin() + (c + 1) * rows);
        for (ir::ExpressionHandle h : comps) {
          auto k = componentsOf(argType(h));
          if (!k || k->first != 1 || k->second != m->Scalar) return base::Errorf("arguments of {} must be scalars of its type", typeName(t));
        }
        columns.push_back(addExpression(ir::ExprCompose{colType, std::move(comps)}));
      }
      return addExpression(ir::ExprCompose{t, std::move(columns)});
    }
    return base::Errorf("{} takes {} columns or {} scalars, got {} arguments", typeName(t), cols, cols * rows, handles.size());
  }
  if (const auto* a = std::get_if<ir::ArrayType>(inner)) {
    if (!a->Size.Constant) return base::NewError("cannot construct a runtime-sized array");
    if (handles.size() != *a->Size.Constant) {
      return base::Errorf("{} takes {} elements, got {}", typeName(t), *a->Size.Constant, handles.size());
    }
    for (ir::ExpressionHandle h : handles) {
      auto et = inferTypeFromExpression(h);
      // Elements must have exactly the element type. Abstract numbers already took it through
      // their hints, so a mismatch here comes from a concrete value, which needs an explicit
      // conversion in the shader.
      if (!et || *et != a->Base) return base::Errorf("elements of {} must be {}", typeName(t), typeName(a->Base));
    }
    return addExpression(ir::ExprCompose{t, std::move(handles)});
  }
  if (const auto* st = std::get_if<ir::StructType>(inner)) {
    // The count is checked before the loop, which uses the argument number to index the members.
    if (handles.size() != st->Members.size()) {
      return base::Errorf("{} has {} members, got {} arguments", typeName(t), st->Members.size(), handles.size());
    }
    for (size_t i = 0; i < handles.size(); ++i) {
      auto et = inferTypeFromExpression(handles[i]);
      if (!et || *et != st->Members[i].Type) {
        return base::Errorf("member {} of {} must be {}", st->Members[i].Name, typeName(t), typeName(st->Members[i].Type));
      }
    }
    return addExpression(ir::ExprCompose{t, std::move(handles)});
  }
  return base::Errorf("cannot construct a value of type {}", typeName(t));
}

}  // namespace qelm::wgsl
