// TCP connections as the receiver sees them: libtins' stream follower and its
// handlers.
//
// Every TCP segment of a queue goes through `follow`, with or without
// payload: the follower starts following at the SYN and learns of the end
// only from FIN and RST. Its data handlers hand exactly the new in-order
// bytes to the matcher and write the segment's outcome; the "[+] New
// connection" and "[+] Connection closed:" lines are written here. One
// tracker per queue, used only by that queue's worker.
//
//   tcp_tracker tracker(m, counters);
//   segment_outcome o = tracker.follow(ip, tcp, record);
//   if (o.matched && !o.accepted) cut(tcp);
#pragma once

#include <tins/pdu.h>
#include <tins/tcp.h>
#include <tins/tcp_ip/stream.h>
#include <tins/tcp_ip/stream_follower.h>

#include <string>

#include "control/counters.hpp"
#include "matching/matcher.hpp"

namespace nfq {

// What became of one segment's data.
struct segment_outcome {
  bool matched = false;   // new data of the segment reached the matcher
  bool accepted = true;   // the matcher's answer, when it was asked
};

class tcp_tracker {
 public:
  // Connections opened and closed are counted into `counters`, which must outlive the tracker.
  tcp_tracker(matcher& m, queue_counters& counters);
  // The follower's handlers point back here.
  tcp_tracker(const tcp_tracker&) = delete;
  tcp_tracker& operator=(const tcp_tracker&) = delete;

  // Feeds one parsed packet whose transport layer is `tcp` to the follower.
  // `record` carries the packet and is filled with the data the follower
  // delivers before it is handed to the matcher.
  segment_outcome follow(Tins::PDU& packet, Tins::TCP& tcp, payload_record& record);

 private:
  void on_new_stream(Tins::TCPIP::Stream& stream);
  void on_stream_terminated(Tins::TCPIP::Stream& stream,
                            Tins::TCPIP::StreamFollower::TerminationReason reason);
  void on_stream_ended(Tins::TCPIP::Stream& stream);
  void on_data(Tins::TCPIP::Stream& stream, direction from);

  matcher& matcher_;
  queue_counters& counters_;
  Tins::TCPIP::StreamFollower follower_;
  payload_record* record_ = nullptr;  // the segment being followed; null outside `follow`
  segment_outcome outcome_;
};

}  // namespace nfq
