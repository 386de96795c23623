# TCP stream tracking: crafted connections fed through the packet handler of a
# real queue endpoint, in the test binary's own network namespace.
add_nfq_test(stream_tracking_test KERNEL SOURCES stream_tracking_test.cpp)
