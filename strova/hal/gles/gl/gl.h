// The OpenGL entry points of one context, filled by name through a lookup the caller
// supplies (egl::GetGLProcAddress once the context is current), and one operation per
// entry point. A missing entry point is no error: its operation makes no call and gives
// the zero result. Nothing here checks for OpenGL errors; callers ask GetError.
//
//   gl::Context table;
//   table.Load(egl::GetGLProcAddress);
//   table.ClearColor(0, 0, 0, 1);
//   table.Clear(gl::COLOR_BUFFER_BIT);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace strova::hal::gles::gl {

using GLenum = uint32_t;
using GLbitfield = uint32_t;
using GLuint = uint32_t;
using GLint = int32_t;
using GLsizei = int32_t;
using GLboolean = uint8_t;
using GLfloat = float;
using GLdouble = double;
using GLchar = char;
using GLintptr = intptr_t;
using GLsizeiptr = intptr_t;
using GLuint64 = uint64_t;
using GLsync = void*;

using ProcAddressFunc = std::function<void*(std::string_view)>;

// Every entry point: operation name, function name, result, parameters. Operations that
// need more than a plain call have an extra hand-written form below.
#define STROVA_GL_FUNCS(X)                                                                                 \
  X(GetError, glGetError, GLenum, ())                                                                      \
  X(rawGetString, glGetString, const unsigned char*, (GLenum))                                             \
  X(rawGetStringi, glGetStringi, const unsigned char*, (GLenum, GLuint))                                    \
  X(GetIntegerv, glGetIntegerv, void, (GLenum, GLint*))                                                    \
  X(Enable, glEnable, void, (GLenum))                                                                      \
  X(Disable, glDisable, void, (GLenum))                                                                    \
  X(Clear, glClear, void, (GLbitfield))                                                                    \
  X(ClearColor, glClearColor, void, (GLfloat, GLfloat, GLfloat, GLfloat))                                  \
  X(ClearDepth, glClearDepth, void, (GLdouble))                                                            \
  X(Viewport, glViewport, void, (GLint, GLint, GLsizei, GLsizei))                                          \
  X(Scissor, glScissor, void, (GLint, GLint, GLsizei, GLsizei))                                            \
  X(DrawArrays, glDrawArrays, void, (GLenum, GLint, GLsizei))                                              \
  X(DrawElements, glDrawElements, void, (GLenum, GLsizei, GLenum, const void*))                            \
  X(Flush, glFlush, void, ())                                                                              \
  X(Finish, glFinish, void, ())                                                                            \
  X(CreateShader, glCreateShader, GLuint, (GLenum))                                                        \
  X(DeleteShader, glDeleteShader, void, (GLuint))                                                          \
  X(rawShaderSource, glShaderSource, void, (GLuint, GLsizei, const GLchar* const*, const GLint*))           \
  X(CompileShader, glCompileShader, void, (GLuint))                                                        \
  X(GetShaderiv, glGetShaderiv, void, (GLuint, GLenum, GLint*))                                            \
  X(rawGetShaderInfoLog, glGetShaderInfoLog, void, (GLuint, GLsizei, GLsizei*, GLchar*))                   \
  X(CreateProgram, glCreateProgram, GLuint, ())                                                            \
  X(DeleteProgram, glDeleteProgram, void, (GLuint))                                                        \
  X(AttachShader, glAttachShader, void, (GLuint, GLuint))                                                  \
  X(DetachShader, glDetachShader, void, (GLuint, GLuint))                                                  \
  X(LinkProgram, glLinkProgram, void, (GLuint))                                                            \
  X(UseProgram, glUseProgram, void, (GLuint))                                                              \
  X(GetProgramiv, glGetProgramiv, void, (GLuint, GLenum, GLint*))                                          \
  X(rawGetProgramInfoLog, glGetProgramInfoLog, void, (GLuint, GLsizei, GLsizei*, GLchar*))                 \
  X(GetUniformLocation, glGetUniformLocation, GLint, (GLuint, const GLchar*))                              \
  X(GetAttribLocation, glGetAttribLocation, GLint, (GLuint, const GLchar*))                                \
  X(Uniform1i, glUniform1i, void, (GLint, GLint))                                                          \
  X(Uniform1f, glUniform1f, void, (GLint, GLfloat))                                                        \
  X(Uniform2f, glUniform2f, void, (GLint, GLfloat, GLfloat))                                               \
  X(Uniform3f, glUniform3f, void, (GLint, GLfloat, GLfloat, GLfloat))                                      \
  X(Uniform4f, glUniform4f, void, (GLint, GLfloat, GLfloat, GLfloat, GLfloat))                             \
  X(Uniform1iv, glUniform1iv, void, (GLint, GLsizei, const GLint*))                                        \
  X(Uniform1fv, glUniform1fv, void, (GLint, GLsizei, const GLfloat*))                                      \
  X(Uniform2fv, glUniform2fv, void, (GLint, GLsizei, const GLfloat*))                                      \
  X(Uniform3fv, glUniform3fv, void, (GLint, GLsizei, const GLfloat*))                                      \
  X(Uniform4fv, glUniform4fv, void, (GLint, GLsizei, const GLfloat*))                                      \
  X(UniformMatrix4fv, glUniformMatrix4fv, void, (GLint, GLsizei, GLboolean, const GLfloat*))               \
  X(rawGenBuffers, glGenBuffers, void, (GLsizei, GLuint*))                                                 \
  X(rawDeleteBuffers, glDeleteBuffers, void, (GLsizei, const GLuint*))                                     \
  X(BindBuffer, glBindBuffer, void, (GLenum, GLuint))                                                      \
  X(BufferData, glBufferData, void, (GLenum, GLsizeiptr, const void*, GLenum))                             \
  X(BufferSubData, glBufferSubData, void, (GLenum, GLintptr, GLsizeiptr, const void*))                     \
  X(GetBufferSubData, glGetBufferSubData, void, (GLenum, GLintptr, GLsizeiptr, void*))                    \
  X(MapBuffer, glMapBuffer, void*, (GLenum, GLenum))                                                       \
  X(rawUnmapBuffer, glUnmapBuffer, GLboolean, (GLenum))                                                    \
  X(rawGenVertexArrays, glGenVertexArrays, void, (GLsizei, GLuint*))                                       \
  X(rawDeleteVertexArrays, glDeleteVertexArrays, void, (GLsizei, const GLuint*))                           \
  X(BindVertexArray, glBindVertexArray, void, (GLuint))                                                    \
  X(EnableVertexAttribArray, glEnableVertexAttribArray, void, (GLuint))                                    \
  X(DisableVertexAttribArray, glDisableVertexAttribArray, void, (GLuint))                                  \
  X(VertexAttribPointer, glVertexAttribPointer, void, (GLuint, GLint, GLenum, GLboolean, GLsizei, const void*)) \
  X(rawGenTextures, glGenTextures, void, (GLsizei, GLuint*))                                               \
  X(rawDeleteTextures, glDeleteTextures, void, (GLsizei, const GLuint*))                                   \
  X(BindTexture, glBindTexture, void, (GLenum, GLuint))                                                    \
  X(ActiveTexture, glActiveTexture, void, (GLenum))                                                        \
  X(TexImage2D, glTexImage2D, void, (GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)) \
  X(TexSubImage2D, glTexSubImage2D, void, (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*)) \
  X(TexParameteri, glTexParameteri, void, (GLenum, GLenum, GLint))                                         \
  X(GenerateMipmap, glGenerateMipmap, void, (GLenum))                                                      \
  X(rawGenFramebuffers, glGenFramebuffers, void, (GLsizei, GLuint*))                                       \
  X(rawDeleteFramebuffers, glDeleteFramebuffers, void, (GLsizei, const GLuint*))                           \
  X(BindFramebuffer, glBindFramebuffer, void, (GLenum, GLuint))                                            \
  X(FramebufferTexture2D, glFramebufferTexture2D, void, (GLenum, GLenum, GLenum, GLuint, GLint))           \
  X(CheckFramebufferStatus, glCheckFramebufferStatus, GLenum, (GLenum))                                    \
  X(DrawBuffers, glDrawBuffers, void, (GLsizei, const GLenum*))                                            \
  X(SampleMaski, glSampleMaski, void, (GLuint, GLbitfield))                                                \
  X(ClearBufferiv, glClearBufferiv, void, (GLenum, GLint, const GLint*))                                   \
  X(ClearBufferuiv, glClearBufferuiv, void, (GLenum, GLint, const GLuint*))                                \
  X(ReadPixels, glReadPixels, void, (GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*))               \
  X(PixelStorei, glPixelStorei, void, (GLenum, GLint))                                                     \
  X(rawGenRenderbuffers, glGenRenderbuffers, void, (GLsizei, GLuint*))                                     \
  X(rawDeleteRenderbuffers, glDeleteRenderbuffers, void, (GLsizei, const GLuint*))                         \
  X(BindRenderbuffer, glBindRenderbuffer, void, (GLenum, GLuint))                                          \
  X(RenderbufferStorage, glRenderbufferStorage, void, (GLenum, GLenum, GLsizei, GLsizei))                  \
  X(FramebufferRenderbuffer, glFramebufferRenderbuffer, void, (GLenum, GLenum, GLenum, GLuint))            \
  X(BlendFunc, glBlendFunc, void, (GLenum, GLenum))                                                        \
  X(BlendFuncSeparate, glBlendFuncSeparate, void, (GLenum, GLenum, GLenum, GLenum))                        \
  X(BlendEquation, glBlendEquation, void, (GLenum))                                                        \
  X(BlendEquationSeparate, glBlendEquationSeparate, void, (GLenum, GLenum))                                \
  X(BlendColor, glBlendColor, void, (GLfloat, GLfloat, GLfloat, GLfloat))                                  \
  X(DepthFunc, glDepthFunc, void, (GLenum))                                                                \
  X(rawDepthMask, glDepthMask, void, (GLboolean))                                                          \
  X(DepthRange, glDepthRange, void, (GLdouble, GLdouble))                                                  \
  X(StencilFunc, glStencilFunc, void, (GLenum, GLint, GLuint))                                             \
  X(StencilOp, glStencilOp, void, (GLenum, GLenum, GLenum))                                                \
  X(StencilMask, glStencilMask, void, (GLuint))                                                            \
  X(StencilFuncSeparate, glStencilFuncSeparate, void, (GLenum, GLenum, GLint, GLuint))                     \
  X(StencilOpSeparate, glStencilOpSeparate, void, (GLenum, GLenum, GLenum, GLenum))                        \
  X(StencilMaskSeparate, glStencilMaskSeparate, void, (GLenum, GLuint))                                    \
  X(rawColorMask, glColorMask, void, (GLboolean, GLboolean, GLboolean, GLboolean))                         \
  X(CullFace, glCullFace, void, (GLenum))                                                                  \
  X(FrontFace, glFrontFace, void, (GLenum))                                                                \
  X(FenceSync, glFenceSync, GLsync, (GLenum, GLbitfield))                                                  \
  X(DeleteSync, glDeleteSync, void, (GLsync))                                                              \
  X(ClientWaitSync, glClientWaitSync, GLenum, (GLsync, GLbitfield, GLuint64))                              \
  X(WaitSync, glWaitSync, void, (GLsync, GLbitfield, GLuint64))                                            \
  X(BindBufferBase, glBindBufferBase, void, (GLenum, GLuint, GLuint))                                      \
  X(BindBufferRange, glBindBufferRange, void, (GLenum, GLuint, GLuint, GLintptr, GLsizeiptr))              \
  X(GetUniformBlockIndex, glGetUniformBlockIndex, GLuint, (GLuint, const GLchar*))                         \
  X(UniformBlockBinding, glUniformBlockBinding, void, (GLuint, GLuint, GLuint))                            \
  X(DrawArraysInstanced, glDrawArraysInstanced, void, (GLenum, GLint, GLsizei, GLsizei))                   \
  X(DrawElementsInstanced, glDrawElementsInstanced, void, (GLenum, GLsizei, GLenum, const void*, GLsizei)) \
  X(VertexAttribDivisor, glVertexAttribDivisor, void, (GLuint, GLuint))                                    \
  X(DispatchCompute, glDispatchCompute, void, (GLuint, GLuint, GLuint))                                    \
  X(DispatchComputeIndirect, glDispatchComputeIndirect, void, (GLintptr))                                  \
  X(MemoryBarrier, glMemoryBarrier, void, (GLbitfield))                                                    \
  X(rawTexImage2DMultisample, glTexImage2DMultisample, void, (GLenum, GLsizei, GLenum, GLsizei, GLsizei, GLboolean)) \
  X(BlitFramebuffer, glBlitFramebuffer, void, (GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum)) \
  X(rawGenSamplers, glGenSamplers, void, (GLsizei, GLuint*))                                               \
  X(rawDeleteSamplers, glDeleteSamplers, void, (GLsizei, const GLuint*))                                   \
  X(BindSampler, glBindSampler, void, (GLuint, GLuint))                                                    \
  X(SamplerParameteri, glSamplerParameteri, void, (GLuint, GLenum, GLint))                                 \
  X(SamplerParameterf, glSamplerParameterf, void, (GLuint, GLenum, GLfloat))                               \
  X(ClearStencil, glClearStencil, void, (GLint))                                                           \
  X(CopyBufferSubData, glCopyBufferSubData, void, (GLenum, GLenum, GLintptr, GLintptr, GLsizeiptr))        \
  X(ClipControl, glClipControl, void, (GLenum, GLenum))                                                   \
  X(TexImage3D, glTexImage3D, void, (GLenum, GLint, GLint, GLsizei, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)) \
  X(TexStorage3D, glTexStorage3D, void, (GLenum, GLsizei, GLenum, GLsizei, GLsizei, GLsizei))               \
  X(TexStorage2D, glTexStorage2D, void, (GLenum, GLsizei, GLenum, GLsizei, GLsizei))                        \
  X(TextureView, glTextureView, void, (GLuint, GLenum, GLuint, GLenum, GLuint, GLuint, GLuint, GLuint))   \
  X(TexSubImage3D, glTexSubImage3D, void, (GLenum, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLenum, GLenum, const void*)) \
  X(FramebufferTextureLayer, glFramebufferTextureLayer, void, (GLenum, GLenum, GLuint, GLint, GLint))     \
  X(VertexAttribIPointer, glVertexAttribIPointer, void, (GLuint, GLint, GLenum, GLsizei, const void*))     \
  X(DrawArraysInstancedBaseInstance, glDrawArraysInstancedBaseInstance, void, (GLenum, GLint, GLsizei, GLsizei, GLuint)) \
  X(DrawElementsInstancedBaseVertexBaseInstance, glDrawElementsInstancedBaseVertexBaseInstance, void, (GLenum, GLsizei, GLenum, const void*, GLsizei, GLint, GLuint)) \
  X(BindImageTexture, glBindImageTexture, void, (GLuint, GLuint, GLint, GLboolean, GLint, GLenum, GLenum))  \
  X(ReadBuffer, glReadBuffer, void, (GLenum))                                                              \
  X(DrawBuffer, glDrawBuffer, void, (GLenum))                                                              \
  X(BufferStorage, glBufferStorage, void, (GLenum, GLsizeiptr, const void*, GLbitfield))                   \
  X(MapBufferRange, glMapBufferRange, void*, (GLenum, GLintptr, GLsizeiptr, GLbitfield))                   \
  X(ProvokingVertex, glProvokingVertex, void, (GLenum))                                                    \
  X(ViewportIndexedf, glViewportIndexedf, void, (GLuint, GLfloat, GLfloat, GLfloat, GLfloat))              \
  X(BindVertexBuffer, glBindVertexBuffer, void, (GLuint, GLuint, GLintptr, GLsizei))                     \
  X(VertexAttribFormat, glVertexAttribFormat, void, (GLuint, GLint, GLenum, GLboolean, GLuint))            \
  X(VertexAttribIFormat, glVertexAttribIFormat, void, (GLuint, GLint, GLenum, GLuint))                     \
  X(VertexAttribBinding, glVertexAttribBinding, void, (GLuint, GLuint))                                    \
  X(VertexBindingDivisor, glVertexBindingDivisor, void, (GLuint, GLuint))                                  \
  X(ProvokingVertexEXT, glProvokingVertexEXT, void, (GLenum))                                              \
  X(TexImage1D, glTexImage1D, void, (GLenum, GLint, GLint, GLsizei, GLint, GLenum, GLenum, const void*))   \
  X(TexSubImage1D, glTexSubImage1D, void, (GLenum, GLint, GLint, GLsizei, GLenum, GLenum, const void*))    \
  X(FramebufferTexture1D, glFramebufferTexture1D, void, (GLenum, GLenum, GLenum, GLuint, GLint))           \
  X(GetTextureSubImage, glGetTextureSubImage, void, (GLuint, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLenum, GLenum, GLsizei, void*))

// A plain table of function pointers with one wrapper per pointer. It owns no OpenGL object and
// has no destructor of its own, so deleting buffers, textures and the rest stays with the caller.
// The wrappers are const because they change the driver's state and not the table. They act on
// whichever context is current in the calling thread, which the table does not check.
class Context {
 public:
  // Fills every entry point by name (null included). Never fails.
  base::Status Load(const ProcAddressFunc& getProcAddr);
  // Tells whether the lookup gave a pointer for glGenSamplers, so it is false until Load has run.
  bool SupportsSamplerObjects() const { return glGenSamplers != nullptr; }
  // How many entry points the table has.
  static size_t EntryPointCount();

// One public pointer per row, named after the C function: the row for Enable becomes void
// (*glEnable)(GLenum) = nullptr. The null default is what makes an unloaded table give zero
// results instead of jumping through a wild pointer.
#define STROVA_GL_FIELD(op, fn, R, params) R(*fn) params = nullptr;
  STROVA_GL_FUNCS(STROVA_GL_FIELD)
#undef STROVA_GL_FIELD

  // Plain operations: one call, or the zero result when the entry point is missing.
#define STROVA_GL_OP(op, fn, R, params) \
  template <class... A>                 \
  auto op(A... a) const {               \
    return call(fn, a...);              \
  }
  STROVA_GL_FUNCS(STROVA_GL_OP)
#undef STROVA_GL_OP

  std::string GetString(GLenum name) const;
  // Valid indexes run from 0 to one less than the matching count, such as NUM_EXTENSIONS for
  // EXTENSIONS. A null answer from the driver becomes the empty string.
  std::string GetStringi(GLenum name, GLuint index) const;
  // Whether the context offers the extension: through glGetStringi where it exists (a core
  // profile has no extension string), else the space-separated GL_EXTENSIONS string.
  bool HasExtension(std::string_view name) const;
  // The text may be a slice without a terminator, since its length is passed along. It replaces
  // the shader's earlier source and takes effect at the next CompileShader.
  void ShaderSource(GLuint shader, std::string_view source) const;
  // Meaningful after CompileShader. Empty when there is no log, and also when glGetShaderiv is
  // missing, because the length then stays 0.
  std::string GetShaderInfoLog(GLuint shader) const;
  // The link-time counterpart, read after LinkProgram. A log can hold warnings although the link
  // succeeded, so test LINK_STATUS rather than an empty log.
  std::string GetProgramInfoLog(GLuint program) const;
  // The Gen operations return a single name, so pass 1; with another count they return 0 and make
  // no call. A result of 0 means no object was made.
  GLuint GenBuffers(GLsizei n) const { return gen(glGenBuffers, n); }
  GLuint GenVertexArrays(GLsizei n) const { return gen(glGenVertexArrays, n); }
  // A fresh texture name has no type yet: the first BindTexture fixes its target, and binding it
  // to another target later is an error.
  GLuint GenTextures(GLsizei n) const { return gen(glGenTextures, n); }
  // Gives 0 where SupportsSamplerObjects is false. Sampler 0 means that the texture's own
  // parameters apply.
  GLuint GenSamplers(GLsizei n) const { return gen(glGenSamplers, n); }
  // Check for 0 before binding: framebuffer 0 is the default one, so a failed result would send
  // drawing to the surface.
  GLuint GenFramebuffers(GLsizei n) const { return gen(glGenFramebuffers, n); }
  GLuint GenRenderbuffers(GLsizei n) const { return gen(glGenRenderbuffers, n); }
  // The Delete operations pass the whole list in one call and skip the call for an empty list.
  // OpenGL ignores zeros in the list, so names that were never made may be included.
  void DeleteBuffers(const std::vector<GLuint>& names) const { del(glDeleteBuffers, names); }
  void DeleteVertexArrays(const std::vector<GLuint>& names) const { del(glDeleteVertexArrays, names); }
  // Deleting a texture bound in the current context puts that binding back to 0, so a cached
  // record of bindings has to be updated too.
  void DeleteTextures(const std::vector<GLuint>& names) const { del(glDeleteTextures, names); }
  void DeleteSamplers(const std::vector<GLuint>& names) const { del(glDeleteSamplers, names); }
  // If a deleted framebuffer is the bound one, the binding falls back to framebuffer 0.
  void DeleteFramebuffers(const std::vector<GLuint>& names) const { del(glDeleteFramebuffers, names); }
  void DeleteRenderbuffers(const std::vector<GLuint>& names) const { del(glDeleteRenderbuffers, names); }
  // False means that the buffer's contents were lost while mapped and have to be written again. It
  // is also the answer when the entry point is missing.
  bool UnmapBuffer(GLenum target) const { return rawUnmapBuffer(target) != 0; }
  // The mask governs depth clears as well as draws: with it off, Clear leaves the depth buffer as
  // it was.
  void DepthMask(bool flag) const { rawDepthMask(flag ? 1 : 0); }
  // The bools become GLboolean 0 or 1 in call. Like the depth mask, this also limits what Clear
  // writes.
  void ColorMask(bool r, bool g, bool b, bool a) const { rawColorMask(r, g, b, a); }
  // The last flag asks for the same sample positions in the whole image. Attachments of one
  // framebuffer have to agree on it and on the sample count, or the framebuffer is incomplete.
  void TexImage2DMultisample(GLenum target, GLsizei samples, GLenum format, GLsizei w, GLsizei h, bool fixed) const {
    rawTexImage2DMultisample(target, samples, format, w, h, fixed ? 1 : 0);
  }

 private:
  // Two packs are deduced: P from the pointer's signature and A from the arguments, which are then
  // cast one by one. So ClearColor(1, 0, 0, 1) passes floats although the caller wrote ints. The
  // number of arguments has to match, or the expansion does not compile. A null pointer argument
  // has to be written nullptr, because a 0 arrives here as an int that cannot be cast to a
  // pointer.
  template <class Ret, class... P, class... A>
  static Ret call(Ret (*fn)(P...), A... a) {
    // Ret() is 0, a null pointer, or nothing for void. Output parameters stay untouched, so
    // callers set them beforehand. The zero can look like a real answer: a missing
    // glGetUniformLocation gives 0, not the -1 that means not found.
    if (fn == nullptr) return Ret();
    return fn(static_cast<P>(a)...);
  }
  // The name starts at 0 and stays 0 when no call is made, which is how the Gen operations report
  // failure.
  static GLuint gen(void (*fn)(GLsizei, GLuint*), GLsizei n);
  // Takes the pointer rather than an operation, so one body serves the six object types.
  static void del(void (*fn)(GLsizei, const GLuint*), const std::vector<GLuint>& names);
};

// Enumerants the backend passes (standard values).
inline constexpr GLenum NO_ERROR = 0;
// Results of GetError, which hands back a recorded error and clears it. Several can be pending, so
// call it until NO_ERROR to empty them. A missing glGetError also reads as NO_ERROR.
inline constexpr GLenum INVALID_ENUM = 0x0500;
inline constexpr GLenum INVALID_VALUE = 0x0501;
inline constexpr GLenum INVALID_OPERATION = 0x0502;
// Unlike the errors above, this one leaves the OpenGL state undefined, so later results cannot be
// relied on.
inline constexpr GLenum OUT_OF_MEMORY = 0x0505;
// Raised by drawing to, clearing or reading from a framebuffer that is not complete.
inline constexpr GLenum INVALID_FRAMEBUFFER_OPERATION = 0x0506;
// Names for GetString, which needs a current context to answer.
inline constexpr GLenum VENDOR = 0x1F00;
inline constexpr GLenum RENDERER = 0x1F01;
inline constexpr GLenum VERSION = 0x1F02;
// Used with GetStringi and an index on a core profile, where asking GetString for it is an error
// and gives the empty string.
inline constexpr GLenum EXTENSIONS = 0x1F03;
inline constexpr GLenum SHADING_LANGUAGE_VERSION = 0x8B8C;
// Read with GetIntegerv, as are NUM_EXTENSIONS and MINOR_VERSION. Contexts older than 3.0 do not
// know it and leave the output unchanged, so start from 0.
inline constexpr GLenum MAJOR_VERSION = 0x821B;
inline constexpr GLenum NUM_EXTENSIONS = 0x821D;
inline constexpr GLenum MINOR_VERSION = 0x821C;
// Clear takes these combined with |: colour and depth together are 0x4000 | 0x0100 = 0x4100. The
// scissor rectangle and the write masks limit what is cleared.
inline constexpr GLbitfield DEPTH_BUFFER_BIT = 0x00000100;
inline constexpr GLbitfield STENCIL_BUFFER_BIT = 0x00000400;
inline constexpr GLbitfield COLOR_BUFFER_BIT = 0x00004000;
// Primitive modes for the draw calls. The vertex count decides the number of primitives, and
// leftover vertices are dropped.
inline constexpr GLenum POINTS = 0x0000;
inline constexpr GLenum LINES = 0x0001;
// Four vertices make three joined segments here, but two separate ones with LINES.
inline constexpr GLenum LINE_STRIP = 0x0003;
inline constexpr GLenum TRIANGLES = 0x0004;
// Six vertices make 6 - 2 = 4 triangles here, but 6 / 3 = 2 with TRIANGLES. The winding of
// alternate triangles is swapped so that they face the same way.
inline constexpr GLenum TRIANGLE_STRIP = 0x0005;
// Component types of vertex attributes and pixels. Index buffers accept just the unsigned ones
// among them.
inline constexpr GLenum BYTE = 0x1400;
inline constexpr GLenum UNSIGNED_BYTE = 0x1401;
inline constexpr GLenum SHORT = 0x1402;
inline constexpr GLenum UNSIGNED_SHORT = 0x1403;
inline constexpr GLenum INT = 0x1404;
inline constexpr GLenum UNSIGNED_INT = 0x1405;
inline constexpr GLenum FLOAT = 0x1406;
// Two bytes per component, so an RGBA pixel of this type takes 8 bytes.
inline constexpr GLenum HALF_FLOAT = 0x140B;
// One 32-bit word per pixel with depth in the upper 24 bits and stencil in the lower 8; used with
// DEPTH_STENCIL.
inline constexpr GLenum UNSIGNED_INT_24_8 = 0x84FA;
// Eight bytes per pixel: a 32-bit float depth, then a word whose low 8 bits are the stencil.
inline constexpr GLenum FLOAT_32_UNSIGNED_INT_24_8_REV = 0x8DAD;
// Switches for Enable and Disable. With this one off, depth is not written either; to write
// without rejecting fragments, leave it on and use ALWAYS.
inline constexpr GLenum DEPTH_TEST = 0x0B71;
inline constexpr GLenum STENCIL_TEST = 0x0B90;
inline constexpr GLenum BLEND = 0x0BE2;
inline constexpr GLenum CULL_FACE = 0x0B44;
// Limits Clear and BlitFramebuffer as well as draws, so a scissor left on cuts a later full clear
// short.
inline constexpr GLenum SCISSOR_TEST = 0x0C11;
inline constexpr GLenum MULTISAMPLE = 0x809D;
// Encodes linear shader output when the attachment has an sRGB format. It starts disabled on
// desktop OpenGL, so sRGB targets are written unconverted until it is enabled.
inline constexpr GLenum FRAMEBUFFER_SRGB = 0x8DB9;
// Winding for FrontFace, judged in window space. Choosing UPPER_LEFT in ClipControl mirrors the
// image, which reverses the apparent winding.
inline constexpr GLenum CW = 0x0900;
inline constexpr GLenum CCW = 0x0901;
inline constexpr GLenum FRONT = 0x0404;
inline constexpr GLenum BACK = 0x0405;
inline constexpr GLenum FRONT_AND_BACK = 0x0408;
// Comparisons shared by DepthFunc, StencilFunc and TEXTURE_COMPARE_FUNC. The new value stands on
// the left: LESS passes when the incoming depth is less than the stored one.
inline constexpr GLenum NEVER = 0x0200;
inline constexpr GLenum LESS = 0x0201;
inline constexpr GLenum EQUAL = 0x0202;
inline constexpr GLenum LEQUAL = 0x0203;
inline constexpr GLenum GREATER = 0x0204;
inline constexpr GLenum NOTEQUAL = 0x0205;
inline constexpr GLenum GEQUAL = 0x0206;
inline constexpr GLenum ALWAYS = 0x0207;
// Stencil updates for StencilOp, whose arguments are in order: stencil test fails, depth test
// fails, both pass.
inline constexpr GLenum KEEP = 0x1E00;
inline constexpr GLenum REPLACE = 0x1E01;
// Stops at the ends of the range: an 8-bit 255 stays 255, and DECR leaves 0 at 0.
inline constexpr GLenum INCR = 0x1E02;
inline constexpr GLenum DECR = 0x1E03;
inline constexpr GLenum INVERT = 0x150A;
// Goes round at the ends instead: 255 becomes 0 here, and DECR_WRAP turns 0 into 255.
inline constexpr GLenum INCR_WRAP = 0x8507;
inline constexpr GLenum DECR_WRAP = 0x8508;
// Shares the value 0 with NO_ERROR, POINTS and NONE, so a bare 0 in a trace has its meaning from
// the parameter it fills.
inline constexpr GLenum ZERO = 0;
inline constexpr GLenum ONE = 1;
inline constexpr GLenum SRC_COLOR = 0x0300;
inline constexpr GLenum ONE_MINUS_SRC_COLOR = 0x0301;
inline constexpr GLenum SRC_ALPHA = 0x0302;
inline constexpr GLenum ONE_MINUS_SRC_ALPHA = 0x0303;
inline constexpr GLenum DST_ALPHA = 0x0304;
inline constexpr GLenum ONE_MINUS_DST_ALPHA = 0x0305;
inline constexpr GLenum DST_COLOR = 0x0306;
inline constexpr GLenum ONE_MINUS_DST_COLOR = 0x0307;
inline constexpr GLenum SRC_ALPHA_SATURATE = 0x0308;
// Takes its value from BlendColor, which starts as zero in its four components.
inline constexpr GLenum CONSTANT_COLOR = 0x8001;
inline constexpr GLenum ONE_MINUS_CONSTANT_COLOR = 0x8002;
inline constexpr GLenum FUNC_ADD = 0x8006;
// MIN and MAX compare the unscaled colours; the blend factors have no effect on them.
inline constexpr GLenum MIN = 0x8007;
inline constexpr GLenum MAX = 0x8008;
inline constexpr GLenum FUNC_SUBTRACT = 0x800A;
// Destination minus source, each scaled by its factor. With factors of one, source 0.25 and
// destination 0.75 give 0.5, where FUNC_SUBTRACT gives -0.5, stored as 0 in an unsigned normalized
// format.
inline constexpr GLenum FUNC_REVERSE_SUBTRACT = 0x800B;
// Texture targets. One unit has a separate binding per target, so a 2D and a 3D texture can be
// bound to it together.
inline constexpr GLenum TEXTURE_1D = 0x0DE0;
inline constexpr GLenum TEXTURE_2D = 0x0DE1;
inline constexpr GLenum TEXTURE_3D = 0x806F;
inline constexpr GLenum TEXTURE_2D_ARRAY = 0x8C1A;
// The bind target of the whole cube; uploads with TexImage2D name a face target instead.
inline constexpr GLenum TEXTURE_CUBE_MAP = 0x8513;
// Depth counts faces, not cubes, so it has to be a multiple of 6: four cubes need 24.
inline constexpr GLenum TEXTURE_CUBE_MAP_ARRAY = 0x9009;
// Has a single level and no filtering. Setting filter or wrap parameters on this target is an
// error.
inline constexpr GLenum TEXTURE_2D_MULTISAMPLE = 0x9100;
// Add the unit number for ActiveTexture: unit 3 is 0x84C3. BindSampler and a sampler uniform set
// by Uniform1i take the plain 3.
inline constexpr GLenum TEXTURE0 = 0x84C0;
// Accepts NEAREST and LINEAR; the mipmap filters are for TEXTURE_MIN_FILTER.
inline constexpr GLenum TEXTURE_MAG_FILTER = 0x2800;
// Starts as NEAREST_MIPMAP_LINEAR, so a texture given just level 0 is incomplete until this filter
// or TEXTURE_MAX_LEVEL is changed.
inline constexpr GLenum TEXTURE_MIN_FILTER = 0x2801;
inline constexpr GLenum TEXTURE_WRAP_S = 0x2802;
inline constexpr GLenum TEXTURE_WRAP_T = 0x2803;
inline constexpr GLenum TEXTURE_WRAP_R = 0x8072;
// The index of the last level, not a count: five levels mean 4. It belongs to the texture and
// cannot be set on a sampler object.
inline constexpr GLenum TEXTURE_MAX_LEVEL = 0x813D;
// The LOD limits are floating-point values, which SamplerParameterf can set with a fraction.
inline constexpr GLenum TEXTURE_MIN_LOD = 0x813A;
inline constexpr GLenum TEXTURE_MAX_LOD = 0x813B;
// With COMPARE_REF_TO_TEXTURE a depth lookup gives the comparison's result instead of the depth;
// with NONE it gives the depth.
inline constexpr GLenum TEXTURE_COMPARE_MODE = 0x884C;
inline constexpr GLenum TEXTURE_COMPARE_FUNC = 0x884D;
inline constexpr GLenum COMPARE_REF_TO_TEXTURE = 0x884E;
inline constexpr GLenum NEAREST = 0x2600;
inline constexpr GLenum LINEAR = 0x2601;
// The first word is the filter within a level and the last one the filter between levels. So
// NEAREST_MIPMAP_LINEAR takes one texel from each of two levels and blends them.
inline constexpr GLenum NEAREST_MIPMAP_NEAREST = 0x2700;
inline constexpr GLenum LINEAR_MIPMAP_NEAREST = 0x2701;
inline constexpr GLenum NEAREST_MIPMAP_LINEAR = 0x2702;
inline constexpr GLenum LINEAR_MIPMAP_LINEAR = 0x2703;
// A coordinate of 1.25 reads at 0.25 here, at 0.75 with MIRRORED_REPEAT, and at the border texel
// with CLAMP_TO_EDGE.
inline constexpr GLenum REPEAT = 0x2901;
inline constexpr GLenum CLAMP_TO_EDGE = 0x812F;
inline constexpr GLenum MIRRORED_REPEAT = 0x8370;
// Layouts of pixels in client memory, passed with a component type. The sized formats further down
// say how the texture stores them.
inline constexpr GLenum RED = 0x1903;
inline constexpr GLenum RG = 0x8227;
inline constexpr GLenum RGB = 0x1907;
inline constexpr GLenum RGBA = 0x1908;
// A client layout with blue first. Storage is still RGBA8, and the driver swaps the channels on
// transfer.
inline constexpr GLenum BGRA = 0x80E1;
inline constexpr GLenum RED_INTEGER = 0x8D94;
inline constexpr GLenum RG_INTEGER = 0x8228;
inline constexpr GLenum RGBA_INTEGER = 0x8D99;
inline constexpr GLenum DEPTH_COMPONENT = 0x1902;
inline constexpr GLenum DEPTH_STENCIL = 0x84F9;
// Sized storage formats, as TexStorage2D and RenderbufferStorage require. Unsigned bytes read as 0
// to 1 in shaders, so 255 gives 1.0.
inline constexpr GLenum R8 = 0x8229;
inline constexpr GLenum RG8 = 0x822B;
inline constexpr GLenum RGBA8 = 0x8058;
// Colour is decoded to linear on sampling; alpha is stored linear and left alone.
inline constexpr GLenum SRGB8_ALPHA8 = 0x8C43;
// Float formats keep values outside 0 to 1, which the normalized formats clamp.
inline constexpr GLenum R16F = 0x822D;
inline constexpr GLenum R32F = 0x822E;
inline constexpr GLenum RG16F = 0x822F;
inline constexpr GLenum RG32F = 0x8230;
inline constexpr GLenum RGBA16F = 0x881A;
inline constexpr GLenum RGBA32F = 0x8814;
inline constexpr GLenum R32UI = 0x8236;
inline constexpr GLenum R32I = 0x8235;
// Client layout for stencil values alone, as when ReadPixels fetches them.
inline constexpr GLenum STENCIL_INDEX = 0x1901;
// Buffer argument of ClearBufferiv and ClearBufferuiv. The index beside it counts draw buffers: 1
// means the second entry given to DrawBuffers, not an attachment name.
inline constexpr GLenum COLOR = 0x1800;
// When enabled, the largest index of the type in use restarts a strip: 0xFFFF for 16-bit indexes
// and 0xFFFFFFFF for 32-bit ones.
inline constexpr GLenum PRIMITIVE_RESTART_FIXED_INDEX = 0x8D69;
// Has to be enabled before the masks from SampleMaski count. Mask word 0 covers samples 0 to 31.
inline constexpr GLenum SAMPLE_MASK = 0x8E51;
// Signed normalized storage covers -1 to 1: 127 reads as 1.0, and both -127 and -128 read as -1.0.
inline constexpr GLenum R8_SNORM = 0x8F94;
inline constexpr GLenum RG8_SNORM = 0x8F95;
inline constexpr GLenum RGBA8_SNORM = 0x8F97;
// Like R8 with finer steps: 65535 reads as 1.0.
inline constexpr GLenum R16 = 0x822A;
inline constexpr GLenum RG16 = 0x822C;
inline constexpr GLenum RGBA16 = 0x805B;
inline constexpr GLenum R16_SNORM = 0x8F98;
inline constexpr GLenum RG16_SNORM = 0x8F99;
inline constexpr GLenum RGBA16_SNORM = 0x8F9B;
// Integer formats are read through integer samplers and cannot be filtered, so LINEAR makes such a
// texture incomplete.
inline constexpr GLenum R8UI = 0x8232;
inline constexpr GLenum R8I = 0x8231;
inline constexpr GLenum R16UI = 0x8234;
inline constexpr GLenum R16I = 0x8233;
inline constexpr GLenum RG8UI = 0x8238;
inline constexpr GLenum RG8I = 0x8237;
inline constexpr GLenum RG16UI = 0x823A;
inline constexpr GLenum RG16I = 0x8239;
inline constexpr GLenum RG32UI = 0x823C;
inline constexpr GLenum RG32I = 0x823B;
inline constexpr GLenum RGBA8UI = 0x8D7C;
inline constexpr GLenum RGBA8I = 0x8D8E;
inline constexpr GLenum RGBA16UI = 0x8D76;
inline constexpr GLenum RGBA16I = 0x8D88;
inline constexpr GLenum RGBA32UI = 0x8D70;
inline constexpr GLenum RGBA32I = 0x8D82;
// Ten bits per colour and two for alpha, so alpha has four levels: 0, 1/3, 2/3 and 1.
inline constexpr GLenum RGB10_A2 = 0x8059;
inline constexpr GLenum RGB10_A2UI = 0x906F;
// Three small floats in 32 bits, with no sign and no alpha; negative colours become 0.
inline constexpr GLenum R11F_G11F_B10F = 0x8C3A;
// Three 9-bit fractions share one 5-bit exponent, so a bright channel costs the darker ones
// precision.
inline constexpr GLenum RGB9_E5 = 0x8C3D;
// REV puts the first component in the lowest bits: with RGBA, red is bits 0 to 9 and alpha is bits
// 30 and 31.
inline constexpr GLenum UNSIGNED_INT_2_10_10_10_REV = 0x8368;
inline constexpr GLenum UNSIGNED_INT_10F_11F_11F_REV = 0x8C3B;
inline constexpr GLenum UNSIGNED_INT_5_9_9_9_REV = 0x8C3E;
// Depth formats. BlitFramebuffer needs matching depth formats on both sides when it copies depth.
inline constexpr GLenum DEPTH_COMPONENT16 = 0x81A5;
inline constexpr GLenum DEPTH_COMPONENT24 = 0x81A6;
inline constexpr GLenum DEPTH_COMPONENT32F = 0x8CAC;
// Holds depth and stencil together, so one image can serve DEPTH_STENCIL_ATTACHMENT.
inline constexpr GLenum DEPTH24_STENCIL8 = 0x88F0;
inline constexpr GLenum DEPTH32F_STENCIL8 = 0x8CAD;
inline constexpr GLenum ARRAY_BUFFER = 0x8892;
// This binding is stored in the bound vertex array, so binding an index buffer changes that vertex
// array.
inline constexpr GLenum ELEMENT_ARRAY_BUFFER = 0x8893;
// Bound to numbered slots with BindBufferBase or BindBufferRange. Those calls also replace the
// plain binding of the target.
inline constexpr GLenum UNIFORM_BUFFER = 0x8A11;
inline constexpr GLenum SHADER_STORAGE_BUFFER = 0x90D2;
// Serves CopyBufferSubData and leaves the vertex, index and uniform bindings as they are.
inline constexpr GLenum COPY_READ_BUFFER = 0x8F36;
inline constexpr GLenum COPY_WRITE_BUFFER = 0x8F37;
// While a buffer is bound here, the pointer given to ReadPixels is a byte offset into it; bind 0
// to read into client memory again.
inline constexpr GLenum PIXEL_PACK_BUFFER = 0x88EB;
// The upload counterpart: pointers given to TexImage2D and TexSubImage2D become offsets into the
// bound buffer.
inline constexpr GLenum PIXEL_UNPACK_BUFFER = 0x88EC;
// DispatchComputeIndirect reads three 32-bit group counts from this buffer, at a byte offset that
// has to be a multiple of 4.
inline constexpr GLenum DISPATCH_INDIRECT_BUFFER = 0x90EE;
// Usage hints for BufferData. They guide where the driver places the data and forbid no operation.
inline constexpr GLenum STREAM_DRAW = 0x88E0;
inline constexpr GLenum STATIC_DRAW = 0x88E4;
inline constexpr GLenum DYNAMIC_DRAW = 0x88E8;
inline constexpr GLenum DYNAMIC_READ = 0x88E9;
inline constexpr GLenum DYNAMIC_COPY = 0x88EA;
// Access modes for MapBuffer and BindImageTexture. MapBufferRange takes the MAP_ bits instead.
inline constexpr GLenum READ_ONLY = 0x88B8;
inline constexpr GLenum WRITE_ONLY = 0x88B9;
inline constexpr GLenum READ_WRITE = 0x88BA;
inline constexpr GLbitfield MAP_READ_BIT = 0x0001;
inline constexpr GLbitfield MAP_WRITE_BIT = 0x0002;
// Lets a buffer stay mapped while the GPU uses it. The bit has to be given to BufferStorage and to
// MapBufferRange: a coherent write mapping is 0x02 | 0x40 | 0x80 = 0xC2.
inline constexpr GLbitfield MAP_PERSISTENT_BIT = 0x0040;
inline constexpr GLbitfield MAP_COHERENT_BIT = 0x0080;
// Without it, BufferSubData is refused on a buffer made by BufferStorage.
inline constexpr GLbitfield DYNAMIC_STORAGE_BIT = 0x0100;
// Binds for drawing and reading at once; the two targets below split them, as a blit between
// framebuffers needs.
inline constexpr GLenum FRAMEBUFFER = 0x8D40;
inline constexpr GLenum READ_FRAMEBUFFER = 0x8CA8;
inline constexpr GLenum DRAW_FRAMEBUFFER = 0x8CA9;
inline constexpr GLenum RENDERBUFFER = 0x8D41;
// Add the index for further colour attachments: the third is 0x8CE0 + 2 = 0x8CE2.
inline constexpr GLenum COLOR_ATTACHMENT0 = 0x8CE0;
inline constexpr GLenum DEPTH_ATTACHMENT = 0x8D00;
inline constexpr GLenum STENCIL_ATTACHMENT = 0x8D20;
inline constexpr GLenum DEPTH_STENCIL_ATTACHMENT = 0x821A;
// The one result of CheckFramebufferStatus that allows drawing. A missing entry point gives 0,
// which does not equal it.
inline constexpr GLenum FRAMEBUFFER_COMPLETE = 0x8CD5;
inline constexpr GLenum VERTEX_SHADER = 0x8B31;
inline constexpr GLenum FRAGMENT_SHADER = 0x8B30;
inline constexpr GLenum COMPUTE_SHADER = 0x91B9;
// Read by GetShaderiv after CompileShader; LINK_STATUS is read by GetProgramiv after LinkProgram.
// Zero means failure.
inline constexpr GLenum COMPILE_STATUS = 0x8B81;
inline constexpr GLenum LINK_STATUS = 0x8B82;
inline constexpr GLenum INFO_LOG_LENGTH = 0x8B84;
// Row starts are rounded up to this many bytes, initially 4: an R8 image 3 texels wide is read
// with a 4-byte row step unless it is set to 1.
inline constexpr GLenum UNPACK_ALIGNMENT = 0x0CF5;
inline constexpr GLenum PACK_ALIGNMENT = 0x0D05;
// Counted in pixels, not bytes, and 0 means the width of the transfer. The setting persists, so
// restore it after a partial upload.
inline constexpr GLenum UNPACK_ROW_LENGTH = 0x0CF2;
inline constexpr GLenum PACK_ROW_LENGTH = 0x0D02;
inline constexpr GLenum UNPACK_IMAGE_HEIGHT = 0x806E;
// The MAX_ names are limits of the current context, read by GetIntegerv.
inline constexpr GLenum MAX_TEXTURE_SIZE = 0x0D33;
inline constexpr GLenum MAX_COMBINED_TEXTURE_IMAGE_UNITS = 0x8B4D;
inline constexpr GLenum MAX_UNIFORM_BUFFER_BINDINGS = 0x8A2F;
inline constexpr GLenum MAX_SAMPLES = 0x8D57;
// The condition FenceSync takes, together with flags of 0.
inline constexpr GLenum SYNC_GPU_COMMANDS_COMPLETE = 0x9117;
// Makes ClientWaitSync submit pending commands first. Otherwise the fence itself may still be
// unsent and the wait just times out.
inline constexpr GLbitfield SYNC_FLUSH_COMMANDS_BIT = 0x00000001;
// ALREADY_SIGNALED and CONDITION_SATISFIED both mean that the fence has passed; test for both.
inline constexpr GLenum ALREADY_SIGNALED = 0x911A;
inline constexpr GLenum TIMEOUT_EXPIRED = 0x911B;
inline constexpr GLenum CONDITION_SATISFIED = 0x911C;
inline constexpr GLenum WAIT_FAILED = 0x911D;
inline constexpr GLbitfield ALL_BARRIER_BITS = 0xFFFFFFFF;
// Origin and depth range for ClipControl. LOWER_LEFT with NEGATIVE_ONE_TO_ONE is the state a
// context starts in.
inline constexpr GLenum LOWER_LEFT = 0x8CA1;
inline constexpr GLenum UPPER_LEFT = 0x8CA2;
inline constexpr GLenum NEGATIVE_ONE_TO_ONE = 0x935E;
inline constexpr GLenum ZERO_TO_ONE = 0x935F;
inline constexpr GLenum NONE = 0;
// Joins the last vertex back to the first, so four vertices give four segments.
inline constexpr GLenum LINE_LOOP = 0x0002;
// Faces follow in the order +X, -X, +Y, -Y, +Z, -Z; adding 5 gives -Z, 0x851A.
inline constexpr GLenum TEXTURE_CUBE_MAP_POSITIVE_X = 0x8515;
inline constexpr GLenum TEXTURE_CUBE_MAP_SEAMLESS = 0x884F;
// Makes flat-shaded values come from a primitive's first vertex; OpenGL starts with the last.
inline constexpr GLenum FIRST_VERTEX_CONVENTION = 0x8E4D;
inline constexpr GLenum MAX_TEXTURE_IMAGE_UNITS = 0x8872;
inline constexpr GLenum MAX_DRAW_BUFFERS = 0x8824;
// May be 0 even where compute shaders have storage blocks, so query it before using one in a
// vertex shader.
inline constexpr GLenum MAX_VERTEX_SHADER_STORAGE_BLOCKS = 0x90D6;
inline constexpr GLenum MAX_FRAGMENT_SHADER_STORAGE_BLOCKS = 0x90DA;
inline constexpr GLenum MAX_COMPUTE_SHADER_STORAGE_BLOCKS = 0x90DB;
// Offsets given to BindBufferRange have to be multiples of this limit: with 256, data after byte
// 300 starts at 512.
inline constexpr GLenum UNIFORM_BUFFER_OFFSET_ALIGNMENT = 0x8A34;
inline constexpr GLenum SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT = 0x90DF;
inline constexpr GLenum TEXTURE_MAX_ANISOTROPY = 0x84FE;
inline constexpr GLenum DEPTH_COMPONENT32 = 0x81A7;
// Queries the draw framebuffer; the read binding has its own name.
inline constexpr GLenum FRAMEBUFFER_BINDING = 0x8CA6;
// Barrier bits name how the data is used after the shader's writes, not how it was written.
// Combine them with | in MemoryBarrier.
inline constexpr GLbitfield SHADER_STORAGE_BARRIER_BIT = 0x00002000;
inline constexpr GLbitfield BUFFER_UPDATE_BARRIER_BIT = 0x00000200;
// For data that shaders wrote and a pixel transfer through a pack or unpack buffer uses next.
inline constexpr GLbitfield PIXEL_BUFFER_BARRIER_BIT = 0x00000080;
// For sampling a texture after image writes; TEXTURE_UPDATE_BARRIER_BIT covers later uploads and
// readbacks of it.
inline constexpr GLbitfield TEXTURE_FETCH_BARRIER_BIT = 0x00000008;
inline constexpr GLbitfield TEXTURE_UPDATE_BARRIER_BIT = 0x00000100;

}  // namespace strova::hal::gles::gl
