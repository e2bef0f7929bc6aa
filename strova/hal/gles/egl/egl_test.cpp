// EGL on Mesa's llvmpipe: surfaceless, on a private X server, and on a headless compositor.
#include "strova/hal/gles/egl/egl.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "base/testing/driver_leaks.h"
#include "base/testing/process.h"
#include "base/testing/weston.h"
#include "base/testing/xvfb.h"
#include "strova/hal/gles/gl/gl.h"

// What Mesa's software driver still holds after eglTerminate is the driver's own.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by its C name, so the signature and the extern "C" linkage
  // have to stay as they are.
  return base::testing::kDriverLeakSuppressions;
}

namespace strova::hal::gles::egl {
namespace {

// Initialised before main runs, so the driver is pinned before a test can load EGL. Nothing reads
// the value.
[[maybe_unused]] const bool driverPinned = base::testing::PinMesaSoftwareDriver();

using base::testing::ScopedEnv;

TEST(EGLAttributes, ConfigAndContextLists) {
  struct Case {
    bool gles;
    int64_t major;
    EGLInt renderable;
  } cases[] = {{false, 3, OpenGLBit}, {false, 1, OpenGLBit}, {true, 1, OpenGLESBit}, {true, 2, OpenGLES2Bit},
               {true, 3, OpenGLES3Bit}};
  for (const auto& c : cases) {
    ContextConfig cfg;
    cfg.GLES = c.gles;
    cfg.GLVersionMajor = c.major;
    // Seventeen entries are eight name and value pairs plus the terminator, and index 3 is the
    // value of the second pair. A reordered list fails here.
    auto a = ConfigAttributes(cfg);
    ASSERT_EQ(a.size(), 17u);
    EXPECT_EQ(a[3], c.renderable);
  }
  // Read in pairs: major 3, minor 3, profile mask core, then the terminator.
  EXPECT_EQ(ContextAttributes(DefaultContextConfig()), (std::vector<EGLInt>{0x3098, 3, 0x30FB, 3, 0x30FD, 1, 0x3038}));
  ContextConfig debug;
  debug.CoreProfile = false;
  debug.Debug = true;
  // Without the core profile the mask pair goes, and debug adds a flags pair, so the list is again
  // seven entries long.
  EXPECT_EQ(ContextAttributes(debug), (std::vector<EGLInt>{0x3098, 3, 0x30FB, 3, 0x30FC, 1, 0x3038}));
  EXPECT_EQ(ToString(static_cast<WindowKind>(7)), "Unknown");
  std::string unterminated(5000, 'x');
  EXPECT_EQ(ReadCString(unterminated.c_str()), "");  // no terminator in the first 4096 bytes
  EXPECT_EQ(ReadCString(nullptr), "");
}

// Makes a context, checks it is llvmpipe at OpenGL 3.3 core or newer, clears the pbuffer
// and reads it back.
void CheckContext(WindowKind want) {
  // A failed ASSERT returns from this helper alone; the calling test carries on after it.
  ASSERT_TRUE(Init().has_value());
  EXPECT_EQ(DetectWindowKind(), want);
  auto ctx = NewContext(DefaultContextConfig());
  if (!ctx) BASE_SKIP_OR_FAIL("no EGL context: " + ctx.error().Message());
  EXPECT_EQ((*ctx)->Kind(), want);
  ASSERT_TRUE((*ctx)->MakeCurrent().has_value());
  gl::Context table;
  // The table is loaded after MakeCurrent, because the pointers are meant for the current context.
  ASSERT_TRUE(table.Load(GetGLProcAddress).has_value());
  EXPECT_NE(table.GetString(gl::RENDERER).find("llvmpipe"), std::string::npos) << table.GetString(gl::RENDERER);
  gl::GLint major = 0, minor = 0;
  table.GetIntegerv(gl::MAJOR_VERSION, &major);
  table.GetIntegerv(gl::MINOR_VERSION, &minor);
  // Version 3.3 becomes 33 and 4.5 becomes 45, so one comparison covers both numbers.
  EXPECT_GE(major * 10 + minor, 33);
  table.ClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  table.Clear(gl::COLOR_BUFFER_BIT);
  uint8_t px[4] = {};
  table.ReadPixels(0, 0, 1, 1, gl::RGBA, gl::UNSIGNED_BYTE, px);
  EXPECT_EQ(table.GetError(), gl::NO_ERROR);
  // The clear colour scaled to bytes: 0.2 * 255 = 51, 0.4 * 255 = 102, 0.6 * 255 = 153. The
  // tolerance of 1 allows for rounding.
  EXPECT_NEAR(px[0], 51, 1);
  EXPECT_NEAR(px[1], 102, 1);
  EXPECT_NEAR(px[2], 153, 1);
  (*ctx)->Destroy();
  // Destroy zeroes the display handle, and the second call checks that repeating it does no harm.
  EXPECT_EQ((*ctx)->Display(), 0u);
  (*ctx)->Destroy();
}

TEST(EGLContext, Surfaceless) {
  ScopedEnv x("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
  CheckContext(WindowKind::WindowKindSurfaceless);
}

// A caller's native display is only taken for a window platform.
TEST(EGLContext, NativeDisplayNeedsAWindowPlatform) {
  ASSERT_TRUE(Init().has_value());
  auto ctx = NewContextOn(DefaultContextConfig(), WindowKind::WindowKindSurfaceless, 0);
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().Message(), "failed to get EGL display: no native display on the Surfaceless platform");
}

// Contexts on one display are independent: destroying one leaves the other working.
TEST(EGLContext, DestroyingOneContextLeavesTheOthers) {
  ScopedEnv x("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
  ASSERT_TRUE(Init().has_value());
  auto a = NewContext(DefaultContextConfig());
  if (!a) BASE_SKIP_OR_FAIL("no EGL context: " + a.error().Message());
  auto b = NewContext(DefaultContextConfig());
  ASSERT_TRUE(b.has_value());
  // Both contexts share one display handle, so ending the display along with the first would break
  // the second.
  ASSERT_EQ((*a)->Display(), (*b)->Display());
  ASSERT_TRUE((*b)->MakeCurrent().has_value());
  (*a)->Destroy();
  EXPECT_EQ(GetCurrentContext(), (*b)->Handle());  // another context's destruction keeps it current
  gl::Context table;
  ASSERT_TRUE(table.Load(GetGLProcAddress).has_value());
  table.ClearColor(1, 0, 0, 1);
  table.Clear(gl::COLOR_BUFFER_BIT);
  uint8_t px[4] = {};
  table.ReadPixels(0, 0, 1, 1, gl::RGBA, gl::UNSIGNED_BYTE, px);
  EXPECT_EQ(table.GetError(), gl::NO_ERROR);
  EXPECT_EQ(px[0], 255);
  (*b)->Destroy();
}

// Counts this process's open sockets through Linux procfs, where a socket's link reads "socket:"
// and an inode number. The directory handle opened here is no socket and does not disturb the
// count.
int OpenSocketCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char target[256] = {};
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminator, so its length is used. It fails for "." and "..", which are
    // then skipped.
    ssize_t len = ::readlink(p.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// The X connection behind an X11 EGL display is closed once the context is destroyed.
TEST(EGLContext, X11ClosesItsConnection) {
  auto x = base::testing::Xvfb::Start();
  if (!x) BASE_SKIP_OR_FAIL(x.error().Message());
  ScopedEnv d("DISPLAY", (*x)->Display().c_str()), a("XAUTHORITY", (*x)->Authority().c_str());
  ScopedEnv w("WAYLAND_DISPLAY", nullptr);
  ASSERT_TRUE(Init().has_value());
  // Taken after the server start and Init, so sockets those leave open appear in both counts.
  int before = OpenSocketCount();
  CheckContext(WindowKind::WindowKindX11);
  EXPECT_EQ(OpenSocketCount(), before);
}

TEST(EGLContext, WaylandWinsWhenACompositorAnswers) {
  auto session = base::testing::WestonSession::Start();
  if (!session) BASE_SKIP_OR_FAIL(session.error().Message());
  ASSERT_TRUE(Init().has_value());
  // Detection alone is tested; no context is made on the compositor.
  EXPECT_EQ(DetectWindowKind(), WindowKind::WindowKindWayland);
}

}  // namespace
}  // namespace strova::hal::gles::egl
