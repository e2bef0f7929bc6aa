# package(): declares the library of the package in the current directory, its test
# program and its links in a few lines. The library is named after the directory's
# path (kiv/internal/raster -> kiv_internal_raster); the test program adds "_test".
#
#   package(
#     SOURCES path.cpp matrix.cpp
#     DEPS base fmt::fmt
#     TESTS path_test.cpp
#     TEST_DEPS kiv_internal_raster
#     UNBATCHED path_test.cpp)
#
# A package without SOURCES is a header-only INTERFACE library. UNBATCHED names test files
# that compile on their own under UNITY_TESTS: those whose file-local helpers share a name
# with another test file's of the same program.
# test_program(TARGET): what every test program shares. Under the sanitizers a test file is
# compiled without optimisation: the code it tests keeps -O1, and the test files, most of
# the build, compile a third faster. With UNITY_TESTS (the CI presets), a test program's
# files compile four to a batch: the headers they share (the test framework's, the
# standard library's) are parsed once a batch, which takes about 30% off the test
# programs' build. In the asan build the libraries compile file by file as ever, so the
# code under test is the code a program links; the tsan preset batches the libraries' files
# too (CMAKE_UNITY_BUILD), as how files are grouped does not decide whether threads race.
option(UNITY_TESTS "Compile each test program's files in batches" OFF)
function(test_program target)
  if(SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  endif()
endfunction()

function(package)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;UNBATCHED" ${ARGN})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" lib "${rel}")

  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    target_include_directories(${lib} PUBLIC "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>")
    target_link_libraries(${lib} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>")
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  # cmake/install.cmake installs every package's library (test support aside).
  set_property(GLOBAL APPEND PROPERTY GRAPHICS_STACK_LIBRARIES ${lib})

  if(BUILD_TESTS AND P_TESTS)
    add_executable(${lib}_test ${P_TESTS})
    test_program(${lib}_test)
    if(P_UNBATCHED)
      set_source_files_properties(${P_UNBATCHED} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    target_link_libraries(${lib}_test PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${lib}_test PRIVATE
      TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
    add_test(NAME ${lib}_test COMMAND ${lib}_test)
    set_tests_properties(${lib}_test PROPERTIES TIMEOUT 900)
  endif()
endfunction()
