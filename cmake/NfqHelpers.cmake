# SPDX-License-Identifier: GPL-2.0-or-later
# nfq_library(<name> SOURCES ... [DEPS ...])
# One static library per folder of src/: its sources, and the libraries (ours
# or imported) it uses. Headers are included by path from src/.
function(nfq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE nfq_warnings)
endfunction()

# nfq_test(<name> SOURCES ... [DEPS ...] [KERNEL] [NETNS])
# One GoogleTest binary. Tests that need the kernel (root, a private network
# namespace, real queues) carry the label "kernel", the others "unit". NETNS
# gives the binary the main() that moves it into a network namespace of its
# own before any test runs.
function(nfq_test name)
  cmake_parse_arguments(ARG "KERNEL;NETNS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nfq_test_support nfq_warnings
                                        GTest::gtest GTest::gmock)
  if(ARG_NETNS)
    target_link_libraries(${name} PRIVATE nfq_netns_main)
  elseif(NOT ARG_KERNEL)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE NFQFILTER_BIN="$<TARGET_FILE:nfqfilter>")
  add_dependencies(${name} nfqfilter)
  if(ARG_KERNEL)
    set(label kernel)
  else()
    set(label unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()

# nfq_pytest(<name> <file>)
# An end-to-end pytest file; its tests run inside network namespaces of their
# own and find the binaries through the environment.
function(nfq_pytest name file)
  add_test(NAME ${name}
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set_tests_properties(${name} PROPERTIES LABELS "integration" TIMEOUT 900
    ENVIRONMENT "NFQFILTER=$<TARGET_FILE:nfqfilter>;NFQCTL=$<TARGET_FILE:nfqctl>;QUEUE_HOLDER=$<TARGET_FILE:queue_holder>;ACCEPT_ALL=$<TARGET_FILE:accept_all>")
endfunction()
