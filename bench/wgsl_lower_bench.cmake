# WGSL parsing and lowering of generated inputs of growing size.
add_executable(wgsl_lower_bench ${CMAKE_CURRENT_SOURCE_DIR}/wgsl_lower_bench.cpp)
target_link_libraries(wgsl_lower_bench PRIVATE qelm_wgsl fmt::fmt benchmark::benchmark)
