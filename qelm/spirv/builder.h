// The SPIR-V module builder: hands out result ids, keeps one instruction list per
// section of the logical layout and serialises header and sections into little-endian
// bytes. It judges nothing: which instruction goes where is the caller's business.
//
//   ModuleBuilder b(Version{1, 3});
//   uint32_t f32 = b.AddTypeFloat(32);
//   std::vector<uint8_t> bytes = b.Build();
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qelm/spirv/constants.h"

namespace qelm::spirv {

// The SPIR-V version written into a module's header.
struct Version {
  uint8_t Major = 1;
  uint8_t Minor = 3;
  friend bool operator==(const Version&, const Version&) = default;
  friend auto operator<=>(const Version&, const Version&) = default;
};

inline constexpr Version Version1_3{1, 3};

// Operand storage shared by the instructions of one module: a chain of buffers that
// only grows, so the words an instruction was given never move.
class WordArena {
 public:
  WordArena();
  std::span<uint32_t> Alloc(size_t n);

 private:
  std::vector<std::unique_ptr<uint32_t[]>> buffers_;
  size_t size_ = 0;  // words in the newest buffer
  size_t pos_ = 0;   // next free word in it
};

struct Instruction {
  OpCode Opcode = 0;
  std::span<const uint32_t> Words;  // operands, without the leading word

  size_t WordCount() const { return 1 + Words.size(); }
};

class InstructionBuilder {
 public:
  explicit InstructionBuilder(WordArena* arena, size_t room = 8);

  InstructionBuilder& AddWord(uint32_t w) {
    words_.push_back(w);
    return *this;
  }
  InstructionBuilder& AddWords(std::span<const uint32_t> ws) {
    words_.insert(words_.end(), ws.begin(), ws.end());
    return *this;
  }
  // A literal string: UTF-8 bytes, a terminating 0 unless the text ends in one, padded
  // with zeros to whole little-endian words.
  InstructionBuilder& AddString(std::string_view s);
  void Reset() { words_.clear(); }
  const std::vector<uint32_t>& Words() const { return words_; }
  Instruction Build(OpCode opcode);

 private:
  std::vector<uint32_t> words_;
  WordArena* arena_;
  std::vector<std::unique_ptr<uint32_t[]>> own_;  // storage when no arena is bound
};

class ModuleBuilder {
 public:
  explicit ModuleBuilder(Version version);
  ModuleBuilder(const ModuleBuilder&) = delete;
  ModuleBuilder& operator=(const ModuleBuilder&) = delete;

  uint32_t AllocID() { return nextID_++; }
  uint32_t Bound() const { return nextID_; }

  void AddCapability(Capability capability);
  void AddExtension(std::string_view name);
  uint32_t AddExtInstImport(std::string_view name);
  void SetMemoryModel(uint32_t addressing, uint32_t memory);
  void AddEntryPoint(ExecutionModel model, uint32_t funcID, std::string_view name, std::span<const uint32_t> interfaces);
  void AddExecutionMode(uint32_t entryPoint, ExecutionMode mode, std::span<const uint32_t> params = {});
  void AddName(uint32_t id, std::string_view name);
  void AddMemberName(uint32_t structID, uint32_t member, std::string_view name);
  void AddDecorate(uint32_t id, Decoration decoration, std::span<const uint32_t> params = {});
  void AddMemberDecorate(uint32_t structID, uint32_t member, Decoration decoration, std::span<const uint32_t> params = {});

  uint32_t AddTypeVoid();
  uint32_t AddTypeBool();
  uint32_t AddTypeFloat(uint32_t width);
  uint32_t AddTypeInt(uint32_t width, bool isSigned);
  uint32_t AddTypeVector(uint32_t componentType, uint32_t count);
  uint32_t AddTypeMatrix(uint32_t columnType, uint32_t columnCount);
  uint32_t AddTypeArray(uint32_t elementType, uint32_t length);
  uint32_t AddTypeRuntimeArray(uint32_t elementType);
  uint32_t AddTypePointer(StorageClass storageClass, uint32_t baseType);
  uint32_t AddTypeFunction(uint32_t returnType, std::span<const uint32_t> paramTypes);
  uint32_t AddTypeStruct(std::span<const uint32_t> memberTypes);
  uint32_t AddConstant(uint32_t typeID, std::span<const uint32_t> values);
  uint32_t AddConstantFloat32(uint32_t typeID, float value);
  uint32_t AddConstantFloat64(uint32_t typeID, double value);
  uint32_t AddConstantNull(uint32_t typeID);
  uint32_t AddConstantComposite(uint32_t typeID, std::span<const uint32_t> constituents);
  uint32_t AddVariable(uint32_t pointerType, StorageClass storageClass);
  uint32_t AddVariableWithInit(uint32_t pointerType, StorageClass storageClass, uint32_t initID);

  uint32_t AddFunction(uint32_t funcType, uint32_t returnType, uint32_t control);
  uint32_t AddFunctionParameter(uint32_t typeID);
  uint32_t AddLabel();
  void AddLabelWithID(uint32_t id);
  void AddReturn();
  void AddReturnValue(uint32_t valueID);
  void AddKill();
  void AddUnreachable();
  void AddFunctionEnd();
  uint32_t AddBinaryOp(OpCode opcode, uint32_t resultType, uint32_t left, uint32_t right);
  uint32_t AddUnaryOp(OpCode opcode, uint32_t resultType, uint32_t operand);
  uint32_t AddLoad(uint32_t resultType, uint32_t pointer);
  void AddStore(uint32_t pointer, uint32_t value);
  uint32_t AddAccessChain(uint32_t resultType, uint32_t base, std::span<const uint32_t> indices);
  uint32_t AddCompositeConstruct(uint32_t resultType, std::span<const uint32_t> constituents);
  uint32_t AddCompositeExtract(uint32_t resultType, uint32_t composite, std::span<const uint32_t> indexes);
  uint32_t AddVectorExtractDynamic(uint32_t resultType, uint32_t vector, uint32_t index);
  uint32_t AddVectorShuffle(uint32_t resultType, uint32_t vec1, uint32_t vec2, std::span<const uint32_t> components);
  uint32_t AddSelect(uint32_t resultType, uint32_t condition, uint32_t accept, uint32_t reject);
  void AddSelectionMerge(uint32_t mergeLabel, uint32_t control);
  void AddLoopMerge(uint32_t mergeLabel, uint32_t continueLabel, uint32_t control);
  void AddBranchConditional(uint32_t condition, uint32_t trueLabel, uint32_t falseLabel);
  uint32_t AddExtInst(uint32_t resultType, uint32_t extSet, uint32_t instruction, std::span<const uint32_t> operands);

  // Instructions the table above does not cover: build them with NewIB and append.
  // One scratch builder serves them all; finish each instruction before the next.
  InstructionBuilder& NewIB() {
    scratch_.Reset();
    return scratch_;
  }
  void AppendType(Instruction i) { types_.push_back(i); }
  void AppendFunction(Instruction i) { functions_.push_back(i); }

  // The largest word count of any instruction so far; one above 0xFFFF cannot be encoded.
  size_t LongestInstruction() const { return longest_; }

  // Header and sections as little-endian bytes. Changes nothing else, so a second call
  // gives the same bytes.
  std::vector<uint8_t> Build();

 private:
  Instruction Make(OpCode opcode);
  void Append(std::vector<Instruction>& section, OpCode opcode);
  uint32_t AppendWithResult(std::vector<Instruction>& section, OpCode opcode, uint32_t typeID,
                            std::span<const uint32_t> operands);

  Version version_;
  uint32_t bound_ = 0;
  std::vector<Instruction> capabilities_, extensions_, extInstImports_;
  std::vector<Instruction> memoryModel_;  // zero or one
  std::vector<Instruction> entryPoints_, executionModes_, debugStrings_, debugNames_, annotations_;
  std::vector<Instruction> types_, globalVars_, functions_;
  uint32_t nextID_ = 1;
  size_t longest_ = 0;
  WordArena arena_;
  InstructionBuilder ib_;
  InstructionBuilder scratch_;
};

}  // namespace qelm::spirv
