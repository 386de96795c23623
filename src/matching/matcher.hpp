// What the packet handler asks of a payload matcher.
//
// The packet handler and the TCP tracker hand each payload to a matcher as a
// payload_record and act on its answer; which matcher it is is decided at run
// time (hyperscan_matcher in the filter, probes in tests). A matcher belongs
// to one queue and is used only by that queue's worker thread.
//
//   payload_record record{packet, payload, "", direction::client, false};
//   if (!m.match(record)) drop(record.blocked_rule);
#pragma once

#include <string>

#include "rules/rule_token.hpp"

namespace nfq {

// One payload to match, with what the matcher needs to know about it.
struct payload_record {
  std::string packet;     // the whole packet, from the network header on
  std::string payload;    // the transport payload: what the matcher scans
  std::string stream_id;  // "<client>:<port> - <server>:<port>" for TCP; empty for UDP
  nfq::direction direction = direction::client;  // whose data; datagrams are client data
  bool is_tcp = false;
  std::string blocked_rule = {};  // set by the matcher on a block: the rule token that matched
};

class matcher {
 public:
  virtual ~matcher() = default;

  // A batch of packets begins: the moment to pick up a replaced rule set.
  // A matcher never told of batches checks on every match.
  virtual void begin_batch() {}

  // True: accept. False: block; `record.blocked_rule` names the rule, and the
  // "BLOCKED <token>" line has been written.
  virtual bool match(payload_record& record) = 0;
  // The connection `stream_id` has ended or been cut: drop what is kept for it.
  virtual void forget(const std::string& stream_id) = 0;
};

}  // namespace nfq
