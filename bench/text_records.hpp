// SPDX-License-Identifier: GPL-2.0-or-later
// The record files text_traffic.py writes for text_http and text_scan: each
// record is its length in decimal, a line feed, then that many bytes.
//
//   const std::vector<std::string> pages = read_records("responses");  // throws
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

inline std::vector<std::string> read_records(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> records;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t eol = all.find('\n', at);
    if (eol == std::string::npos) break;
    const std::size_t length = std::stoul(all.substr(at, eol - at));
    records.push_back(all.substr(eol + 1, length));
    at = eol + 1 + length;
  }
  if (records.empty()) throw std::runtime_error(std::string("no records in ") + path);
  return records;
}
