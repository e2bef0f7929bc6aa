# The software backend's blit and triangle draws beside Cairo.
add_executable(software_blit_bench software_blit_bench.cpp)
target_link_libraries(software_blit_bench PRIVATE strova_hal_software PkgConfig::CAIRO benchmark::benchmark)
