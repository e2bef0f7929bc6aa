# WGSL to SPIR-V through qelm beside glslang compiling qelm's GLSL of the same entry
# point. glslang is a benchmark peer only, linked here from Debian's glslang-dev.
find_package(glslang CONFIG QUIET)
if(glslang_FOUND)
  add_executable(shader_compile_bench ${CMAKE_CURRENT_SOURCE_DIR}/shader_compile_bench.cpp)
  target_link_libraries(shader_compile_bench PRIVATE qelm qelm_glsl glslang::glslang glslang::SPIRV
                                                     glslang::glslang-default-resource-limits benchmark::benchmark)
  target_compile_definitions(shader_compile_bench PRIVATE
    QELM_SHADER_CORPUS="${CMAKE_SOURCE_DIR}/qelm/testdata/shaders")
else()
  message(STATUS "glslang not found: shader_compile_bench is not built")
endif()
