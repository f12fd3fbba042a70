# Test layout: every folder under tests/unit/ becomes one executable (unit_<folder>) whose tests are
# discovered one by one; every file under tests/integration/ and tests/gui/ becomes its own executable.
# A file whose name ends in _slow_test.cpp gets the label `slow` as well.
include(GoogleTest)

function(orv_link_test target)
  target_link_libraries(${target} PRIVATE orv_test_support orv_core orv_dev_services_lib GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
endfunction()

function(orv_add_unit_dir dir)
  get_filename_component(area ${dir} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${area} ${sources})
  orv_link_test(unit_${area})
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
      # Each GUI test gets its own X server and session bus.
      add_test(NAME ${label}.${name}
        COMMAND xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- $<TARGET_FILE:${target}>)
      set_tests_properties(${label}.${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
    else()
      add_test(NAME ${label}.${name} COMMAND ${target})
      set_tests_properties(${label}.${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    endif()
  endforeach()
endfunction()
