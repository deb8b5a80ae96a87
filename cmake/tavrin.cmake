# tavrin_library(NAME SOURCES... LINK libs...)
function(tavrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE tavrin_warnings)
endfunction()

# tavrin_test(NAME SOURCES... LINK libs... [LABELS label] [RESOURCE_LOCK locks...] [PRIVATE_SESSION] [TIMEOUT s])
# Each GoogleTest case becomes its own CTest test so `ctest -j` spreads them. PRIVATE_SESSION runs each case through
# scripts/private_session.sh (a network namespace, D-Bus session and keyring of its own), for the cases that use the
# fixed loopback ports or the session's keyring entry: they then need no lock and run side by side. Their cases are
# listed when CTest runs, so that building never needs a namespace.
function(tavrin_test name)
  cmake_parse_arguments(ARG "PRIVATE_SESSION" "TIMEOUT" "SOURCES;LINK;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} tavrin_test_support GTest::gtest_main GTest::gmock
                                        tavrin_warnings)
  # The properties travel to set_tests_properties as one flat list, so a label list would be torn apart.
  list(LENGTH ARG_LABELS label_count)
  if(NOT label_count EQUAL 1)
    message(FATAL_ERROR "tavrin_test(${name}): give exactly one label")
  endif()
  set(props LABELS "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_PRIVATE_SESSION)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/private_session.sh)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
  endif()
endfunction()
