// The shader programs the software backend reproduces. It runs no shaders: a pipeline is
// accepted only when its vertex and fragment entry points, compiled, are one of the forms
// below up to names, and each form is drawn by code written for it.
#pragma once

#include <string>

#include "base/error.h"
#include "qelm/ir/ir.h"
#include "strova/hal/hal.h"

namespace strova::hal::software {

enum class Form {
  // Positions from vertex buffer 0 (location 0, vec2<f32>), one colour from the uniform
  // buffer at group 0 binding 0 (a struct whose one member is a vec4<f32>).
  UniformColour,
  // Positions (location 0, vec2<f32>) and colours (location 1, vec4<f32>) from the vertex
  // buffers, the colour interpolated across each triangle.
  VertexColour,
  // One triangle over the whole target from the vertex index, sampling the texture at
  // group 0 binding 1 with the sampler at binding 0, uv (0, 0) at the top left.
  Stretch,
  // The framework's textured quad: group 0 binding 0 holds the pixel rectangle, the
  // surface size, the opacity and whether the texture is premultiplied; group 1 holds the
  // sampler (0) and texture (1); six vertices.
  TexturedQuad,
};

// A compiled WGSL module.
class ShaderModule final : public hal::ShaderModule {
 public:
  explicit ShaderModule(qelm::ir::Module module) : module_(std::move(module)) {}
  void Destroy() override {}
  const qelm::ir::Module& Module() const { return module_; }

 private:
  qelm::ir::Module module_;
};

// The WGSL of `form` as the backend holds it (entry points "vs" and "fs").
std::string_view FormWGSL(Form form);

// Compiles WGSL to the module the forms are compared with.
base::Result<std::shared_ptr<ShaderModule>> CompileShader(const hal::ShaderModuleDescriptor& desc);

// The form `desc`'s entry points are, or why they are none.
base::Result<Form> PipelineForm(const hal::RenderPipelineDescriptor& desc);

}  // namespace strova::hal::software
