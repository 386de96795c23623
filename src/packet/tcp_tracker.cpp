#include "packet/tcp_tracker.hpp"

#include <tins/exceptions.h>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "packet/packet_layers.hpp"

namespace nfq {

tcp_tracker::tcp_tracker(matcher& m) : matcher_(m) {
  follower_.new_stream_callback([this](Tins::TCPIP::Stream& stream) { on_new_stream(stream); });
  follower_.stream_termination_callback(
      [this](Tins::TCPIP::Stream& stream, Tins::TCPIP::StreamFollower::TerminationReason reason) {
        on_stream_terminated(stream, reason);
      });
}

segment_outcome tcp_tracker::follow(Tins::PDU& packet, Tins::TCP& tcp, payload_record& record) {
  // The follower starts only on a segment whose flags are exactly SYN; an
  // opening SYN that also carries other flags (ECE and CWR for ECN) is shown
  // to it as a plain SYN, in this parsed copy only.
  const std::uint16_t flags = tcp.flags();
  const bool opening_syn =
      (flags & (Tins::TCP::SYN | Tins::TCP::ACK | Tins::TCP::RST)) == Tins::TCP::SYN;
  if (opening_syn) tcp.flags(Tins::TCP::SYN);
  outcome_ = segment_outcome{};
  record_ = &record;
  try {
    follower_.process_packet(packet);
  } catch (const Tins::exception_base& error) {
    // Options the follower cannot read (a SACK or MSS option of the wrong
    // length, say) must not stop the worker: the segment is decided on what
    // the follower did with it before it gave up.
    log_warning_limited(contract::where::packet_handler,
                        std::string(contract::text::unreadable_segment) + error.what());
  }
  record_ = nullptr;
  if (opening_syn) tcp.flags(flags);
  return outcome_;
}

void tcp_tracker::on_new_stream(Tins::TCPIP::Stream& stream) {
  if (stream.is_partial_stream()) return;
  write_stdout_line(contract::new_connection_line(stream_identifier(stream)));
  stream.auto_cleanup_payloads(true);
  stream.client_data_callback([this](Tins::TCPIP::Stream& s) { on_data(s, direction::client); });
  stream.server_data_callback([this](Tins::TCPIP::Stream& s) { on_data(s, direction::server); });
  // The follower forgets a stream closed by FIN or RST without calling its
  // termination handler; this runs the same end handling for those.
  stream.stream_closed_callback([this](Tins::TCPIP::Stream& s) { on_stream_ended(s); });
}

void tcp_tracker::on_stream_terminated(Tins::TCPIP::Stream& stream,
                                       Tins::TCPIP::StreamFollower::TerminationReason /*reason*/) {
  // A segment that both ends the connection and goes over the follower's
  // buffer limits reaches both handlers; the closed callback has then already
  // run the end handling for it.
  if (stream.is_finished()) return;
  on_stream_ended(stream);
}

void tcp_tracker::on_stream_ended(Tins::TCPIP::Stream& stream) {
  write_stdout_line(contract::connection_closed_line(stream_identifier(stream)));
  matcher_.forget(stream_key_of(stream));
}

void tcp_tracker::on_data(Tins::TCPIP::Stream& stream, direction from) {
  if (record_ == nullptr) return;  // only reachable from `follow`
  payload_record& record = *record_;
  record.direction = from;
  record.stream = stream_key_of(stream);
  // The matcher sees exactly the new in-order bytes the follower delivers, so
  // reordered or overlapping segments are matched as the receiver assembles them.
  const Tins::TCPIP::Stream::payload_type& data =
      from == direction::client ? stream.client_payload() : stream.server_payload();
  // A retransmission that ends exactly where the delivered data ends is
  // handed over as an empty delivery: nothing new, so nothing to match.
  if (data.empty()) return;
  record.payload = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
  outcome_.matched = true;
  const bool accept = matcher_.match(record);
  if (!accept) {
    log_block(record.blocked_rule, "tcp", stream_identifier(stream));
    matcher_.forget(record.stream);
    stream.ignore_client_data();
    stream.ignore_server_data();
  }
  outcome_.accepted = accept;
}

}  // namespace nfq
