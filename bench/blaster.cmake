# UDP load generator used by bench/udp_throughput.py (loopback only).
add_executable(udp_blaster ${CMAKE_CURRENT_SOURCE_DIR}/udp_blaster.cpp)
target_link_libraries(udp_blaster PRIVATE Threads::Threads nfq_warnings)
