# The demonstration's scene drawn continuously through the framework on each backend.
add_executable(demo_frames_bench demo_frames_bench.cpp)
target_link_libraries(demo_frames_bench PRIVATE kiv_examples_orvane_integration orvane
                      kiv_integration_kivcanvas kiv_gpu
                      benchmark::benchmark)
