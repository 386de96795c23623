# End-to-end tests of TCP filtering (root, private namespaces).
add_nfq_pytest(integration_tcp test_tcp.py)
