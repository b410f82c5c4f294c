# Helpers shared by the module, test, benchmark and fuzz build files.

# palisor_module(NAME SOURCES ... [LIBS ...]): a static library palisor_NAME whose headers are
# included as "NAME/header.h" from src/.
function(palisor_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(palisor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(palisor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(palisor_${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY PALISOR_MODULES palisor_${name})
endfunction()

# palisor_test(NAME SOURCES ... [LIBS ...]): a GoogleTest executable registered with CTest, one
# CTest entry per test case so that `ctest -j` spreads them.
function(palisor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PALISOR_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    PALISOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
