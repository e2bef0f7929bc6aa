# Install: every package's static library and public headers, and a CMake package so that
# an application finds them with
#
#   find_package(graphics_stack REQUIRED)
#   target_link_libraries(app PRIVATE graphics_stack::orvane graphics_stack::kiv_gpu ...)
#
# Targets keep their names, under the graphics_stack:: namespace. Test support, the
# fuzzing harnesses, the conformance cases and the demonstration stay in the build tree.
include(CMakePackageConfigHelpers)

get_property(installed_libraries GLOBAL PROPERTY GRAPHICS_STACK_LIBRARIES)
list(FILTER installed_libraries EXCLUDE REGEX "(^|_)(testing|fuzz)($|_)|conformance|examples")

install(TARGETS ${installed_libraries} EXPORT graphics_stack
        ARCHIVE DESTINATION lib
        INCLUDES DESTINATION include)
foreach(dir base proxel hessel kiv qelm strova orvane)
  install(DIRECTORY ${dir} DESTINATION include
          FILES_MATCHING PATTERN "*.h"
          PATTERN "*_test.h" EXCLUDE
          PATTERN "*_testing.h" EXCLUDE
          PATTERN "test_device.h" EXCLUDE
          PATTERN "testing" EXCLUDE
          PATTERN "testdata" EXCLUDE
          PATTERN "fuzz" EXCLUDE
          PATTERN "conformance" EXCLUDE
          PATTERN "examples" EXCLUDE)
endforeach()
# The headers embed_text_files generates (WGSL sources that some public headers include).
install(DIRECTORY ${CMAKE_BINARY_DIR}/generated/ DESTINATION include
        FILES_MATCHING PATTERN "*.h" PATTERN "conformance" EXCLUDE)

# Libraries linked whole ($<LINK_LIBRARY:WHOLE_ARCHIVE,...>, which registration needs) are
# named in the export as they are here, without the namespace: the package config gives
# them those names as aliases.
set(whole_archive_libraries "")
foreach(lib ${installed_libraries})
  get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
  if(links)
    string(REGEX MATCHALL "LINK_LIBRARY:WHOLE_ARCHIVE,[^>]+" found "${links}")
    foreach(match ${found})
      string(REPLACE "LINK_LIBRARY:WHOLE_ARCHIVE," "" match "${match}")
      string(REPLACE "," ";" match "${match}")
      list(APPEND whole_archive_libraries ${match})
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES whole_archive_libraries)

install(EXPORT graphics_stack NAMESPACE graphics_stack:: DESTINATION lib/cmake/graphics_stack
        FILE graphics_stackTargets.cmake)
configure_package_config_file(cmake/graphics_stackConfig.cmake.in
  "${CMAKE_BINARY_DIR}/graphics_stackConfig.cmake"
  INSTALL_DESTINATION lib/cmake/graphics_stack)
install(FILES "${CMAKE_BINARY_DIR}/graphics_stackConfig.cmake" DESTINATION lib/cmake/graphics_stack)

# The README's application, built from an install of this build exactly as the README
# writes it (scripts/readme_app extracts it, so the two cannot drift).
if(BUILD_TESTS)
  set(readme_app_flags "")
  if(SANITIZE)
    set(readme_app_flags "-fsanitize=address,undefined")
  endif()
  add_test(NAME readme_application
           COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/readme_app" "${CMAKE_BINARY_DIR}" "${readme_app_flags}")
  set_tests_properties(readme_application PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
  # Every installed header compiles alone against the install, as an application uses it.
  add_test(NAME installed_headers
           COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/installed_headers" "${CMAKE_BINARY_DIR}")
  set_tests_properties(installed_headers PROPERTIES TIMEOUT 1200)
endif()

# Builds what the install takes, and nothing else (for the callers of scripts/readme_app
# and scripts/installed_headers).
add_custom_target(installed_libraries)
add_dependencies(installed_libraries ${installed_libraries})
