# Frames through the drawing context with the GPU accelerator (offscreen and surface mode,
# on Vulkan and on headless OpenGL), with the software renderer and with Cairo; links the
# accelerator package and both backends whole-archive so their start-up registers them.
add_executable(accel_bench ${CMAKE_CURRENT_SOURCE_DIR}/accel_bench.cpp)
target_link_libraries(accel_bench PRIVATE kiv_gpu
                      "$<LINK_LIBRARY:WHOLE_ARCHIVE,strova_hal_vulkan,strova_hal_gles>" kiv kiv_text
                      PkgConfig::CAIRO benchmark::benchmark)
