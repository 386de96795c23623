# End-to-end transfers with curl and Python servers over loopback, a router
# and the server's own host (root, private namespaces joined by veths).
add_nfq_pytest(integration_real_clients test_real_clients.py)
