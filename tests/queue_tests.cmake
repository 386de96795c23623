# The queue side against the real kernel: each binary runs in a network
# namespace of its own (netns_main.cpp), so the queues it binds are private.
add_nfq_test(netfilter_queue_test KERNEL SOURCES netfilter_queue_test.cpp netns_main.cpp)
add_nfq_test(queue_sequence_test KERNEL SOURCES queue_sequence_test.cpp netns_main.cpp)
add_nfq_test(packet_handler_test KERNEL SOURCES packet_handler_test.cpp netns_main.cpp)
