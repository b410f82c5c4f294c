# Helpers shared by the module, test, benchmark and fuzz build files.

# palisor_module(NAME [LIBS ...] [DEPS module...]): a static library palisor_NAME from every .cpp
# in the calling folder (headers only: an interface library); headers are included as
# "NAME/header.h" from src/. DEPS name other modules, added before this one (modules are added in
# dependency order): a name that is no module added so far stops the configuration, since a
# dependency left out would only show up later as undefined symbols or a cycle hidden from view.
function(palisor_module name)
  cmake_parse_arguments(ARG "" "" "LIBS;DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "palisor_module(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  foreach(dep ${ARG_DEPS})
    if(NOT TARGET palisor_${dep})
      message(FATAL_ERROR "palisor_module(${name}): unknown dependency '${dep}' "
                          "(no module palisor_${dep} has been added before this one)")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    set(scope PUBLIC)
    add_library(palisor_${name} STATIC ${sources})
  else()
    set(scope INTERFACE)
    add_library(palisor_${name} INTERFACE)
  endif()
  target_include_directories(palisor_${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(palisor_${name} ${scope} ${ARG_LIBS})
  foreach(dep ${ARG_DEPS})
    target_link_libraries(palisor_${name} ${scope} palisor_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY PALISOR_MODULES palisor_${name})
endfunction()

# palisor_test(NAME SOURCES ... [LIBS ...] [TSAN]): a GoogleTest executable registered with CTest,
# one CTest entry per test case so that `ctest -j` spreads them. TSAN marks a program whose tests
# run things concurrently: its entries carry the label `tsan`, and the target palisor_tsan_tests
# builds it (the tsan presets build and run only those).
function(palisor_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS" ${ARGN})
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
    PALISOR_EXECUTABLE="$<TARGET_FILE:palisor>"
    PALISOR_CSCLI_HELPER="$<TARGET_FILE:palisor-cscli>")
  add_dependencies(${name} palisor palisor-cscli)
  get_property(fake_programs GLOBAL PROPERTY PALISOR_FAKE_PROGRAMS)
  foreach(fake ${fake_programs})
    string(TOUPPER ${fake} upper)
    target_compile_definitions(${name} PRIVATE PALISOR_${upper}="$<TARGET_FILE:${fake}>")
    add_dependencies(${name} ${fake})
  endforeach()
  set(labels "")
  if(ARG_TSAN)
    set(labels LABELS tsan)
    if(NOT TARGET palisor_tsan_tests)
      add_custom_target(palisor_tsan_tests)
    endif()
    add_dependencies(palisor_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${labels})
endfunction()

# palisor_tests([SKIP test...] [TSAN test...]): one test executable per *_test.cpp in the calling
# folder but those named after SKIP (the folder builds them its own way); those named after TSAN
# are marked TSAN (see palisor_test). Tests are named by file name without .cpp.
function(palisor_tests)
  cmake_parse_arguments(ARG "" "" "SKIP;TSAN" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(stems "")
  foreach(file ${tests})
    get_filename_component(stem ${file} NAME_WE)
    list(APPEND stems ${stem})
    if(stem IN_LIST ARG_SKIP)
      continue()
    endif()
    set(tsan "")
    if(stem IN_LIST ARG_TSAN)
      set(tsan TSAN)
    endif()
    palisor_test(${stem} SOURCES ${file} ${tsan})
  endforeach()
  foreach(named ${ARG_SKIP} ${ARG_TSAN})
    if(NOT named IN_LIST stems)
      message(FATAL_ERROR "palisor_tests: no ${named}.cpp in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()
