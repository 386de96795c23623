# End-to-end tests of start-up and UDP filtering (root, private namespaces).
add_nfq_pytest(integration_startup test_startup.py)
add_nfq_pytest(integration_udp test_udp.py)
