# Reload cost of rule sets: decoding and compiling 1 to 10,000 rules.
add_executable(rules_bench rules_bench.cpp)
target_link_libraries(rules_bench PRIVATE nfqcore nfq_warnings benchmark::benchmark)
