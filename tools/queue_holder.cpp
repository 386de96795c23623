// Test tool: binds the queues named on the command line (numbers or A-B
// ranges), prints "HOLDING" once they are all bound, and keeps them until its
// standard input ends. Packets queued to them are never answered.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "nfq_bind.hpp"

int main(int argc, char** argv) {
  std::vector<mnl_socket*> held;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto dash = arg.find('-');
      const long first = std::strtol(arg.c_str(), nullptr, 10);
      const long last = dash == std::string::npos ? first : std::strtol(arg.c_str() + dash + 1, nullptr, 10);
      for (long q = first; q <= last; ++q) held.push_back(bind_queue(static_cast<std::uint16_t>(q)));
    }
  } catch (const std::exception& e) {
    std::cerr << "queue_holder: " << e.what() << std::endl;
    return 2;
  }
  std::cout << "HOLDING" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (mnl_socket* nl : held) mnl_socket_close(nl);
  return 0;
}
