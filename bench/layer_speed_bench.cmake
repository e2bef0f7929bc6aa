# The WebGPU layer's cases beside the same work written straight against OpenGL and Vulkan.
add_executable(layer_speed_bench ${CMAKE_CURRENT_SOURCE_DIR}/layer_speed_bench.cpp)
target_link_libraries(layer_speed_bench PRIVATE strova "$<LINK_LIBRARY:WHOLE_ARCHIVE,strova_hal_gles>"
                                                "$<LINK_LIBRARY:WHOLE_ARCHIVE,strova_hal_vulkan>" benchmark::benchmark)
