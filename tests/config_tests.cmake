# The configuration loop: unit tests of one line's handling and of the loop on
# a stream, and kernel tests that run the filter itself to see how it ends.
add_nfq_test(config_updater_test SOURCES config_updater_test.cpp)
add_nfq_test(config_updater_exec_test KERNEL SOURCES config_updater_test.cpp)
target_compile_definitions(config_updater_exec_test PRIVATE NFQ_CONFIG_EXEC_TESTS)
