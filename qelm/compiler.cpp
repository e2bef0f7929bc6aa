/*
 * Chains the shader compiler's stages: text is lexed and parsed into a tree, lowered to an IR
 * module, validated if asked, and written as SPIR-V. A stage that fails stops the chain, and its
 * error gains a prefix naming the stage. The stages can also be called alone, each on the result
 * of the one before; nothing is kept between calls.
 */
#include "qelm/compiler.h"

#include <utility>

#include "qelm/wgsl/lexer.h"
#include "qelm/wgsl/lower.h"
#include "qelm/wgsl/parser.h"

namespace qelm {

CompileOptions DefaultOptions() { return CompileOptions{spirv::Version1_3, false, true}; }

base::Result<std::vector<uint8_t>> Compile(std::string_view source) {
  return CompileWithOptions(source, DefaultOptions());
}

base::Result<std::vector<uint8_t>> CompileWithOptions(std::string_view source, const CompileOptions& options,
                                                      ir::Module* lowered) {
  auto tree = Parse(source);
  if (!tree) return base::Errorf("parse error: {}", tree.error());
  auto module = qelm::LowerWithSource(*tree, source);
  if (!module) return base::Errorf("lowering error: {}", module.error());
  if (options.Validate) {
    // Validate itself can fail, apart from finding problems; a non-empty list refuses the module,
    // and only its first entry reaches the caller.
    auto problems = qelm::Validate(&*module);
    if (!problems) return base::Errorf("validation error: {}", problems.error());
    if (!problems->empty()) return base::Errorf("validation failed: {}", problems->front().AsError());
  }
  // Filled by position, so the order here must follow the fields of spirv::Options.
  spirv::Options spv{options.SPIRVVersion, {}, options.Debug, false, options.PointSize, options.DemoteToHelper,
                     options.UniformBufferStandardLayout};
  auto words = GenerateSPIRV(*module, spv);
  // Moved only after generation has read the module; on failure the caller's module stays as it
  // was.
  if (words && lowered != nullptr) *lowered = std::move(*module);
  return words;
}

base::Result<wgsl::Module> Parse(std::string_view source) {
  wgsl::Lexer lexer = wgsl::NewLexer(source);
  auto tokens = lexer.Tokenize();
  if (!tokens) return base::Errorf("tokenization error: {}", tokens.error());
  wgsl::Parser parser = wgsl::NewParser(std::move(*tokens));
  auto [tree, status] = parser.Parse();
  if (!status) return base::Errorf("parse error: {}", status.error());
  // A structured binding is not moved from implicitly on return, so the move is spelled out.
  return std::move(tree);
}

base::Result<ir::Module> Lower(const wgsl::Module& tree) { return qelm::LowerWithSource(tree, ""); }

base::Result<ir::Module> LowerWithSource(const wgsl::Module& tree, std::string_view source) {
  return wgsl::LowerWithSource(tree, source);
}

base::Result<std::vector<ir::ValidationError>> Validate(const ir::Module* module) { return ir::Validate(module); }

base::Result<std::vector<uint8_t>> GenerateSPIRV(const ir::Module& module, const spirv::Options& options) {
  // A module without an entry point is no shader a driver can run.
  if (module.EntryPoints.empty()) return base::NewError("SPIR-V generation error: the module has no entry point");
  spirv::Backend backend = spirv::NewBackend(options);
  auto bytes = backend.Compile(module);
  if (!bytes) return base::Errorf("SPIR-V generation error: {}", bytes.error());
  return bytes;
}

}  // namespace qelm
