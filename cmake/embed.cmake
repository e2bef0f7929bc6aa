# embed_text_files(): turns text files (shader sources) into a generated header of
# std::string_view constants, so a library carries them without reading files at run time.
#
#   embed_text_files(kiv_internal_gpu
#     HEADER kiv/internal/gpu/shaders.h   # included as "kiv/internal/gpu/shaders.h"
#     NAMESPACE kiv::internal::gpu::shaders
#     FILES shaders/sdf_render.wgsl shaders/convex.wgsl)
#
# Each file becomes `inline constexpr std::string_view k<CamelCaseStem>` (sdf_render.wgsl ->
# kSdfRender). The header is regenerated when a file changes.
function(embed_text_files target)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE" "FILES" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/generated/${E_HEADER}")
  set(body "// Generated from the embedded text files; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ${E_NAMESPACE} {\n")
  foreach(f ${E_FILES})
    get_filename_component(abs "${f}" ABSOLUTE)
    get_filename_component(stem "${f}" NAME_WE)
    string(REPLACE "_" ";" words "${stem}")
    set(name "k")
    foreach(w ${words})
      string(SUBSTRING "${w}" 0 1 first)
      string(SUBSTRING "${w}" 1 -1 rest)
      string(TOUPPER "${first}" first)
      string(APPEND name "${first}${rest}")
    endforeach()
    file(READ "${abs}" text)
    string(FIND "${text}" ")embed\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${f} contains the raw-string delimiter )embed\"")
    endif()
    string(APPEND body "\ninline constexpr std::string_view ${name} = R\"embed(${text})embed\";\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs}")
  endforeach()
  string(APPEND body "\n}  // namespace ${E_NAMESPACE}\n")
  # Rewritten only when it changes, so unchanged shaders rebuild nothing.
  set(old "")
  if(EXISTS "${out}")
    file(READ "${out}" old)
  endif()
  if(NOT old STREQUAL body)
    file(WRITE "${out}" "${body}")
  endif()
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/generated>")
endfunction()
