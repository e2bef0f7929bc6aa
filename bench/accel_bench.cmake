# Frames through the drawing context with the GPU accelerator (offscreen and surface mode,
# on Vulkan), with the software renderer and with Cairo; links the accelerator package
# whole-archive so its start-up registers the accelerator.
add_executable(accel_bench ${CMAKE_CURRENT_SOURCE_DIR}/accel_bench.cpp)
target_link_libraries(accel_bench PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kiv_gpu>"
                      "$<LINK_LIBRARY:WHOLE_ARCHIVE,strova_hal_vulkan>" kiv kiv_text
                      PkgConfig::CAIRO benchmark::benchmark)
