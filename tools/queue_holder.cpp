// SPDX-License-Identifier: GPL-2.0-or-later
// Test tool: binds the queues named on the command line (numbers or A-B
// ranges), prints "HOLDING" once they are all bound, and keeps them until its
// standard input ends. Packets queued to them are never answered.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/queue_binding.hpp"

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<nfq::test::bound_queue>> held;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto dash = arg.find('-');
      const long first = std::strtol(arg.c_str(), nullptr, 10);
      const long last =
          dash == std::string::npos ? first : std::strtol(arg.c_str() + dash + 1, nullptr, 10);
      for (long q = first; q <= last; ++q) {
        held.push_back(std::make_unique<nfq::test::bound_queue>(
            static_cast<std::uint16_t>(q), nfq::test::bound_queue::copy_packets));
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "queue_holder: " << e.what() << std::endl;
    return 2;
  }
  std::cout << "HOLDING" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
