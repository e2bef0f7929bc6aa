# Recording cost of the public WebGPU interface on the fake HAL backend in no-op mode.
# No peer exists for this layer.
add_executable(strova_encode_bench ${CMAKE_CURRENT_SOURCE_DIR}/strova_encode_bench.cpp)
target_link_libraries(strova_encode_bench PRIVATE strova strova_hal_testing benchmark::benchmark)
