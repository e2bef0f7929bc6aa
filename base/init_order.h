// The one table of start-up order. Packages that must set something up before main
// declare a namespace-scope registrar with
//
//   __attribute__((init_priority(base::init_order::kKivLogger))) static Registrar r;
//
// Lower numbers run first. GCC reserves priorities up to 100.
#pragma once

namespace base::init_order {

// Text: the global outline cache, then the font-parser registry with its built-in
// parser, then the global subpixel cache.
inline constexpr int kTextOutlineCache = 1000;
inline constexpr int kTextParserRegistry = 1001;
inline constexpr int kTextSubpixelCache = 1002;

// HAL backends register themselves, in this order.
inline constexpr int kHalBackendGLES = 1100;
inline constexpr int kHalBackendSoftware = 1101;
inline constexpr int kHalBackendVulkan = 1102;

// The 2D library installs its silent logger.
inline constexpr int kKivLogger = 1200;

// The GPU accelerator package registers its accelerator and adaptive coverage filler.
inline constexpr int kGpuAccelerator = 1300;

// The window platform and the X11 client install their silent loggers.
inline constexpr int kPlatformLogger = 1400;
inline constexpr int kX11Logger = 1401;

// Last, the framework's logger reads its environment setting and installs itself.
inline constexpr int kFrameworkLogger = 1500;

}  // namespace base::init_order
