// Lowering of a parsed WGSL module into the IR.
//
// One call builds all of its own state; the IR module it returns is the caller's. Every
// failing declaration is reported, each as a SourceError positioned at the declaration:
//
//   auto result = wgsl::LowerWithWarnings(tree, source);
//   if (!result) fmt::print("{}\n", result.error());  // "3:1: global var x: ..."
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qelm/ir/ir.h"
#include "qelm/wgsl/ast.h"

namespace qelm::wgsl {

struct Warning {
  std::string Message;
  wgsl::Span Span;
};

// A lowering error at a place in the source.
struct SourceError {
  std::string Message;
  wgsl::Span Span;
  std::string Source;  // the whole source given to the lowering (may be empty)

  // "line:column: message", or the bare message without a position.
  std::string Error() const;
};

std::shared_ptr<SourceError> NewSourceError(std::string message, wgsl::Span span, std::string source);

// Every error of one lowering, in the order found; an error value itself (see AsError).
class SourceErrors final : public base::ErrorNode {
 public:
  void Add(std::shared_ptr<SourceError> err) { errors_.push_back(std::move(err)); }
  size_t Len() const { return errors_.size(); }
  const std::vector<std::shared_ptr<SourceError>>& Errors() const { return errors_; }

  // "no errors", the only error's text, or "%s (and %d more errors)".
  std::string Error() const;
  std::string Message() const override { return Error(); }
  std::string_view TypeName() const override { return "wgsl.SourceErrors"; }

  // A copy of the list as an error value; base::As<SourceErrors> finds it.
  base::Error AsError() const;

 private:
  std::vector<std::shared_ptr<SourceError>> errors_;
};

struct LowerResult {
  std::unique_ptr<ir::Module> Module;
  std::vector<Warning> Warnings;
};

// Lowers tree; source is only copied into errors. On failure the error is a
// SourceErrors value and no module is returned.
base::Result<std::unique_ptr<LowerResult>> LowerWithWarnings(const Module& tree, std::string_view source);

// LowerWithWarnings without the warnings.
base::Result<ir::Module> LowerWithSource(const Module& tree, std::string_view source);

}  // namespace qelm::wgsl
