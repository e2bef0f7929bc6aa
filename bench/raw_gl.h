// What the benchmarks that write their work straight against OpenGL share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "strova/hal/gles/gles.h"

namespace bench {

// Links a GL program from the vertex entry `vertex` and fragment entry `fragment` of
// `wgsl`, in the GLSL that the OpenGL backend compiles, so that the raw side runs the
// same shaders as the layer.
inline base::Result<strova::hal::gles::gl::GLuint> LinkWGSLProgram(const strova::hal::gles::gl::Context& g,
                                                                   std::string_view wgsl, const char* vertex,
                                                                   const char* fragment) {
  namespace gl = strova::hal::gles::gl;
  strova::hal::ShaderSource src;
  src.WGSL = std::string(wgsl);
  auto vs = strova::hal::gles::CompileWGSLToGLSL(src, vertex);
  if (!vs) return base::Errorf("vertex GLSL: {}", vs.error());
  auto fs = strova::hal::gles::CompileWGSLToGLSL(src, fragment);
  if (!fs) return base::Errorf("fragment GLSL: {}", fs.error());
  gl::GLuint p = g.CreateProgram();
  for (auto [kind, text] : {std::pair{gl::VERTEX_SHADER, &vs->glsl}, std::pair{gl::FRAGMENT_SHADER, &fs->glsl}}) {
    gl::GLuint s = g.CreateShader(kind);
    g.ShaderSource(s, *text);
    g.CompileShader(s);
    g.AttachShader(p, s);
    g.DeleteShader(s);
  }
  g.LinkProgram(p);
  gl::GLint ok = 0;
  g.GetProgramiv(p, gl::LINK_STATUS, &ok);
  if (ok == 0) return base::NewError("program link failed");
  return p;
}

}  // namespace bench
