# The coverage fillers against the analytic filler and Cairo; links the GPU accelerator
# package whole-archive so its start-up registers the adaptive filler.
add_executable(filler_bench ${CMAKE_CURRENT_SOURCE_DIR}/filler_bench.cpp)
target_link_libraries(filler_bench PRIVATE kiv_gpu kiv
                      PkgConfig::CAIRO benchmark::benchmark)
