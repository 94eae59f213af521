# vorrel_add_test(NAME name SOURCES a.cc b.cc DEPS lib... [LABELS l...] [TIMEOUT s]
#                 [RESOURCE_LOCK lock] [WHOLE])
# One googletest binary, discovered test by test. Every test gets a bound on its run time so
# that nothing in CI can hang. WHOLE registers the binary as one ctest test instead, for suites
# that share one expensive fixture; RESOURCE_LOCK keeps tests holding the same lock from
# running at the same time.
# The main function every test binary shares (it ignores SIGPIPE, see the source).
add_library(vorrel_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/util/test_main.cc)
target_link_libraries(vorrel_test_main PUBLIC GTest::gtest GTest::gmock)

function(vorrel_add_test)
  cmake_parse_arguments(T "WHOLE" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock vorrel_test_main
                        Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES ${props})
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# vorrel_add_benchmark(NAME name SOURCES a.cc DEPS lib...)
function(vorrel_add_benchmark)
  if(NOT VORREL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
endfunction()
