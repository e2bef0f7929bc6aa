# Offscreen OpenGL frames on llvmpipe through strova's OpenGL backend beside the same
# frames as plain GL calls on the same context.
add_executable(gles_frame_bench ${CMAKE_CURRENT_SOURCE_DIR}/gles_frame_bench.cpp)
target_link_libraries(gles_frame_bench PRIVATE strova "$<LINK_LIBRARY:WHOLE_ARCHIVE,strova_hal_gles>"
                                               benchmark::benchmark)
