# UDP load generator used by bench/udp_throughput.py (loopback only).
add_executable(udp_blaster ${CMAKE_CURRENT_SOURCE_DIR}/udp_blaster.cpp)
target_link_libraries(udp_blaster PRIVATE Threads::Threads nfq_warnings)
# Lone-packet round-trip timer used by bench/fastpath.py (loopback only).
add_executable(udp_pingpong ${CMAKE_CURRENT_SOURCE_DIR}/udp_pingpong.cpp)
target_link_libraries(udp_pingpong PRIVATE Threads::Threads nfq_warnings)
