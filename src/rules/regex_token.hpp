// Rule tokens: the text form in which the controller sends one rule.
//
// A token is <case><direction><hex>: '1' case-sensitive or '0' caseless, 'C'
// client data or 'S' server data, then the expression as hexadecimal text.
// Decoding runs on the main thread while a configuration line is built.
//
//   decoded_regex r = decode_regex("1C616263");  // "abc", client data, case-sensitive
#pragma once

#include <cstdint>
#include <string>

enum filter_direction : std::uint32_t {
  CLIENT_TO_SERVER = 0,  // token letter 'C'
  SERVER_TO_CLIENT = 1,  // token letter 'S'
};

struct decoded_regex {
  std::string regex;  // the expression's bytes; may hold any byte, zero included
  filter_direction direction;
  bool is_case_sensitive;
};

// Checks and decodes one token. A rejected token writes one warning line to
// standard error and throws std::runtime_error.
decoded_regex decode_regex(std::string token);

// Appends one byte per pair of characters of `hex` to `out`, each pair read
// with strtol in base 16 (so a pair without hex digits gives 0). Returns false
// only when the output could not be grown.
bool unhexlify(const std::string& hex, std::string& out);
