// The SPIR-V generator: turns one IR module into a SPIR-V module of little-endian
// 32-bit words. One Backend serves one compilation; it only reads the IR.
//
//   spirv::Backend backend = spirv::NewBackend(spirv::Options{});
//   base::Result<std::vector<uint8_t>> bytes = backend.Compile(module);
//
// Every emitted module is meant to pass spirv-val for its version (1.3: Vulkan 1.1
// rules); what cannot be expressed validly is refused with an error naming the
// construct. IR that skipped the validator (out-of-range handles, missing kinds,
// cycles, nesting past a depth limit) gives errors too, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "qelm/ir/ir.h"
#include "qelm/spirv/builder.h"
#include "qelm/spirv/constants.h"

namespace qelm::spirv {

// The SPIR-V generator's options.
struct Options {
  spirv::Version Version{};
  std::vector<Capability> Capabilities;  // declared after Shader, each once
  bool Debug = false;                    // emit debug names
  bool Validation = false;               // carried for the caller; not read
  // Vertex entry points write PointSize = 1.0: Vulkan draws points only with a size
  // written, and WGSL's points are one pixel.
  bool PointSize = false;
  // WGSL's discard turns the invocation into a helper that goes on running. With this set
  // it becomes OpDemoteToHelperInvocation (core from 1.6, before that through
  // SPV_EXT_demote_to_helper_invocation), which the Vulkan device must have enabled.
  // Without it, discard sets a private flag instead: later writes to storage buffers and
  // textures and atomics are skipped while the flag is set, and the fragment entry point
  // kills the fragment where it returns, after everything else it computed.
  bool DemoteToHelper = false;
  // Uniform buffers follow the standard (storage buffer) layout rules, which the Vulkan
  // device must have enabled (uniformBufferStandardLayout, core in Vulkan 1.2). WGSL places
  // the columns of a two-row matrix 8 bytes apart; a uniform buffer under the extended
  // rules places them 16 apart, so without this such a matrix in a uniform is refused.
  bool UniformBufferStandardLayout = false;
};

// Deeper nesting of statements, expressions or types than this is refused: far above
// what the parser accepts, and shallow enough for the call stack.
inline constexpr int kMaxNesting = 1024;

class ExpressionEmitter;

class Backend {
 public:
  explicit Backend(Options options);
  ~Backend();
  Backend(Backend&&) noexcept;
  Backend& operator=(Backend&&) = delete;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Call once. Bytes on success; on failure an error and no bytes.
  base::Result<std::vector<uint8_t>> Compile(const ir::Module& module);

 private:
  friend class ExpressionEmitter;

  // An entry point's input or output: one variable, or one per bound struct member.
  struct InterfaceVar {
    bool isStruct = false;
    uint32_t singleVarID = 0;
    std::vector<uint32_t> memberVarIDs;
    uint32_t typeID = 0;
  };

  base::Status compile(const ir::Module& module);
  void addCapability(Capability c);
  void addExtension(const std::string& name);
  uint32_t getVoidType();

  // Types and constants.
  base::Result<uint32_t> emitType(ir::TypeHandle h);
  base::Result<uint32_t> emitTypeNoLayout(ir::TypeHandle h);
  uint32_t emitScalarType(ir::ScalarType s);
  uint32_t emitVectorType(uint32_t component, uint32_t count);
  uint32_t emitMatrixType(uint32_t column, uint32_t count);
  uint32_t emitPointerType(StorageClass sc, uint32_t base);
  uint32_t emitImageType(const ir::ImageType& image);
  uint32_t getSampledImageType(const ir::ImageType& image);
  uint32_t getFuncType(uint32_t ret, const std::vector<uint32_t>& params);
  base::Result<uint32_t> emitInlineType(const ir::TypeInner& inner);
  base::Result<uint32_t> resolveTypeResolution(const ir::TypeResolution& r);
  base::Result<uint32_t> arrayLength(uint32_t count);
  base::Status emitStructMemberDecorations();
  void addMatrixLayout(uint32_t structID, uint32_t member, ir::TypeHandle type);
  base::Result<uint32_t> emitConstant(ir::ConstantHandle h, int depth = 0);
  uint32_t emitScalarConstant(ir::ScalarType type, uint64_t bits);
  uint32_t constU32(uint32_t v);
  // A constant of a scalar or vector type whose every component is the scalar of bits.
  base::Result<uint32_t> splatConstant(const ir::TypeInner& shape, uint64_t bits);

  // Globals, interface variables, functions and entry points.
  base::Status emitGlobals();
  base::Status emitEntryPointInterfaceVars();
  base::Result<uint32_t> interfaceVariable(ir::TypeHandle type, const ir::Binding& binding, StorageClass sc,
                                           ir::ShaderStage stage);
  base::Status emitFunctions();
  uint32_t functionID(uint32_t function);
  base::Status emitEntryPoints();
  void emitDebugNames();
  // The globals the function with this handle reaches, itself or through calls.
  std::set<uint32_t> reachableGlobals(uint32_t function);

  // Interface variables of a scalar SampleMask are arrays of one u32; loads and stores
  // go through element 0. Maps such a variable to the pointer type of its element.
  uint32_t loadInterface(uint32_t var, uint32_t type);
  void storeInterface(uint32_t var, uint32_t value);

  const ir::Module* module_ = nullptr;
  std::unique_ptr<ModuleBuilder> builder_;
  Options options_;
  std::unordered_map<uint32_t, uint32_t> typeIDs_, constantIDs_, globalIDs_, functionIDs_;
  uint32_t glslExtID_ = 0;
  std::unordered_map<uint32_t, std::vector<InterfaceVar>> entryInputVars_;
  std::unordered_map<uint32_t, InterfaceVar> entryOutputVars_;
  std::unordered_map<uint64_t, uint32_t> sampledImageTypeIDs_, imageTypeIDs_, pointerTypeIDs_;
  std::unordered_map<uint32_t, uint32_t> scalarTypeIDs_, vectorTypeIDs_, matrixTypeIDs_;
  std::set<Capability> usedCapabilities_;
  std::set<std::string> usedExtensions_;
  uint32_t voidTypeID_ = 0;
  uint32_t samplerTypeID_ = 0;
  std::unordered_map<std::string, uint32_t> funcTypeIDs_;
  std::unordered_set<uint32_t> wrappedStorageVars_;
  // The pointee type of each global's variable (for a wrapped one, the wrapper).
  std::unordered_map<uint32_t, uint32_t> globalVarTypeIDs_;
  std::unordered_set<uint32_t> blockDecoratedTypes_;
  std::unordered_map<uint32_t, uint32_t> arrayOfOneVars_;
  std::unordered_map<uint32_t, uint32_t> frexpStructs_, modfStructs_;
  std::unordered_set<uint32_t> typesInProgress_;
  // Entry functions writing FragDepth.
  std::unordered_set<uint32_t> writesFragDepth_;
  // Vertex entry points (by function index) to their PointSize output, with Options::PointSize.
  std::unordered_map<uint32_t, uint32_t> pointSizeVars_;
  // The private flag of the portable discard; 0 when discard is native or never used.
  uint32_t demotedVarID_ = 0;
};

Backend NewBackend(Options options);

}  // namespace qelm::spirv
