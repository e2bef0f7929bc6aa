# Chart scenes beside Cairo, from one source built twice: chart_bench links the GPU
# accelerator package as applications do (no device is lent, so it draws on the CPU) and
# runs chart_bench_alone, which links the 2D library alone, to show what linking costs.
add_executable(chart_bench_alone ${CMAKE_CURRENT_SOURCE_DIR}/chart_bench.cpp)
target_link_libraries(chart_bench_alone PRIVATE kiv kiv_text PkgConfig::CAIRO PkgConfig::FREETYPE
                                                benchmark::benchmark)
add_executable(chart_bench ${CMAKE_CURRENT_SOURCE_DIR}/chart_bench.cpp)
target_compile_definitions(chart_bench PRIVATE CHART_BENCH_LINKED)
target_link_libraries(chart_bench PRIVATE kiv_gpu kiv kiv_text PkgConfig::CAIRO PkgConfig::FREETYPE
                                          benchmark::benchmark)
add_dependencies(chart_bench chart_bench_alone)
