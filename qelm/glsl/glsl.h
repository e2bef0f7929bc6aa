// The GLSL writer: one entry point of an IR module as GLSL source text for the OpenGL
// backend, written as the function `main`.
//
// Every text it returns compiles for its stage and version; what the target version
// cannot express is an error naming the construct, never silently wrong text.
//
//   glsl::Options opts{.LangVersion = glsl::Version430, .EntryPoint = "fs_main"};
//   auto out = glsl::Compile(module, opts);
//   if (out) UploadShader(out->Text);  // "#version 430 core\n..."
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum.h"
#include "base/error.h"
#include "qelm/ir/ir.h"

namespace qelm::glsl {

// A GLSL language version; Minor holds two decimal digits (30 for x.30).
struct Version {
  uint8_t Major = 0;
  uint8_t Minor = 0;
  bool ES = false;

  // "430 core", "310 es".
  std::string String() const;
  friend bool operator==(const Version&, const Version&) = default;
};

inline constexpr Version Version330{3, 30, false};
inline constexpr Version Version430{4, 30, false};

enum class WriterFlags : uint32_t {
  WriterFlagNone = 0,
  WriterFlagExplicitTypes = 2,
  WriterFlagDebugInfo = 4,
  WriterFlagMinify = 8,
};
BASE_BITSET_OPERATORS(WriterFlags)

struct Options {
  Version LangVersion{};  // Major 0 selects Version330
  // The IR name of the entry point to write; may be empty only when the module has one.
  std::string EntryPoint{};
  uint32_t SamplerBindingBase = 0;  // accepted; GLSL has no separate samplers
  uint32_t TextureBindingBase = 0;  // sampled textures and storage images
  uint32_t UniformBindingBase = 0;
  uint32_t StorageBindingBase = 0;
  glsl::WriterFlags WriterFlags = WriterFlags::WriterFlagNone;  // accepted, no effect
  bool ForceHighPrecision = false;                              // accepted, no effect
  // WGSL's discard turns the invocation into a helper that goes on running. With this set
  // it is written as `demote;` under GL_EXT_demote_to_helper_invocation, which the context
  // must offer. Without it, discard sets a flag instead: later writes to storage buffers
  // and images and atomics are skipped while it is set, and a fragment shader discards
  // where it returns, after everything else it computed.
  bool DemoteToHelper = false;
  // A vertex entry point negates gl_Position.y as it returns, for a caller that draws with
  // the clip origin the other way up.
  bool NegatePositionY = false;
};

struct TranslationInfo {
  std::map<std::string, std::string> EntryPointNames{};  // IR name -> "main"
  std::vector<std::string> UsedExtensions{};             // #extension lines beyond the version's own
  Version RequiredVersion{};
  std::vector<std::string> TextureSamplerPairs{};  // combined sampler names, in declaration order
};

struct Output {
  std::string Text;
  TranslationInfo Info;
};

// Binding slots reserved per bind group in GL's flat binding space: group g binding b
// lands on g * 16 + b plus the base of its kind. A binding of 16 or more, or a group of
// kMaxBindGroups or more, is refused rather than made to share another's slot.
inline constexpr uint32_t kMaxBindingsPerGroup = 16;
inline constexpr uint32_t kMaxBindGroups = 4;

// A vertex stage that reads instance_index declares this int uniform and adds it to
// gl_InstanceID, which leaves out the draw's first instance: the caller sets it to the
// first instance of each draw.
inline constexpr std::string_view kBaseInstanceUniform = "_qelm_base_instance";

// Writes the selected entry point of module. Errors begin "glsl: ".
base::Result<Output> Compile(const ir::Module& module, const Options& options);

}  // namespace qelm::glsl
