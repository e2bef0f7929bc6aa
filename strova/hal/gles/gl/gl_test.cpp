/*
 * Checks the entry-point table gl::Context without a driver, by loading it through lookup
 * callbacks. One test answers null for each name asked; the other hands out plain functions from a
 * map and null for the rest. Those functions return fixed results or leave what they were passed
 * in file-level variables, which the test reads after the call.
 */
#include "strova/hal/gles/gl/gl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace strova::hal::gles::gl {
namespace {

std::string long_string;
int log_calls = 0;
// The pointer leads into long_string, so it holds only until that string is next changed.
const unsigned char* FakeGetString(GLenum name) {
  if (name == VENDOR) return nullptr;
  return reinterpret_cast<const unsigned char*>(long_string.c_str());
}
// Echoes the shader's name as the queried value, so a test picks the log length by its choice of
// shader: 64 gives 64.
void FakeGetShaderiv(GLuint shader, GLenum, GLint* out) { *out = static_cast<GLint>(shader); }
void FakeShaderLog(GLuint, GLsizei size, GLsizei* written, GLchar* buf) {
  ++log_calls;
  std::string text = "error: x";
  // One byte of size is kept for the terminator: with size 64, n = min(8, 63) = 8.
  auto n = std::min<size_t>(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  *written = static_cast<GLsizei>(n);
}
void FakeGenBuffers(GLsizei, GLuint* out) { *out = 42; }
std::vector<GLuint> deleted;
void FakeDeleteBuffers(GLsizei n, const GLuint* names) { deleted.assign(names, names + n); }
GLintptr seen_offset = 0;
void FakeBindBufferRange(GLenum, GLuint, GLuint, GLintptr offset, GLsizeiptr) { seen_offset = offset; }

TEST(GLTable, MissingEntryPointsGiveZeroResults) {
  Context c;
  std::vector<std::string> asked;
  ASSERT_TRUE(c.Load([&](std::string_view name) -> void* {
                 asked.emplace_back(name);
                 return nullptr;
               }).has_value());
  EXPECT_EQ(asked.size(), Context::EntryPointCount());
  EXPECT_EQ(asked.front(), "glGetError");
  EXPECT_EQ(c.GetError(), 0u);
  EXPECT_EQ(c.GetString(RENDERER), "");
  EXPECT_EQ(c.GenBuffers(1), 0u);
  EXPECT_FALSE(c.UnmapBuffer(ARRAY_BUFFER));
  EXPECT_FALSE(c.SupportsSamplerObjects());
  EXPECT_EQ(c.MapBuffer(ARRAY_BUFFER, READ_ONLY), nullptr);
  c.Clear(COLOR_BUFFER_BIT);  // no call, no crash
}

TEST(GLTable, OperationsPassArgumentsThrough) {
  std::map<std::string, void*> fakes = {
      {"glGetString", reinterpret_cast<void*>(&FakeGetString)},
      {"glGetShaderiv", reinterpret_cast<void*>(&FakeGetShaderiv)},
      {"glGetShaderInfoLog", reinterpret_cast<void*>(&FakeShaderLog)},
      {"glGenBuffers", reinterpret_cast<void*>(&FakeGenBuffers)},
      {"glDeleteBuffers", reinterpret_cast<void*>(&FakeDeleteBuffers)},
      {"glBindBufferRange", reinterpret_cast<void*>(&FakeBindBufferRange)},
  };
  Context c;
  ASSERT_TRUE(c.Load([&](std::string_view name) -> void* {
                 // The map's default ordering takes only std::string keys, hence the copy of the
                 // view.
                 auto it = fakes.find(std::string(name));
                 return it == fakes.end() ? nullptr : it->second;
               }).has_value());
  long_string = std::string(4095, 'v');
  EXPECT_EQ(c.GetString(RENDERER).size(), 4095u);
  EXPECT_EQ(c.GetString(VENDOR), "");
  // Shader 0 reports a log length of 0: the log is not asked for.
  log_calls = 0;
  EXPECT_EQ(c.GetShaderInfoLog(0), "");
  EXPECT_EQ(log_calls, 0);
  EXPECT_EQ(c.GetShaderInfoLog(64), "error: x");
  EXPECT_EQ(c.GenBuffers(1), 42u);
  c.DeleteBuffers({7});
  EXPECT_EQ(deleted, std::vector<GLuint>{7});
  // 1 << 33 needs more than 32 bits: an offset narrowed on the way would arrive as 0.
  c.BindBufferRange(UNIFORM_BUFFER, 0, 1, GLintptr{1} << 33, 16);
  EXPECT_EQ(seen_offset, GLintptr{1} << 33);
}

}  // namespace
}  // namespace strova::hal::gles::gl
