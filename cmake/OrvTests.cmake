# Test layout: every folder under tests/unit/ becomes one executable (unit_<folder>), run as a few CTest tests
# (see orv_add_unit_tests); the files under tests/integration/ and tests/gui/ are built into one executable per
# folder (integration_tests, gui_tests), and each file stays a test of its own (integration.<file>, gui.<file>)
# that runs that executable on the file's own test suites.
# A file whose name ends in _slow_test.cpp gets the label `slow` as well.
include(GoogleTest)

# The test objects carry line tables only (failures and sanitizer reports still name file and line): full
# debug information took about a tenth of a test object's compile time. `-DORV_TEST_DEBUG_INFO=-g` gives a
# debugger the locals of a test.
set(ORV_TEST_DEBUG_INFO "-g1" CACHE STRING "Debug information flag of the test objects in Debug builds")
function(orv_test_debug_info target)
  if(ORV_TEST_DEBUG_INFO)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:${ORV_TEST_DEBUG_INFO}>)
  endif()
endfunction()

# The test objects share one precompiled header of the heavy, stable third-party headers (GoogleTest and
# GoogleMock, nlohmann/json, fmt): a third of a test object's compile time (cmake/OrvPch.cmake).
function(orv_add_test_pch)
  orv_add_pch(orv_test_pch ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp EXECUTABLE
    LINK GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt nlohmann_json::nlohmann_json
    HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>)
  orv_test_debug_info(orv_test_pch)
endfunction()

function(orv_link_test target)
  target_link_libraries(${target} PRIVATE orv_test_support orv_core orv_dev_services_lib GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  orv_use_pch(${target} orv_test_pch)
  orv_test_debug_info(${target})
endfunction()

# A unit test executable: built by the `orv_unit_tests` target, which is all the sanitizer build builds.
function(orv_register_unit_test_target target)
  set_property(GLOBAL APPEND PROPERTY ORV_UNIT_TEST_TARGETS ${target})
endfunction()

# How a unit test executable reaches CTest. N > 0 (the default, 4): the executable as N tests
# (`unit.<area>.shard-<k>-of-<N>`) among which GoogleTest's sharding divides its tests; `GTEST_FILTER=<pattern>`
# picks tests within them (`GTEST_FILTER='GitWorkspace*' ctest --preset dev -R unit.workspace`). 0: every test
# on its own (`unit.<area>.<Suite>.<Test>`, listed by running the executable after each build). A process per
# test cost about 0.1 s of CPU, under the sanitizers about 0.45 s: a thousand unit tests spent most of their
# run starting processes.
set(ORV_UNIT_TEST_SHARDS 4 CACHE STRING "Run each unit test executable as this many CTest tests (0: one test each)")
function(orv_add_unit_tests target prefix)
  if(ORV_UNIT_TEST_SHARDS GREATER 0)
    math(EXPR last "${ORV_UNIT_TEST_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(name ${prefix}shard-${number}-of-${ORV_UNIT_TEST_SHARDS})
      add_test(NAME ${name} COMMAND ${target})
      set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ORV_UNIT_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    gtest_discover_tests(${target}
      TEST_PREFIX "${prefix}"
      PROPERTIES LABELS unit TIMEOUT 120  # one unit test never takes long: a hang fails fast
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(orv_add_unit_dir dir)
  get_filename_component(area ${dir} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  # Eight files to a batch, as the core library: with the precompiled header, a batch of eight took 19-30 %
  # less than two batches of four.
  orv_unity_sources(sources unit_${area} ${PROJECT_SOURCE_DIR} 8 ${sources})
  add_executable(unit_${area} ${sources})
  orv_link_test(unit_${area})
  orv_register_unit_test_target(unit_${area})
  orv_add_unit_tests(unit_${area} "unit.${area}.")
endfunction()

# The test suites a test file defines (TEST, TEST_F, TEST_P, TYPED_TEST), as a GoogleTest filter that runs
# them and nothing else of its folder's executable. A value-parameterized suite is named `<prefix>/<suite>`.
function(orv_test_file_filter out_var source)
  file(STRINGS ${source} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z0-9_]+")
  set(suites "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "${source}: no test suite found (TEST, TEST_F, TEST_P at the start of a line)")
  endif()
  set(patterns "")
  foreach(suite ${suites})
    list(APPEND patterns "${suite}.*" "*/${suite}.*")
  endforeach()
  list(JOIN patterns ":" filter)
  set(${out_var} ${filter} PARENT_SCOPE)
  set(orv_test_file_suites ${suites} PARENT_SCOPE)
endfunction()

# orv_add_file_tests(<dir> <label>): the files <dir>/*_test.cpp compiled into one executable, <label>_tests, in
# unity batches (a GUI or integration test object is 20-40 s alone, most of it the same headers, and each
# executable of its own linked the whole core); each file is the test <label>.<file> that runs the executable
# with a filter of its suites. A suite name belongs to one file of the folder (configure stops otherwise).
# The filter goes in GTEST_FILTER as well, so a test that starts its own program again (a restart) runs only
# its own tests there.
#
# Each file still has a target <label>_<file>, built with everything: what it needs at run time (another
# program of the build) is added with add_dependencies(<label>_<file> ...).
function(orv_add_file_tests dir label)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  list(SORT sources)
  if(NOT sources)
    return()
  endif()
  set(executable ${label}_tests)
  orv_unity_sources(batched ${executable} ${PROJECT_SOURCE_DIR} 4 ${sources})
  add_executable(${executable} ${batched})
  orv_link_test(${executable})
  if(label STREQUAL "gui")
    target_link_libraries(${executable} PRIVATE orv_host_gtk)
    # GTK's flags define _REENTRANT, which the shared precompiled header was not made with; a header of their
    # own saved little once the files are compiled in batches.
    set_target_properties(${executable} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  endif()

  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${label}_${name})
    add_custom_target(${target} ALL)
    add_dependencies(${target} ${executable})
    orv_test_file_filter(filter ${source})
    foreach(suite ${orv_test_file_suites})
      if(DEFINED "owner_${suite}")
        message(FATAL_ERROR "${source}: test suite ${suite} is also defined in ${owner_${suite}}; "
                            "the tests of one folder share an executable, so each file needs suite names of its own")
      endif()
      set("owner_${suite}" ${source})
    endforeach()

    set(labels ${label})
    if(name MATCHES "_slow_test$")
      list(APPEND labels slow)
    endif()
    if(label STREQUAL "gui")
      # Each GUI test gets its own X server (tests/with-xvfb.sh: a free display found without a race) and
      # session bus. The server never resets (a reset, when its last client leaves, drops the connections made
      # meanwhile).
      add_test(NAME ${label}.${name}
        COMMAND sh ${PROJECT_SOURCE_DIR}/tests/with-xvfb.sh dbus-run-session -- $<TARGET_FILE:${executable}>
                --gtest_filter=${filter})
      # A web view is three processes (UI, web, network) that mostly wait: a GUI test takes one of ctest's
      # slots, and at most three run at once on any machine (tests/ctest-resources.json, the test presets):
      # eight at once on eight cores made a walk's restart of the program time out. It is started before the
      # unit tests (COST), which fill the cores while it waits.
      set_tests_properties(${label}.${name} PROPERTIES LABELS "${labels}" TIMEOUT 300 COST 100
                                                       RESOURCE_GROUPS "web_views:1")
    else()
      add_test(NAME ${label}.${name} COMMAND ${executable} --gtest_filter=${filter})
      set_tests_properties(${label}.${name} PROPERTIES LABELS "${labels}" TIMEOUT 600 COST 50)
    endif()
    set_tests_properties(${label}.${name} PROPERTIES ENVIRONMENT_MODIFICATION "GTEST_FILTER=set:${filter}")
  endforeach()
endfunction()
