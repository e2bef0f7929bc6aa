// The shader compiler's entry points: WGSL source to SPIR-V in one call, or stage by
// stage (parse, lower, validate, generate). Each stage's failure is wrapped after a
// fixed prefix ("parse error: ", "lowering error: ", ...), so the cause stays reachable
// with base::Is and base::As.
//
//   auto words = qelm::Compile(source);  // SPIR-V 1.3, validated, no debug names
//   auto tree = qelm::Parse(source);
//   auto module = qelm::Lower(*tree);    // for the GLSL road
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qelm/ir/ir.h"
#include "qelm/ir/validate.h"
#include "qelm/spirv/backend.h"
#include "qelm/wgsl/ast.h"

namespace qelm {

struct CompileOptions {
  spirv::Version SPIRVVersion = spirv::Version1_3;
  bool Debug = false;    // debug names in the SPIR-V module
  bool Validate = true;  // run the IR validator before generating
  bool PointSize = false;  // vertex entry points write PointSize 1.0 (see spirv::Options)
  bool DemoteToHelper = false;  // discard as OpDemoteToHelperInvocation (see spirv::Options)
  bool UniformBufferStandardLayout = false;  // two-row matrices in uniforms (see spirv::Options)
};

CompileOptions DefaultOptions();

// CompileWithOptions with DefaultOptions().
base::Result<std::vector<uint8_t>> Compile(std::string_view source);

// Parse, lower, optionally validate, and generate SPIR-V (little-endian 32-bit words).
// With `lowered`, the lowered module is moved there once the SPIR-V is made.
base::Result<std::vector<uint8_t>> CompileWithOptions(std::string_view source, const CompileOptions& options,
                                                      ir::Module* lowered = nullptr);

base::Result<wgsl::Module> Parse(std::string_view source);

// LowerWithSource with an empty source text.
base::Result<ir::Module> Lower(const wgsl::Module& tree);

// Lowers the tree; source only fills the errors' Source field. Warnings are dropped.
base::Result<ir::Module> LowerWithSource(const wgsl::Module& tree, std::string_view source);

base::Result<std::vector<ir::ValidationError>> Validate(const ir::Module* module);

// Fails for a module without an entry point.
base::Result<std::vector<uint8_t>> GenerateSPIRV(const ir::Module& module, const spirv::Options& options);

}  // namespace qelm
