# Frame time of the WebGPU interface on Vulkan (lavapipe) beside the same frames written
# directly against Vulkan with the backend's declarations.
add_executable(vulkan_frame_bench ${CMAKE_CURRENT_SOURCE_DIR}/vulkan_frame_bench.cpp)
target_link_libraries(vulkan_frame_bench PRIVATE strova $<LINK_LIBRARY:WHOLE_ARCHIVE,strova_hal_vulkan> qelm
                      benchmark::benchmark)
