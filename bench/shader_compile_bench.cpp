// Shader compilation speed: qelm::Compile (WGSL to SPIR-V) beside glslang compiling the
// GLSL that qelm writes for the same entry point to SPIR-V, in process and with OpenGL
// semantics. One case per corpus shader and entry point, and one generated shader of
// 1,000 lines.
#include <benchmark/benchmark.h>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "qelm/compiler.h"
#include "qelm/glsl/glsl.h"

namespace {

// Times two routes to SPIR-V for the same shader entry point: qelm from the WGSL source, and
// glslang from the GLSL that qelm generated for it. main reads the .wgsl files of the corpus
// directory in sorted order, AddCases turns them into cases, and a generated shader goes through
// the same path. Each case is then registered twice, once per compiler. The registered benchmarks
// hold pointers into the case vector, so it must be complete before registration and outlive the
// run.
struct Case {
  std::string name;
  std::string wgsl;
  std::string glsl;
  EShLanguage stage;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// About 1,000 lines: 48 functions of 18 arithmetic statements, chained by a compute entry.
std::string GeneratedShader() {
  std::string s = "@group(0) @binding(0) var<storage, read_write> data: array<vec4<f32>>;\n";
  constexpr int kFunctions = 48;
  for (int f = 0; f < kFunctions; ++f) {
    s += "fn stage" + std::to_string(f) + "(x: vec4<f32>, k: f32) -> vec4<f32> {\n  var v = x;\n";
    // The three statement forms take turns, six of each per function, with i + 1 in their
    // constants: i = 0 multiplies by 1.5 and i = 17 takes a max against 18.0. A function is 22
    // lines, so 48 of them make 1,056, and the binding and the entry point bring the text to
    // 1,110.
    for (int i = 0; i < 18; ++i) {
      const std::string c = std::to_string(i + 1);
      s += i % 3 == 0   ? "  v = v * " + c + ".5 + vec4<f32>(k, 0.25, 0.5, 1.0);\n"
           : i % 3 == 1 ? "  if v.x > " + c + ".0 { v = v.yzwx - vec4<f32>(k); }\n"
                        : "  v = max(v, vec4<f32>(" + c + ".0)) / (abs(v) + vec4<f32>(1.0));\n";
    }
    s += "  return v;\n}\n";
  }
  s += "@compute @workgroup_size(64)\nfn main(@builtin(global_invocation_id) gid: vec3<u32>) {\n";
  s += "  var acc = data[gid.x];\n";
  for (int f = 0; f < kFunctions; ++f) s += "  acc = stage" + std::to_string(f) + "(acc, f32(gid.y));\n";
  s += "  data[gid.x] = acc;\n}\n";
  return s;
}

// Any stage other than vertex and fragment is taken as compute.
EShLanguage StageOf(qelm::ir::ShaderStage s) {
  switch (s) {
    case qelm::ir::ShaderStage::Vertex: return EShLangVertex;
    case qelm::ir::ShaderStage::Fragment: return EShLangFragment;
    default: return EShLangCompute;
  }
}

// One case per entry point that both compilers accept.
void AddCases(const std::string& name, const std::string& wgsl, std::vector<Case>& out) {
  // A shader that qelm rejects is reported by name here and adds no case.
  if (auto bytes = qelm::Compile(wgsl); !bytes) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), bytes.error().Message().c_str());
    return;
  }
  auto tree = qelm::Parse(wgsl);
  if (!tree) return;
  auto module = qelm::Lower(*tree);
  if (!module) return;
  for (const auto& ep : module->EntryPoints) {
    // GLSL 4.30 is the first desktop version with compute shaders, which the generated shader
    // needs.
    auto glsl = qelm::glsl::Compile(*module, {.LangVersion = qelm::glsl::Version430, .EntryPoint = ep.Name});
    if (!glsl) {
      std::fprintf(stderr, "%s/%s: no GLSL: %s\n", name.c_str(), ep.Name.c_str(), glsl.error().Message().c_str());
      continue;
    }
    // The entry point's name is added only when the module has several. The qelm side is given the
    // whole source in each case, while the GLSL was written for this entry point alone.
    out.push_back({module->EntryPoints.size() > 1 ? name + "/" + ep.Name : name, wgsl, glsl->Text, StageOf(ep.Stage)});
  }
}

bool GlslangCompile(const Case& c, std::vector<unsigned int>& spirv) {
  // The shader is declared before the program so that it is destroyed after it, because a TProgram
  // refers to the shaders added to it. setStrings keeps the pointer without copying the text.
  glslang::TShader shader(c.stage);
  const char* text = c.glsl.c_str();
  shader.setStrings(&text, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, c.stage, glslang::EShClientOpenGL, 100);
  shader.setEnvClient(glslang::EShClientOpenGL, glslang::EShTargetOpenGL_450);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgDefault);
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) return false;
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) return false;
  // Dropping the words of the previous compile makes the final emptiness test speak for this one;
  // the vector keeps its capacity between iterations.
  spirv.clear();
  glslang::GlslangToSpv(*program.getIntermediate(c.stage), spirv);
  return !spirv.empty();
}

void BM_Qelm(benchmark::State& state, const Case* c) {
  for (auto _ : state) {
    auto bytes = qelm::Compile(c->wgsl);
    benchmark::DoNotOptimize(bytes);
  }
}

// The SPIR-V back end alone, on the module lowered once.
void BM_Backend(benchmark::State& state, const std::string* wgsl) {
  // Parsing and lowering stay outside the loop, so only SPIR-V generation is timed.
  auto tree = qelm::Parse(*wgsl);
  auto module = tree ? qelm::Lower(*tree) : base::Result<qelm::ir::Module>(base::NewError("parse failed"));
  if (!module) {
    state.SkipWithError("the shader does not lower");
    return;
  }
  for (auto _ : state) {
    auto bytes = qelm::GenerateSPIRV(*module, qelm::spirv::Options{});
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_Glslang(benchmark::State& state, const Case* c) {
  std::vector<unsigned int> spirv;
  for (auto _ : state) {
    if (!GlslangCompile(*c, spirv)) {
      state.SkipWithError("glslang rejected the GLSL");
      break;
    }
    benchmark::DoNotOptimize(spirv);
  }
}

}  // namespace

int main(int argc, char** argv) {
  glslang::InitializeProcess();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(QELM_SHADER_CORPUS)) {
    if (e.path().extension() == ".wgsl") files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting keeps the case order the same between
  // runs.
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const auto& f : files) AddCases(f.stem().string(), ReadFile(f), cases);
  const std::string generated = GeneratedShader();
  AddCases("generated_1000_lines", generated, cases);
  benchmark::RegisterBenchmark("spirv_backend_only/generated_1000_lines", BM_Backend, &generated)
      ->Unit(benchmark::kMicrosecond);
  std::vector<std::string> names;
  // The loop variable is a reference on purpose: the address handed to the benchmarks is that of
  // the vector's element.
  for (const Case& c : cases) {
    names.push_back(c.name);
    benchmark::RegisterBenchmark(("qelm/" + c.name).c_str(), BM_Qelm, &c)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("glslang/" + c.name).c_str(), BM_Glslang, &c)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatios(names, "qelm", "glslang", "us");
  glslang::FinalizeProcess();
  return 0;
}
