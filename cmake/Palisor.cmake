# Helpers shared by the module, test, benchmark and fuzz build files.

# palisor_module(NAME [LIBS ...] [DEPS module...]): a static library palisor_NAME from every .cpp
# in the calling folder; headers are included as "NAME/header.h" from src/. DEPS name other modules
# (linked when they exist; modules are added in dependency order). No sources: no library.
function(palisor_module name)
  cmake_parse_arguments(ARG "" "" "LIBS;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(palisor_${name} STATIC ${sources})
  target_include_directories(palisor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(palisor_${name} PUBLIC ${ARG_LIBS})
  foreach(dep ${ARG_DEPS})
    if(TARGET palisor_${dep})
      target_link_libraries(palisor_${name} PUBLIC palisor_${dep})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY PALISOR_MODULES palisor_${name})
endfunction()

# palisor_test(NAME SOURCES ... [LIBS ...]): a GoogleTest executable registered with CTest, one
# CTest entry per test case so that `ctest -j` spreads them.
function(palisor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} palisor_all GTest::gmock GTest::gtest_main)
  if(TARGET palisor_fakes)
    target_link_libraries(${name} PRIVATE palisor_fakes)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PALISOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PALISOR_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    PALISOR_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PALISOR_EXECUTABLE="$<TARGET_FILE:palisor>")
  add_dependencies(${name} palisor)
  get_property(fake_programs GLOBAL PROPERTY PALISOR_FAKE_PROGRAMS)
  foreach(fake ${fake_programs})
    string(TOUPPER ${fake} upper)
    target_compile_definitions(${name} PRIVATE PALISOR_${upper}="$<TARGET_FILE:${fake}>")
    add_dependencies(${name} ${fake})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# palisor_tests(): one test executable per *_test.cpp in the calling folder.
function(palisor_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(file ${tests})
    get_filename_component(stem ${file} NAME_WE)
    palisor_test(${stem} SOURCES ${file})
  endforeach()
endfunction()
