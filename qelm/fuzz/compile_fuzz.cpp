// libFuzzer target: any bytes through the whole compiler: parse, lower, validate, then
// SPIR-V and GLSL (4.30 and 3.30) for every entry point. Besides crashes and sanitizer
// reports it traps when an accepted module yields SPIR-V without a sound header.
//
// With QELM_FUZZ_OUT set to a folder, each accepted input leaves its outputs there
// (<hash>.spv and <hash>.<entry>.<version>.<stage>), for the validators to check;
// scripts/fuzz wgsl-compile-sample drives that.
//
// Inputs stay near well-typed WGSL: the custom mutator mostly swaps tokens for others of
// the same kind, and now and then replaces the input by a freshly generated module. With
// QELM_FUZZ_SEEDS set to a folder, the target only writes generated seed modules there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qelm/compiler.h"
#include "qelm/fuzz/wgsl_generator.h"
#include "qelm/glsl/glsl.h"

namespace {

bool SoundHeader(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 20 || bytes.size() % 4 != 0) return false;
  auto word = [&](size_t i) {
    return uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
           uint32_t{bytes[4 * i + 3]} << 24;
  };
  // Magic, a version 1.x, an id bound above every id used, a zero schema.
  return word(0) == 0x07230203 && (word(1) >> 16) == 1 && word(3) > 1 && word(4) == 0;
}

void Save(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

const char* StageSuffix(qelm::ir::ShaderStage stage) {
  switch (stage) {
    case qelm::ir::ShaderStage::Vertex: return "vert";
    case qelm::ir::ShaderStage::Fragment: return "frag";
    default: return "comp";
  }
}

constexpr int kSeedModules = 256;

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("QELM_FUZZ_SEEDS")) {
    for (int i = 0; i < kSeedModules; ++i) Save(fmt::format("{}/generated-{:03d}.wgsl", dir, i), qelm::fuzz::GenerateModule(i));
    std::exit(0);
  }
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  // One in eight: a new module; four in eight: a token swap; the rest (and whatever the
  // token mutator cannot change) byte-level mutation with the dictionary.
  const uint64_t choice = (uint64_t{seed} * 0x9e3779b97f4a7c15ull) >> 61;
  if (choice == 0) {
    const std::string module = qelm::fuzz::GenerateModule(uint64_t{seed} << 20 | size);
    if (module.size() <= maxSize) {
      std::memcpy(data, module.data(), module.size());
      return module.size();
    }
  } else if (choice <= 4) {
    if (size_t n = qelm::fuzz::MutateTokens(data, size, maxSize, uint64_t{seed} << 32 | choice); n > 0) return n;
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto tree = qelm::Parse(source);
  if (!tree) return 0;
  auto module = qelm::LowerWithSource(*tree, source);
  if (!module) return 0;
  auto problems = qelm::Validate(&*module);
  if (!problems) __builtin_trap();  // only an absent module is an error of Validate
  if (!problems->empty()) return 0;

  const char* outDir = std::getenv("QELM_FUZZ_OUT");
  const std::string stem =
      outDir ? fmt::format("{}/{:016x}", outDir, std::hash<std::string_view>{}(source)) : std::string();

  auto words = qelm::GenerateSPIRV(*module, qelm::spirv::Options{qelm::spirv::Version1_3, {}, false, false});
  if (words) {
    if (!SoundHeader(*words)) __builtin_trap();
    if (outDir) Save(stem + ".spv", std::string_view(reinterpret_cast<const char*>(words->data()), words->size()));
  }
  for (const auto& ep : module->EntryPoints) {
    for (qelm::glsl::Version version : {qelm::glsl::Version430, qelm::glsl::Version330}) {
      qelm::glsl::Options opts{.LangVersion = version, .EntryPoint = ep.Name};
      auto out = qelm::glsl::Compile(*module, opts);
      if (!out) continue;
      if (out->Text.empty()) __builtin_trap();
      if (outDir) {
        Save(fmt::format("{}.{}.{}{:02d}.{}", stem, ep.Name, version.Major, version.Minor, StageSuffix(ep.Stage)),
             out->Text);
      }
    }
  }
  return 0;
}
