// The WGSL modules the call fuzzer's programs compile, named so that a printed call list
// says which one a step used.
#pragma once

#include <span>
#include <string_view>

namespace strova::fuzz {

enum class Shader : uint8_t {
  UniformColour,   // positions from location 0, colour from a uniform at group 0 binding 0
  Stretch,         // one triangle from the vertex index, sampling group 0 (sampler 0, texture 1)
  Store,           // compute: writes a read-write storage buffer at group 0 binding 0
  CopyStorage,     // compute: reads group 0 binding 0 (read-only) into binding 1 (read-write)
  WideWorkgroup,   // compute: @workgroup_size(512), past the default invocation limits
  DepthCompare,    // samples a depth texture through a comparison sampler
};

struct NamedShader {
  std::string_view name;
  std::string_view wgsl;
};

// Indexed by Shader.
std::span<const NamedShader> Shaders();

}  // namespace strova::fuzz
