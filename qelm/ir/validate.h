// Structural validation of a finished IR module.
//
// Validate walks the whole module and reports every problem it finds: handles outside
// their arenas, sizes and widths out of range, duplicate names and bindings, control
// flow where it is not allowed, and the basic requirements of vertex and compute entry
// points. It does not check the types of operands.
//
//   auto problems = Validate(&module);
//   if (problems && !problems->empty()) return base::Errorf("validation failed: {}",
//                                                            (*problems)[0].AsError());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qelm/ir/ir.h"

namespace qelm::ir {

// One problem and where it lies.
struct ValidationError {
  std::string Message{};
  std::string Function{};  // empty for module-level problems
  std::optional<ExpressionHandle> Expression{};
  int64_t Statement = -1;  // position within the enclosing block; -1 when not a statement

  // "in function main, expression 3: ..." and the like; the bare message when Function
  // is empty.
  std::string Error() const;
  // The problem as an error value whose message is Error().
  base::Error AsError() const;
};

// The error record behind ValidationError::AsError; base::As finds it in a chain.
class ValidationErrorNode final : public base::ErrorNode {
 public:
  explicit ValidationErrorNode(ValidationError value) : value_(std::move(value)) {}
  std::string Message() const override { return value_.Error(); }
  std::string_view TypeName() const override { return "*ir.ValidationError"; }
  const ValidationError& Value() const { return value_; }

 private:
  ValidationError value_;
};

// Every problem of module, in the order found (empty when there is none). Fails only
// for an absent module, with "module is nil".
base::Result<std::vector<ValidationError>> Validate(const Module* module);

}  // namespace qelm::ir
