/*
 * Fills a context's table of function pointers and wraps the OpenGL calls that deal in strings,
 * logs and lists of names. One macro list drives both the count and the loading, so the two stay
 * in step with the fields. Load has to run first; until then the pointers are null and the
 * wrappers give empty or zero results. Text is copied out of driver memory into strings the caller
 * owns.
 */
#include "strova/hal/gles/gl/gl.h"

#include <algorithm>
#include <cstring>

namespace strova::hal::gles::gl {
namespace {

std::string ReadCString(const unsigned char* s) {
  if (s == nullptr) return "";
  const char* c = reinterpret_cast<const char*>(s);
  size_t n = strnlen(c, 4096);
  return n == 4096 ? "" : std::string(c, n);
}

}  // namespace

size_t Context::EntryPointCount() {
#define STROVA_GL_COUNT(op, fn, R, params) +1
  return 0 STROVA_GL_FUNCS(STROVA_GL_COUNT);
#undef STROVA_GL_COUNT
}

base::Status Context::Load(const ProcAddressFunc& getProcAddr) {
// The #fn turns the function's name into the text that is looked up, for example "glClear".
#define STROVA_GL_LOAD(op, fn, R, params) fn = reinterpret_cast<R(*) params>(getProcAddr(#fn));
  STROVA_GL_FUNCS(STROVA_GL_LOAD)
#undef STROVA_GL_LOAD
  return {};
}

std::string Context::GetString(GLenum name) const { return ReadCString(rawGetString(name)); }

std::string Context::GetStringi(GLenum name, GLuint index) const { return ReadCString(rawGetStringi(name, index)); }

bool Context::HasExtension(std::string_view name) const {
  if (glGetStringi != nullptr) {
    GLint count = 0;
    GetIntegerv(NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
      if (GetStringi(EXTENSIONS, static_cast<GLuint>(i)) == name) return true;
    }
    // A positive count settles the answer; a count of zero falls through to the single string.
    if (count > 0) return false;
  }
  const std::string list = GetString(EXTENSIONS);
  for (std::string_view rest = list; !rest.empty();) {
    // At the last word find gives npos, which min cuts to the remaining length.
    const size_t end = std::min(rest.find(' '), rest.size());
    if (rest.substr(0, end) == name) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

void Context::ShaderSource(GLuint shader, std::string_view source) const {
  std::string copy(source);  // the terminator only ends the copy; the length is explicit
  const GLchar* strings[1] = {copy.c_str()};
  GLint lengths[1] = {static_cast<GLint>(source.size())};
  rawShaderSource(shader, 1, strings, lengths);
}

std::string Context::GetShaderInfoLog(GLuint shader) const {
  GLint length = 0;
  GetShaderiv(shader, INFO_LOG_LENGTH, &length);
  if (length <= 0) return "";
  // The reported length includes the terminator, which the later resize to the written count
  // drops.
  std::string buf(static_cast<size_t>(length), '\0');
  GLsizei written = 0;
  rawGetShaderInfoLog(shader, length, &written, buf.data());
  buf.resize(static_cast<size_t>(std::clamp<GLsizei>(written, 0, length)));
  return buf;
}

std::string Context::GetProgramInfoLog(GLuint program) const {
  GLint length = 0;
  GetProgramiv(program, INFO_LOG_LENGTH, &length);
  if (length <= 0) return "";
  std::string buf(static_cast<size_t>(length), '\0');
  GLsizei written = 0;
  rawGetProgramInfoLog(program, length, &written, buf.data());
  buf.resize(static_cast<size_t>(std::clamp<GLsizei>(written, 0, length)));
  return buf;
}

GLuint Context::gen(void (*fn)(GLsizei, GLuint*), GLsizei n) {
  GLuint name = 0;
  // One name at a time is supported: another n makes no call and gives 0.
  if (fn != nullptr && n == 1) fn(1, &name);
  return name;
}

void Context::del(void (*fn)(GLsizei, const GLuint*), const std::vector<GLuint>& names) {
  if (fn != nullptr && !names.empty()) fn(static_cast<GLsizei>(names.size()), names.data());
}

}  // namespace strova::hal::gles::gl
