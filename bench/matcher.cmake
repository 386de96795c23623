# filter_callback against a bare Hyperscan scan of the same bytes.
add_executable(matcher_bench ${CMAKE_CURRENT_LIST_DIR}/matcher_bench.cpp)
target_link_libraries(matcher_bench PRIVATE nfqcore nfq_warnings benchmark::benchmark)
