# Test layout: every folder under tests/unit/ becomes one executable (unit_<folder>) whose tests are
# discovered one by one; every file under tests/integration/ and tests/gui/ becomes its own executable.
# A file whose name ends in _slow_test.cpp gets the label `slow` as well.
include(GoogleTest)

# The test objects share one precompiled header of the heavy, stable third-party headers (GoogleTest and
# GoogleMock, nlohmann/json, fmt): a third of a test object's compile time. Its owner is a small executable
# with the test objects' flags; the compiler cache keys it by the digest PchChecksum.cmake writes beside it.
function(orv_add_test_pch)
  add_executable(orv_test_pch ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
  target_link_libraries(orv_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(orv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>)
  set(pch_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/orv_test_pch.dir)
  add_custom_command(
    OUTPUT ${pch_dir}/cmake_pch.hxx.gch.sum
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSTD=-std=c++23
            -DHEADER=${pch_dir}/cmake_pch.hxx -DGCH=${pch_dir}/cmake_pch.hxx.gch
            -P ${PROJECT_SOURCE_DIR}/cmake/PchChecksum.cmake
    DEPENDS ${pch_dir}/cmake_pch.hxx.gch ${PROJECT_SOURCE_DIR}/cmake/PchChecksum.cmake
    COMMENT "Digest of the tests' precompiled header"
    VERBATIM)
  add_custom_target(orv_test_pch_sum DEPENDS ${pch_dir}/cmake_pch.hxx.gch.sum)
endfunction()

function(orv_link_test target)
  target_link_libraries(${target} PRIVATE orv_test_support orv_core orv_dev_services_lib GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(${target} REUSE_FROM orv_test_pch)
  add_dependencies(${target} orv_test_pch_sum)
endfunction()

# A unit test executable: built by the `orv_unit_tests` target, which is all the sanitizer build builds.
function(orv_register_unit_test_target target)
  set_property(GLOBAL APPEND PROPERTY ORV_UNIT_TEST_TARGETS ${target})
endfunction()

function(orv_add_unit_dir dir)
  get_filename_component(area ${dir} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  orv_unity_sources(sources unit_${area} ${PROJECT_SOURCE_DIR} 4 ${sources})
  add_executable(unit_${area} ${sources})
  orv_link_test(unit_${area})
  orv_register_unit_test_target(unit_${area})
  gtest_discover_tests(unit_${area}
    TEST_PREFIX "unit.${area}."
    PROPERTIES LABELS unit TIMEOUT 120  # one unit test never takes long: a hang fails fast
    DISCOVERY_TIMEOUT 60)
endfunction()

function(orv_add_file_tests dir label)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${label}_${name})
    add_executable(${target} ${source})
    orv_link_test(${target})
    set(labels ${label})
    if(name MATCHES "_slow_test$")
      list(APPEND labels slow)
    endif()
    if(label STREQUAL "gui")
      target_link_libraries(${target} PRIVATE orv_host_gtk)
      # GTK's flags define _REENTRANT, which the shared precompiled header was not made with.
      set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
      # Each GUI test gets its own X server and session bus.
      add_test(NAME ${label}.${name}
        COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- $<TARGET_FILE:${target}>)
      # A web view is three processes (UI, web, network): a GUI test counts as two of ctest's slots, so a
      # loaded machine does not start them all at once.
      set_tests_properties(${label}.${name} PROPERTIES LABELS "${labels}" TIMEOUT 300 PROCESSORS 2)
    else()
      add_test(NAME ${label}.${name} COMMAND ${target})
      set_tests_properties(${label}.${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    endif()
  endforeach()
endfunction()
