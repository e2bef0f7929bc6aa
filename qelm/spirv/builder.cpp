/*
 * Turns method calls into SPIR-V instructions and serialises them as a module. An Add method fills
 * the shared ib_ with operand words; Make copies them into arena_ and returns an Instruction that
 * merely views them, which is then pushed onto the vector of its section. Build writes the
 * sections in a fixed order, so calls for different sections may be interleaved freely, while
 * inside one section the call order is the output order. ib_ holds one instruction at a time,
 * hence the Reset before its first word. Result ids come from one counter shared by all sections.
 */
#include "qelm/spirv/builder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qelm::spirv {

namespace {
// Size of the first buffer in words, 8 KiB; Alloc moves on to larger ones.
constexpr size_t kArenaWords = 2048;
}  // namespace

// The first buffer is made at once because Alloc uses buffers_.back() without testing for an empty
// list.
WordArena::WordArena() : size_(kArenaWords) { buffers_.push_back(std::make_unique<uint32_t[]>(size_)); }

// Hands out the next n words of the newest buffer. When they don't fit, a new buffer is started
// and the rest of the old one stays unused. With 1501 of 2048 words taken, a request for 1501
// makes a buffer of max(4096, 3002) = 4096 words and restarts at 0. The maximum covers requests
// larger than the doubled size.
std::span<uint32_t> WordArena::Alloc(size_t n) {
  if (pos_ + n > size_) {
    // Earlier buffers stay alive: instructions built from them keep their words.
    size_ = std::max(2 * size_, pos_ + n);
    buffers_.push_back(std::make_unique<uint32_t[]>(size_));
    pos_ = 0;
  }
  std::span<uint32_t> out(buffers_.back().get() + pos_, n);
  pos_ += n;
  return out;
}

// room is a reservation, not a limit. With a null arena, Build stores the words in own_.
InstructionBuilder::InstructionBuilder(WordArena* arena, size_t room) : arena_(arena) { words_.reserve(room); }

InstructionBuilder& InstructionBuilder::AddString(std::string_view s) {
  // Unsigned bytes keep characters from 0x80 up from sign-extending over the higher bytes of a
  // word.
  std::vector<uint8_t> bytes(s.begin(), s.end());
  // The empty test must come first, as back() on an empty vector is undefined. An empty string
  // still gives one zero word, and "abcd" needs a second word just for its terminator.
  if (bytes.empty() || bytes.back() != 0) bytes.push_back(0);
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  // The first byte lands in the lowest bits: "abc" becomes 0x00636261.
  for (size_t i = 0; i < bytes.size(); i += 4) {
    words_.push_back(uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                     uint32_t{bytes[i + 3]} << 24);
  }
  return *this;
}

// Copies the collected words to storage of their own, so the builder can be reused while the
// Instruction lives on. words_ is not cleared; the caller must Reset before the next instruction.
// The result must not outlive the arena, or this builder when no arena is bound.
Instruction InstructionBuilder::Build(OpCode opcode) {
  std::span<uint32_t> storage;
  if (arena_ != nullptr) {
    storage = arena_->Alloc(words_.size());
  } else {
    // Each array is a separate heap block: growth of own_ moves the pointers, not the words that
    // earlier instructions view.
    own_.push_back(std::make_unique<uint32_t[]>(words_.size()));
    storage = std::span<uint32_t>(own_.back().get(), words_.size());
  }
  std::copy(words_.begin(), words_.end(), storage.begin());
  return Instruction{opcode, storage};
}

// Both builders keep the address of this object's arena_, so a memberwise copy would draw its
// words from the source's arena. The reserve calls only save reallocations.
ModuleBuilder::ModuleBuilder(Version version) : version_(version), ib_(&arena_, 16), scratch_(&arena_, 16) {
  capabilities_.reserve(2);
  extInstImports_.reserve(1);
  entryPoints_.reserve(2);
  executionModes_.reserve(4);
  debugNames_.reserve(8);
  annotations_.reserve(16);
  types_.reserve(32);
  globalVars_.reserve(4);
  functions_.reserve(64);
}

Instruction ModuleBuilder::Make(OpCode opcode) {
  Instruction i = ib_.Build(opcode);
  longest_ = std::max(longest_, i.WordCount());
  return i;
}

void ModuleBuilder::Append(std::vector<Instruction>& section, OpCode opcode) { section.push_back(Make(opcode)); }

// Lays out the common shape: optional type id, result id, operands. Ids start at 1, which leaves
// typeID 0 free to mean "no type word", as for types and labels. On a new builder AddTypeFloat(32)
// stores {1, 32}, and a constant of that type then stores {1, 2, value}. The operands are copied
// before the return, so callers may pass local arrays.
uint32_t ModuleBuilder::AppendWithResult(std::vector<Instruction>& section, OpCode opcode, uint32_t typeID,
                                         std::span<const uint32_t> operands) {
  ib_.Reset();
  const uint32_t id = AllocID();
  if (typeID != 0) ib_.AddWord(typeID);
  ib_.AddWord(id).AddWords(operands);
  Append(section, opcode);
  return id;
}

void ModuleBuilder::AddCapability(Capability capability) {
  ib_.Reset();
  ib_.AddWord(capability);
  Append(capabilities_, OpCapability);
}

void ModuleBuilder::AddExtension(std::string_view name) {
  ib_.Reset();
  ib_.AddString(name);
  Append(extensions_, OpExtension);
}

uint32_t ModuleBuilder::AddExtInstImport(std::string_view name) {
  ib_.Reset();
  const uint32_t id = AllocID();
  ib_.AddWord(id).AddString(name);
  Append(extInstImports_, OpExtInstImport);
  return id;
}

void ModuleBuilder::SetMemoryModel(uint32_t addressing, uint32_t memory) {
  ib_.Reset();
  ib_.AddWord(addressing).AddWord(memory);
  // Keeps the section at one instruction: a later call replaces the earlier model.
  memoryModel_.clear();
  Append(memoryModel_, OpMemoryModel);
}

void ModuleBuilder::AddEntryPoint(ExecutionModel model, uint32_t funcID, std::string_view name,
                                  std::span<const uint32_t> interfaces) {
  ib_.Reset();
  // The name ends in a zero byte, which is how a reader finds where the interface ids begin.
  ib_.AddWord(model).AddWord(funcID).AddString(name).AddWords(interfaces);
  Append(entryPoints_, OpEntryPoint);
}

void ModuleBuilder::AddExecutionMode(uint32_t entryPoint, ExecutionMode mode, std::span<const uint32_t> params) {
  ib_.Reset();
  ib_.AddWord(entryPoint).AddWord(mode).AddWords(params);
  Append(executionModes_, OpExecutionMode);
}

void ModuleBuilder::AddName(uint32_t id, std::string_view name) {
  ib_.Reset();
  ib_.AddWord(id).AddString(name);
  Append(debugNames_, OpName);
}

void ModuleBuilder::AddMemberName(uint32_t structID, uint32_t member, std::string_view name) {
  ib_.Reset();
  ib_.AddWord(structID).AddWord(member).AddString(name);
  Append(debugNames_, OpMemberName);
}

void ModuleBuilder::AddDecorate(uint32_t id, Decoration decoration, std::span<const uint32_t> params) {
  ib_.Reset();
  ib_.AddWord(id).AddWord(decoration).AddWords(params);
  Append(annotations_, OpDecorate);
}

void ModuleBuilder::AddMemberDecorate(uint32_t structID, uint32_t member, Decoration decoration,
                                      std::span<const uint32_t> params) {
  ib_.Reset();
  ib_.AddWord(structID).AddWord(member).AddWord(decoration).AddWords(params);
  Append(annotations_, OpMemberDecorate);
}

// The type methods don't look for an equal earlier type; a repeated call declares it again under a
// new id. SPIR-V forbids duplicate non-aggregate types, so callers must keep and reuse the ids.
uint32_t ModuleBuilder::AddTypeVoid() { return AppendWithResult(types_, OpTypeVoid, 0, {}); }
uint32_t ModuleBuilder::AddTypeBool() { return AppendWithResult(types_, OpTypeBool, 0, {}); }

uint32_t ModuleBuilder::AddTypeFloat(uint32_t width) {
  const uint32_t ops[] = {width};
  return AppendWithResult(types_, OpTypeFloat, 0, ops);
}

uint32_t ModuleBuilder::AddTypeInt(uint32_t width, bool isSigned) {
  const uint32_t ops[] = {width, isSigned ? 1u : 0u};
  return AppendWithResult(types_, OpTypeInt, 0, ops);
}

uint32_t ModuleBuilder::AddTypeVector(uint32_t componentType, uint32_t count) {
  const uint32_t ops[] = {componentType, count};
  return AppendWithResult(types_, OpTypeVector, 0, ops);
}

uint32_t ModuleBuilder::AddTypeMatrix(uint32_t columnType, uint32_t columnCount) {
  const uint32_t ops[] = {columnType, columnCount};
  return AppendWithResult(types_, OpTypeMatrix, 0, ops);
}

// length is the id of a constant added earlier, not a number, unlike count in AddTypeVector.
uint32_t ModuleBuilder::AddTypeArray(uint32_t elementType, uint32_t length) {
  const uint32_t ops[] = {elementType, length};
  return AppendWithResult(types_, OpTypeArray, 0, ops);
}

uint32_t ModuleBuilder::AddTypeRuntimeArray(uint32_t elementType) {
  const uint32_t ops[] = {elementType};
  return AppendWithResult(types_, OpTypeRuntimeArray, 0, ops);
}

uint32_t ModuleBuilder::AddTypePointer(StorageClass storageClass, uint32_t baseType) {
  const uint32_t ops[] = {storageClass, baseType};
  return AppendWithResult(types_, OpTypePointer, 0, ops);
}

uint32_t ModuleBuilder::AddTypeFunction(uint32_t returnType, std::span<const uint32_t> paramTypes) {
  // Built by hand because returnType precedes a span of any length, while AppendWithResult takes
  // all operands as one span.
  ib_.Reset();
  const uint32_t id = AllocID();
  ib_.AddWord(id).AddWord(returnType).AddWords(paramTypes);
  Append(types_, OpTypeFunction);
  return id;
}

uint32_t ModuleBuilder::AddTypeStruct(std::span<const uint32_t> memberTypes) {
  return AppendWithResult(types_, OpTypeStruct, 0, memberTypes);
}

// Constants share types_ with the types, so an array type can follow the constant that holds its
// length.
uint32_t ModuleBuilder::AddConstant(uint32_t typeID, std::span<const uint32_t> values) {
  return AppendWithResult(types_, OpConstant, typeID, values);
}

uint32_t ModuleBuilder::AddConstantFloat32(uint32_t typeID, float value) {
  const uint32_t ops[] = {std::bit_cast<uint32_t>(value)};
  return AddConstant(typeID, ops);
}

uint32_t ModuleBuilder::AddConstantFloat64(uint32_t typeID, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  // Low half first, as SPIR-V orders wide literals: 1.0 gives {0, 0x3FF00000}.
  const uint32_t ops[] = {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
  return AddConstant(typeID, ops);
}

uint32_t ModuleBuilder::AddConstantNull(uint32_t typeID) { return AppendWithResult(types_, OpConstantNull, typeID, {}); }

uint32_t ModuleBuilder::AddConstantComposite(uint32_t typeID, std::span<const uint32_t> constituents) {
  return AppendWithResult(types_, OpConstantComposite, typeID, constituents);
}

// Goes to the module-level section whatever the storage class; a variable inside a function body
// needs NewIB and AppendFunction.
uint32_t ModuleBuilder::AddVariable(uint32_t pointerType, StorageClass storageClass) {
  const uint32_t ops[] = {storageClass};
  return AppendWithResult(globalVars_, OpVariable, pointerType, ops);
}

uint32_t ModuleBuilder::AddVariableWithInit(uint32_t pointerType, StorageClass storageClass, uint32_t initID) {
  const uint32_t ops[] = {storageClass, initID};
  return AppendWithResult(globalVars_, OpVariable, pointerType, ops);
}

uint32_t ModuleBuilder::AddFunction(uint32_t funcType, uint32_t returnType, uint32_t control) {
  // The control word precedes the function type, the reverse of the parameter order.
  const uint32_t ops[] = {control, funcType};
  return AppendWithResult(functions_, OpFunction, returnType, ops);
}

uint32_t ModuleBuilder::AddFunctionParameter(uint32_t typeID) {
  return AppendWithResult(functions_, OpFunctionParameter, typeID, {});
}

uint32_t ModuleBuilder::AddLabel() { return AppendWithResult(functions_, OpLabel, 0, {}); }

// For forward branches: take an id from AllocID, branch to it, then place the label here. The id
// counter is not advanced, so an id from elsewhere may lie outside the bound.
void ModuleBuilder::AddLabelWithID(uint32_t id) {
  ib_.Reset();
  ib_.AddWord(id);
  Append(functions_, OpLabel);
}

void ModuleBuilder::AddReturn() {
  // Needed even without operands, since ib_ still holds the previous instruction's words.
  ib_.Reset();
  Append(functions_, OpReturn);
}

void ModuleBuilder::AddReturnValue(uint32_t valueID) {
  ib_.Reset();
  ib_.AddWord(valueID);
  Append(functions_, OpReturnValue);
}

void ModuleBuilder::AddKill() {
  ib_.Reset();
  Append(functions_, OpKill);
}

void ModuleBuilder::AddUnreachable() {
  ib_.Reset();
  Append(functions_, OpUnreachable);
}

void ModuleBuilder::AddFunctionEnd() {
  ib_.Reset();
  Append(functions_, OpFunctionEnd);
}

uint32_t ModuleBuilder::AddBinaryOp(OpCode opcode, uint32_t resultType, uint32_t left, uint32_t right) {
  const uint32_t ops[] = {left, right};
  return AppendWithResult(functions_, opcode, resultType, ops);
}

uint32_t ModuleBuilder::AddUnaryOp(OpCode opcode, uint32_t resultType, uint32_t operand) {
  const uint32_t ops[] = {operand};
  return AppendWithResult(functions_, opcode, resultType, ops);
}

uint32_t ModuleBuilder::AddLoad(uint32_t resultType, uint32_t pointer) { return AddUnaryOp(OpLoad, resultType, pointer); }

void ModuleBuilder::AddStore(uint32_t pointer, uint32_t value) {
  ib_.Reset();
  ib_.AddWord(pointer).AddWord(value);
  Append(functions_, OpStore);
}

// The indices are ids of integer values, whereas AddCompositeExtract takes literal numbers.
uint32_t ModuleBuilder::AddAccessChain(uint32_t resultType, uint32_t base, std::span<const uint32_t> indices) {
  ib_.Reset();
  const uint32_t id = AllocID();
  ib_.AddWord(resultType).AddWord(id).AddWord(base).AddWords(indices);
  Append(functions_, OpAccessChain);
  return id;
}

uint32_t ModuleBuilder::AddCompositeConstruct(uint32_t resultType, std::span<const uint32_t> constituents) {
  return AppendWithResult(functions_, OpCompositeConstruct, resultType, constituents);
}

uint32_t ModuleBuilder::AddCompositeExtract(uint32_t resultType, uint32_t composite, std::span<const uint32_t> indexes) {
  ib_.Reset();
  const uint32_t id = AllocID();
  ib_.AddWord(resultType).AddWord(id).AddWord(composite).AddWords(indexes);
  Append(functions_, OpCompositeExtract);
  return id;
}

uint32_t ModuleBuilder::AddVectorExtractDynamic(uint32_t resultType, uint32_t vector, uint32_t index) {
  return AddBinaryOp(OpVectorExtractDynamic, resultType, vector, index);
}

uint32_t ModuleBuilder::AddVectorShuffle(uint32_t resultType, uint32_t vec1, uint32_t vec2,
                                         std::span<const uint32_t> components) {
  ib_.Reset();
  const uint32_t id = AllocID();
  ib_.AddWord(resultType).AddWord(id).AddWord(vec1).AddWord(vec2).AddWords(components);
  Append(functions_, OpVectorShuffle);
  return id;
}

uint32_t ModuleBuilder::AddSelect(uint32_t resultType, uint32_t condition, uint32_t accept, uint32_t reject) {
  const uint32_t ops[] = {condition, accept, reject};
  return AppendWithResult(functions_, OpSelect, resultType, ops);
}

// SPIR-V requires a merge instruction directly before the block's branch, so call this or
// AddLoopMerge just ahead of it.
void ModuleBuilder::AddSelectionMerge(uint32_t mergeLabel, uint32_t control) {
  ib_.Reset();
  ib_.AddWord(mergeLabel).AddWord(control);
  Append(functions_, OpSelectionMerge);
}

void ModuleBuilder::AddLoopMerge(uint32_t mergeLabel, uint32_t continueLabel, uint32_t control) {
  ib_.Reset();
  ib_.AddWord(mergeLabel).AddWord(continueLabel).AddWord(control);
  Append(functions_, OpLoopMerge);
}

void ModuleBuilder::AddBranchConditional(uint32_t condition, uint32_t trueLabel, uint32_t falseLabel) {
  ib_.Reset();
  ib_.AddWord(condition).AddWord(trueLabel).AddWord(falseLabel);
  Append(functions_, OpBranchConditional);
}

// extSet is the id returned by AddExtInstImport; instruction is a literal number within that set.
uint32_t ModuleBuilder::AddExtInst(uint32_t resultType, uint32_t extSet, uint32_t instruction,
                                   std::span<const uint32_t> operands) {
  ib_.Reset();
  const uint32_t id = AllocID();
  ib_.AddWord(resultType).AddWord(id).AddWord(extSet).AddWord(instruction).AddWords(operands);
  Append(functions_, OpExtInst);
  return id;
}

std::vector<uint8_t> ModuleBuilder::Build() {
  // One above the highest id handed out, including ids that were reserved but never used.
  bound_ = nextID_;
  const std::vector<Instruction>* sections[] = {&capabilities_, &extensions_, &extInstImports_, &memoryModel_,
                                                &entryPoints_,  &executionModes_, &debugStrings_, &debugNames_,
                                                &annotations_,  &types_,     &globalVars_,    &functions_};
  // Five header words plus every instruction with its leading word. put doesn't check its
  // position, so this sum must match what is written below.
  size_t total = 5;
  for (const auto* s : sections) {
    for (const Instruction& i : *s) total += i.WordCount();
  }
  std::vector<uint8_t> out(4 * total);
  size_t at = 0;
  auto put = [&](uint32_t w) {
    out[at] = static_cast<uint8_t>(w);
    out[at + 1] = static_cast<uint8_t>(w >> 8);
    out[at + 2] = static_cast<uint8_t>(w >> 16);
    out[at + 3] = static_cast<uint8_t>(w >> 24);
    at += 4;
  };
  put(MagicNumber);
  put(uint32_t{version_.Major} << 16 | uint32_t{version_.Minor} << 8);
  put(GeneratorID);
  put(bound_);
  put(0);
  for (const auto* s : sections) {
    for (const Instruction& i : *s) {
      // Opcode in the low half, full word count in the high half: a memory model has 3 words and
      // opcode 14, giving 0x0003000E. A count above 0xFFFF would lose its top bits, which
      // LongestInstruction lets callers detect.
      put(uint32_t{i.Opcode} | static_cast<uint32_t>(i.WordCount()) << 16);
      for (uint32_t w : i.Words) put(w);
    }
  }
  return out;
}

}  // namespace qelm::spirv
