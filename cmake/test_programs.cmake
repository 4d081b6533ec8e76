# ntfs_test_code(<target>)
#
# In the sanitizer build the libraries keep AddressSanitizer and
# UndefinedBehaviorSanitizer at -O2, while the tests' own code is built at -O1
# with AddressSanitizer only: g++'s UBSan instrumentation of GoogleTest bodies
# made each test file cost two to three times a library file, and the tests
# are most of the build, which has to fit a two-core CI machine.
function(ntfs_test_code target)
  if(NTFS_SANITIZE)
    target_compile_options(${target} PRIVATE -O1 -fno-sanitize=undefined)
  endif()
endfunction()

# add_gtest_programs(PREFIX <prefix> LIBRARIES <libs...>)
#
# Builds one GoogleTest program from each tests/*_test.cpp of the calling
# directory, named <prefix><file name>, linked against LIBRARIES, and registers
# its tests with CTest under "<prefix>.". The fuzz build has no GoogleTest, so
# there it does nothing.
function(add_gtest_programs)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBRARIES" ${ARGN})
  if(NTFS_FUZZ)
    return()
  endif()
  string(REGEX REPLACE "_$" "" test_prefix "${ARG_PREFIX}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(name ${ARG_PREFIX}${name})
    add_executable(${name} ${src})
    ntfs_test_code(${name})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} TEST_PREFIX ${test_prefix}. DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# add_fuzz_targets(LIBRARIES <libs...>)
#
# In the fuzz build, one libFuzzer target from each fuzz/*_fuzz.cpp of the
# calling directory, run briefly under CTest from fuzz/corpus/<name>/. New
# inputs go to a scratch directory; the committed seeds stay untouched. A fixed
# seed makes a run repeatable: a slower machine explores a prefix of the same
# sequence. Run the targets by hand, unseeded, to search wider.
function(add_fuzz_targets)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  if(NOT NTFS_FUZZ)
    return()
  endif()
  set(NTFS_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs under ctest")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz-scratch/${name})
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME ${name}
             COMMAND ${name} -seed=1 -max_total_time=${NTFS_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
                     ${scratch} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  endforeach()
endfunction()
