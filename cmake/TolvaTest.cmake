# tolva_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [UMOCKDEV] [TIMEOUT s])
# One CTest test per binary. UMOCKDEV tests run under umockdev-wrapper so that
# the real transports see the emulated /sys and /dev.
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
set(TOLVA_ASAN_OPTIONS
  "verify_asan_link_order=0:fast_unwind_on_malloc=0:strict_string_checks=1:detect_stack_use_after_return=1")
function(tolva_add_test name)
  cmake_parse_arguments(T "UMOCKDEV" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads tolva_common)
  if(T_UMOCKDEV)
    if(NOT UMOCKDEV_WRAPPER)
      message(FATAL_ERROR "umockdev-wrapper not found: run scripts/install-deps.sh")
    endif()
    add_test(NAME ${name} COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  # The whole suite runs in well under a minute; a test that takes minutes
  # hangs. Sanitized builds run a few times slower.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(TOLVA_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  set(env "TOLVA_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  if(TOLVA_SANITIZE)
    # verify_asan_link_order=0: umockdev's preload comes before the ASan
    # runtime (the variables reach the programs the tests start as well).
    # fast_unwind_on_malloc=0: full allocation stacks through libraries built
    # without frame pointers, so that tests/lsan.supp can match them.
    list(APPEND env
      "ASAN_OPTIONS=${TOLVA_ASAN_OPTIONS}:detect_leaks=1"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  tolva_test_scratch_cwd(${name})
endfunction()

# Logs the library writes into the working directory (SKF.txt) land in a
# scratch folder of the test, never in the source or build tree.
function(tolva_test_scratch_cwd name)
  set(cwd "${CMAKE_BINARY_DIR}/testtmp/cwd/${name}")
  file(MAKE_DIRECTORY "${cwd}")
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY "${cwd}")
endfunction()

# A test of the test library gets a manager directory of its own (lock file,
# start script, pipes), handed to the library through the environment, so
# that such tests run side by side. Sets <var> in the caller to the folder.
function(tolva_manager_dir name var)
  set(dir "${CMAKE_BINARY_DIR}/testtmp/manager/${name}")
  file(MAKE_DIRECTORY "${dir}")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TOLVA_SKF_MANAGER_DIR=${dir}")
  set(${var} "${dir}" PARENT_SCOPE)
endfunction()
