// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/handover_state.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nfq::handover {

namespace {

// Fixed-width little-endian values and length-prefixed bytes.
class writer {
 public:
  // Holds a reference to the caller's string and only appends to it, so two writers may take turns
  // on one string, and the string must outlive the writer.
  explicit writer(std::string& out) : out_(out) {}
  template <typename T>
  void put(T value) {
    // The width on the wire is that of T, so the declared type of each field is part of the
    // format. put of a 16-bit 0x1234 appends the bytes 34 12. A signed 64-bit time goes through
    // its two's complement bits, and get turns them back.
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i, v >>= 8)
      out_.push_back(static_cast<char>(v & 0xff));
  }
  void flag(bool b) { put<std::uint8_t>(b ? 1 : 0); }
  // The 32-bit length comes first, so empty bytes still take four bytes on the wire; the minimum
  // record sizes further down count on that.
  void bytes(std::string_view b) {
    put<std::uint32_t>(static_cast<std::uint32_t>(b.size()));
    out_.append(b);
  }
  // Both addresses go out in full whatever the family, which keeps a key at a fixed 38 bytes: 32
  // of addresses, 4 of ports and 2 flags.
  void key(const flow_key& k) {
    out_.append(reinterpret_cast<const char*>(k.low_addr.data()), k.low_addr.size());
    out_.append(reinterpret_cast<const char*>(k.high_addr.data()), k.high_addr.size());
    put(k.low_port);
    put(k.high_port);
    flag(k.ipv6);
    flag(k.client_is_low);
  }
  // A missing timestamp is written as flag 0 and a zero value, so an offer takes 4 + 2 + 1 + 1 + 4
  // = 12 bytes either way and a real TSval of 0 stays distinct from none.
  void syn(const syn_fields& s) {
    put(s.isn);
    put(s.window);
    put(s.shift);
    flag(s.tsval.has_value());
    put<std::uint32_t>(s.tsval.value_or(0));
  }

 private:
  std::string& out_;
};

// Every read checks what is left; a count is checked against its bound and
// against the bytes its items need at least.
class reader {
 public:
  // Keeps a view that shrinks from the front as values are taken; the bytes behind it must outlive
  // the reader and the views it returns.
  explicit reader(std::string_view in) : in_(in) {}
  template <typename T>
  T get() {
    need(sizeof(T), "a value");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(sizeof(T));
    return static_cast<T>(v);
  }
  bool flag() {
    const auto b = get<std::uint8_t>();
    // Only 0 and 1 are ever written, so another value shows that reader and writer no longer agree
    // on where a field starts.
    if (b > 1) throw handover_error("bad flag in the state");
    return b == 1;
  }
  // Returns a view into the input, not a copy. The length is held against the caller's bound
  // before the bytes left, so an oversized field is reported as such even when the input is also
  // short.
  std::string_view bytes(std::uint64_t most, const char* what) {
    const auto n = get<std::uint32_t>();
    if (n > most) throw handover_error(std::string(what) + " longer than this filter takes");
    need(n, what);
    const std::string_view out = in_.substr(0, n);
    in_.remove_prefix(n);
    return out;
  }
  // Guards the reserve calls that follow: no memory is set aside for more items than the remaining
  // bytes could hold.
  std::size_t count(std::uint64_t most, std::size_t least_each, const char* what) {
    const auto n = get<std::uint32_t>();
    if (n > most) throw handover_error(std::string("more ") + what + " than this filter takes");
    // Dividing rather than multiplying avoids overflow. With 100 bytes left and 55 for each cut,
    // 100 / 55 is 1, so a count of 2 is refused.
    if (least_each > 0 && n > in_.size() / least_each)
      throw handover_error(std::string("truncated ") + what);
    return n;
  }
  flow_key key() {
    flow_key k;
    // One check covers both addresses, since memcpy does none of its own; the ports and flags
    // after them are checked by get.
    need(32, "a connection key");
    std::memcpy(k.low_addr.data(), in_.data(), 16);
    std::memcpy(k.high_addr.data(), in_.data() + 16, 16);
    in_.remove_prefix(32);
    k.low_port = get<std::uint16_t>();
    k.high_port = get<std::uint16_t>();
    k.ipv6 = flag();
    k.client_is_low = flag();
    return k;
  }
  syn_fields syn() {
    syn_fields s;
    s.isn = get<std::uint32_t>();
    s.window = get<std::uint16_t>();
    s.shift = get<std::uint8_t>();
    const bool ts = flag();
    // The value is read whether or not the flag is set, because the writer always puts it;
    // skipping it would shift every later field by four bytes.
    const auto tsval = get<std::uint32_t>();
    if (ts) s.tsval = tsval;
    return s;
  }
  std::size_t left() const noexcept { return in_.size(); }
  std::string_view rest() const noexcept { return in_; }

 private:
  // Called before bytes are touched or removed, so a failed read throws with the view still
  // intact.
  void need(std::size_t n, const char* what) const {
    if (n > in_.size()) throw handover_error(std::string("truncated state: ") + what);
  }
  std::string_view in_;
};

// The fewest bytes a record of each kind takes, for counts read.
constexpr std::size_t KEY_BYTES = 32 + 2 + 2 + 2;
// The sequence number and the length prefix of an empty chunk.
constexpr std::size_t CHUNK_BYTES = 4 + 4;
// The key choice, the direction and the length prefix of an empty matcher state.
constexpr std::size_t STREAM_BYTES = 1 + 1 + 4;
// 38 + 1 + 4 + 4 + 8 = 55 bytes, the exact size of a cut record. It also sizes the cut table's
// share in most_frame, so a new field must be counted here.
constexpr std::size_t CUT_BYTES = KEY_BYTES + 1 + 4 + 4 + 8;
constexpr std::size_t ENDED_BYTES = KEY_BYTES + 4 * 4;
// A queue's counters: a few hundred at most, their names short.
constexpr std::size_t MAX_COUNTERS = 1024;
constexpr std::size_t MAX_COUNTER_NAME = 128;
// The length prefix of an empty name and the 64-bit value; most_frame adds the longest name on
// top.
constexpr std::size_t COUNTER_BYTES = 4 + 8;
// Rules with a count: a rule set holds far fewer rules than this.
constexpr std::size_t MAX_RULE_PLACES = 1U << 20;
constexpr std::size_t RULE_COUNT_BYTES = 4 + 8 + 8;
// A lower bound of 231 bytes with everything variable left empty. Above the real minimum it would
// refuse valid states; below it, a count too high is still caught by the reads that follow.
constexpr std::size_t CONNECTION_BYTES =
    KEY_BYTES + 9 + 3 * 8 + 3 * 12 + 2 + 16 + 4 + 2 * 40 + 2 * 9 + 4;
// These two bounds must rise with the enums they refer to, or a state carrying a newer value is
// refused as damaged.
constexpr std::uint8_t LAST_FLOW_STATE = 4;  // reassembly::state::rst
constexpr std::uint8_t LAST_TIMESTAMPS = 2;  // timestamps::on

// Chunks a flow may hold out of order: as many as the tracker lets one hold.
std::size_t most_chunks(std::uint32_t max_buffer) {
  // The floor of 512 applies up to a buffer of 128 KiB. With 1 MiB the bound is 1048576 / 256 =
  // 4096 chunks.
  return std::max<std::size_t>(512, max_buffer / 256);
}

// Fields carry no tags, so this order is the format: read_end must take them in the same order and
// widths, and a change here needs a new FORMAT_VERSION.
void write_end(writer& w, const end_record& e) {
  w.put(e.window);
  w.put(e.shift);
  w.flag(e.fin_seen);
  w.flag(e.fin_done);
  w.put(e.fin_at);
  w.put(e.ts);
  w.put(e.ts_recent);
  w.put(e.sent_end);
  w.put(e.acked);
  w.put(e.window_edge);
  w.flag(e.edge_known);
  w.flag(e.unconfirmed);
  w.bytes(e.copy);
  w.put(e.copy_at);
  w.put(e.passed_begin);
  w.bytes(e.passed);
}

end_record read_end(reader& r, const limits& l) {
  end_record e;
  e.window = r.get<std::uint32_t>();
  e.shift = r.get<std::uint8_t>();
  e.fin_seen = r.flag();
  e.fin_done = r.flag();
  e.fin_at = r.get<std::uint32_t>();
  e.ts = r.get<std::uint8_t>();
  // Checked while decoding, so that no number outside the known timestamp states reaches whoever
  // turns it back into one.
  if (e.ts > LAST_TIMESTAMPS) throw handover_error("bad timestamp state");
  e.ts_recent = r.get<std::uint32_t>();
  e.sent_end = r.get<std::uint32_t>();
  e.acked = r.get<std::uint32_t>();
  e.window_edge = r.get<std::uint32_t>();
  e.edge_known = r.flag();
  e.unconfirmed = r.flag();
  // A pick-up's copy is one segment; passed bytes stay within the bound
  // (past it by one segment when nothing was held before it).
  e.copy = r.bytes(0x10000, "a picked-up copy");
  e.copy_at = r.get<std::uint32_t>();
  e.passed_begin = r.get<std::uint32_t>();
  e.passed = r.bytes(static_cast<std::uint64_t>(l.max_buffer) + 0x10000, "passed bytes");
  return e;
}

void write_flow(writer& w, const flow_record& f) {
  w.put(f.next);
  w.put(f.state);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(f.chunks.size()));
  for (const auto& [seq, data] : f.chunks) {
    w.put(seq);
    w.bytes(data);
  }
}

// Two limits work together: the number of chunks, checked before memory is reserved, and their
// total bytes, checked as each one is read.
flow_record read_flow(reader& r, const limits& l) {
  flow_record f;
  f.next = r.get<std::uint32_t>();
  f.state = r.get<std::uint8_t>();
  if (f.state > LAST_FLOW_STATE) throw handover_error("bad flow state");
  const std::size_t n = r.count(most_chunks(l.max_buffer), CHUNK_BYTES, "held chunks");
  f.chunks.reserve(n);
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto seq = r.get<std::uint32_t>();
    const std::string_view data = r.bytes(0x10000, "a held chunk");
    // Summed before the copy is made, in 64 bits so that the total cannot wrap around the 32-bit
    // limit. Empty chunks add nothing here and are bounded by the count alone.
    held += data.size();
    if (held > l.max_buffer) throw handover_error("more held out of order than TCP_MAX_BUFFER");
    f.chunks.emplace_back(seq, std::string(data));
  }
  return f;
}

void write_connection(writer& w, const connection_record& c) {
  w.key(c.endpoints);
  // The order of this list is the order in which read_connection takes the nine flags; swapping
  // two would still decode, but with their meanings exchanged.
  for (const bool b : {c.half_open, c.syn_data_open, c.client_is_low, c.roles_known, c.cut,
                       c.sent_known, c.reuse_pending, c.reuse_from_low, c.reset_pending})
    w.flag(b);
  w.put(c.last_seen);
  w.put(c.reset_at);
  w.put(c.picked_up_at);
  w.syn(c.hs.client);
  w.syn(c.hs.server);
  w.syn(c.reuse);
  w.flag(c.hs.syn_seen);
  w.flag(c.hs.synack_seen);
  w.put(c.hs.syn_data);
  for (const old_receiver& o : {c.old.from_low, c.old.from_high}) {
    w.put(o.next);
    w.put(o.window);
  }
  w.put(c.in.low);
  w.put(c.in.high);
  // Both ends and both flows are written without a count, for a half-open connection too, where
  // they hold their defaults.
  for (const end_record& e : c.ends) write_end(w, e);
  for (const flow_record& f : c.flows) write_flow(w, f);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(c.streams.size()));
  for (const stream_record& s : c.streams) {
    w.put(s.which);
    w.put(s.direction);
    w.bytes(s.state);
  }
}

connection_record read_connection(reader& r, const limits& l) {
  connection_record c;
  c.endpoints = r.key();
  // The table's key does not say which side is the client; that travels in the separate
  // client_is_low flag of the record. A key with it set would not match the form the table uses.
  if (c.endpoints.client_is_low) throw handover_error("bad connection key");
  c.half_open = r.flag();
  c.syn_data_open = r.flag();
  c.client_is_low = r.flag();
  c.roles_known = r.flag();
  c.cut = r.flag();
  c.sent_known = r.flag();
  c.reuse_pending = r.flag();
  c.reuse_from_low = r.flag();
  c.reset_pending = r.flag();
  c.last_seen = r.get<std::int64_t>();
  c.reset_at = r.get<std::int64_t>();
  c.picked_up_at = r.get<std::int64_t>();
  c.hs.client = r.syn();
  c.hs.server = r.syn();
  c.reuse = r.syn();
  c.hs.syn_seen = r.flag();
  c.hs.synack_seen = r.flag();
  c.hs.syn_data = r.get<std::uint16_t>();
  // Pointers, so that the loop fills the record itself; the low side comes first, as in
  // write_connection.
  for (old_receiver* o : {&c.old.from_low, &c.old.from_high}) {
    o->next = r.get<std::uint32_t>();
    o->window = r.get<std::uint32_t>();
  }
  c.in.low = r.get<std::uint16_t>();
  c.in.high = r.get<std::uint16_t>();
  for (end_record& e : c.ends) e = read_end(r, l);
  for (flow_record& f : c.flows) f = read_flow(r, l);
  // Two keys (the roles either way) in two directions.
  const std::size_t n = r.count(4, STREAM_BYTES, "stream matchers");
  for (std::size_t i = 0; i < n; ++i) {
    stream_record s;
    s.which = r.get<std::uint8_t>();
    s.direction = r.get<std::uint8_t>();
    // The key choice and the direction each have just two values, and anything else would name a
    // matcher that cannot belong to this connection.
    if (s.which > 1 || s.direction > 1) throw handover_error("bad stream matcher");
    s.state = r.bytes(MAX_STREAM_STATE, "a stream matcher");
    c.streams.push_back(std::move(s));
  }
  return c;
}

}  // namespace

void check_build(const std::string& theirs, const std::string& ours) {
  // Cuts the text down to the part from " hyperscan " on, so "nfqfilter A hyperscan X" and
  // "nfqfilter B hyperscan X" compare equal. A text without that marker is compared whole.
  const auto hyperscan_of = [](const std::string& build) {
    const std::size_t at = build.find(" hyperscan ");
    return at == std::string::npos ? build : build.substr(at);
  };
  if (hyperscan_of(theirs) != hyperscan_of(ours)) {
    throw handover_error("state of another Hyperscan build (" + theirs + ")");
  }
}

// Five sections, each led by a 32-bit count: connections, cuts, ended connections, counters, rule
// counts. An empty section is still written as a zero count, so a part with connections alone
// decodes by the same path as the last one.
std::string encode(const queue_state& s) {
  std::string out;
  writer w(out);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(s.connections.size()));
  for (const connection_record& c : s.connections) write_connection(w, c);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(s.cuts.size()));
  for (const cut_record& c : s.cuts) {
    w.key(c.key);
    w.flag(c.sender_is_low);
    w.put(c.seq);
    w.put(c.fin_seq);
    w.put(c.expires);
  }
  w.put<std::uint32_t>(static_cast<std::uint32_t>(s.ended.size()));
  for (const ended_record& e : s.ended) {
    w.key(e.key);
    for (const old_receiver& o : {e.old.from_low, e.old.from_high}) {
      w.put(o.next);
      w.put(o.window);
    }
  }
  w.put<std::uint32_t>(static_cast<std::uint32_t>(s.counters.size()));
  for (const counter_record& k : s.counters) {
    w.bytes(k.name);
    w.put(k.value);
  }
  w.put<std::uint32_t>(static_cast<std::uint32_t>(s.rule_counts.size()));
  for (const matcher::rule_count& k : s.rule_counts) {
    w.put(k.at);
    w.put(k.blocks);
    w.put(k.alerts);
  }
  return out;
}

// Mirrors encode section by section. Any failure throws out of the whole call, so a caller never
// gets a queue_state that is half filled.
queue_state decode(std::string_view body, const limits& l) {
  reader r(body);
  queue_state s;
  const std::size_t n = r.count(l.max_connections, CONNECTION_BYTES, "connections");
  s.connections.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.connections.push_back(read_connection(r, l));
  const std::size_t cuts = r.count(l.max_cuts, CUT_BYTES, "cut connections");
  s.cuts.reserve(cuts);
  for (std::size_t i = 0; i < cuts; ++i) {
    cut_record c;
    c.key = r.key();
    c.sender_is_low = r.flag();
    c.seq = r.get<std::uint32_t>();
    c.fin_seq = r.get<std::uint32_t>();
    c.expires = r.get<std::int64_t>();
    s.cuts.push_back(c);
  }
  const std::size_t ended = r.count(l.max_ended, ENDED_BYTES, "connections ended unseen");
  s.ended.reserve(ended);
  for (std::size_t i = 0; i < ended; ++i) {
    ended_record e;
    e.key = r.key();
    // As for a followed connection, the key must be in the form that leaves the client's side out.
    if (e.key.client_is_low) throw handover_error("bad key of a connection ended unseen");
    for (old_receiver* o : {&e.old.from_low, &e.old.from_high}) {
      o->next = r.get<std::uint32_t>();
      o->window = r.get<std::uint32_t>();
    }
    s.ended.push_back(e);
  }
  const std::size_t counters = r.count(MAX_COUNTERS, COUNTER_BYTES, "counters");
  s.counters.reserve(counters);
  for (std::size_t i = 0; i < counters; ++i) {
    counter_record k;
    // The name is copied out of the view, so the record does not depend on the frame's buffer.
    k.name = r.bytes(MAX_COUNTER_NAME, "a counter's name");
    k.value = r.get<std::uint64_t>();
    s.counters.push_back(std::move(k));
  }
  const std::size_t rules = r.count(MAX_RULE_PLACES, RULE_COUNT_BYTES, "rule counts");
  s.rule_counts.reserve(rules);
  for (std::size_t i = 0; i < rules; ++i) {
    matcher::rule_count k;
    k.at = r.get<std::uint32_t>();
    k.blocks = r.get<std::uint64_t>();
    k.alerts = r.get<std::uint64_t>();
    s.rule_counts.push_back(k);
  }
  // Leftover bytes mean that the two sides disagree about the layout, even if each field read so
  // far looked valid.
  if (r.left() != 0) throw handover_error("bytes past the end of a queue's state");
  return s;
}

void write_header(std::string& out, const header& h) {
  // The variable part is built apart because its length has to stand in front of it.
  std::string rest;
  writer r(rest);
  r.bytes(h.build);
  r.bytes(h.rules);
  r.put(h.queues);
  out.append(MAGIC);
  writer w(out);
  w.put(FORMAT_VERSION);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(rest.size()));
  out += rest;
}

std::size_t header_size(std::string_view start) {
  // substr shortens its result when the input is short, so fewer than eight bytes compare unequal
  // and end in this error. Past this check the input is known to hold the whole magic.
  if (start.substr(0, MAGIC.size()) != MAGIC)
    throw handover_error("not a filter's state (no magic)");
  reader r(start.substr(MAGIC.size()));
  // The version is judged before the length is read, since what follows it may mean something else
  // in another format.
  const auto version = r.get<std::uint32_t>();
  if (version != FORMAT_VERSION) {
    throw handover_error("state of format version " + std::to_string(version) +
                         ", this filter reads " + std::to_string(FORMAT_VERSION));
  }
  const auto length = r.get<std::uint32_t>();
  // The most write_header's layout can need within the limits: two texts of MAX_TEXT with their
  // length prefixes, and the queue count. It keeps a damaged length from making read_state wait
  // for and buffer bytes that do not exist.
  if (length > 2 * (4 + MAX_TEXT) + 4)
    throw handover_error("a header longer than this filter takes");
  return HEADER_START + length;
}

// Advances `in` only at the very end, so after a throw the caller's view still starts at the
// magic.
header read_header(std::string_view& in) {
  const std::size_t size = header_size(in.substr(0, HEADER_START));
  if (in.size() < size) throw handover_error("truncated state: the header");
  reader r(in.substr(HEADER_START, size - HEADER_START));
  header h;
  h.build = r.bytes(MAX_TEXT, "the build");
  h.rules = r.bytes(MAX_TEXT, "the rules");
  h.queues = r.get<std::uint32_t>();
  if (r.left() != 0) throw handover_error("bytes past the end of the header");
  in.remove_prefix(size);
  return h;
}

// Head, body, checksum. The checksum covers the body alone; the index, the last flag and the
// length are checked by their own rules on reading.
void write_frame(std::string& out, std::uint32_t index, bool last, std::string_view body) {
  writer w(out);
  w.put(index);
  w.flag(last);
  w.put<std::uint64_t>(body.size());
  out.append(body);
  w.put(checksum(body));
}

frame_head read_frame_head(std::string_view head, std::uint64_t most) {
  reader r(head);
  frame_head h;
  h.index = r.get<std::uint32_t>();
  h.last = r.flag();
  h.length = r.get<std::uint64_t>();
  // Refused before anyone adds to the length or reserves memory for it. With a bound from
  // most_frame, adding FRAME_TAIL to it later cannot wrap.
  if (h.length > most) {
    throw handover_error("a frame of queue " + std::to_string(h.index) +
                         " longer than this filter takes");
  }
  return h;
}

std::string_view check_frame(std::string_view body_and_checksum, std::uint32_t index) {
  if (body_and_checksum.size() < FRAME_TAIL)
    throw handover_error("truncated state of queue " + std::to_string(index));
  const std::string_view body = body_and_checksum.substr(0, body_and_checksum.size() - FRAME_TAIL);
  // The last eight bytes are the stored checksum, and a reader is used so that they are decoded
  // little-endian as they were written.
  reader tail(body_and_checksum.substr(body.size()));
  if (tail.get<std::uint64_t>() != checksum(body))
    throw handover_error("the state of queue " + std::to_string(index) + " fails its checksum");
  return body;
}

// The body returned is a view into the caller's bytes, which must stay in place while the frame is
// used. `in` moves on to the next frame only once this one has passed its checks.
frame read_frame(std::string_view& in, std::uint64_t most) {
  if (in.size() < FRAME_HEAD) throw handover_error("truncated state: a frame's head");
  const frame_head h = read_frame_head(in.substr(0, FRAME_HEAD), most);
  // The subtraction cannot go below zero, as the size of the head was checked above.
  if (in.size() - FRAME_HEAD < h.length + FRAME_TAIL)
    throw handover_error("truncated state of queue " + std::to_string(h.index));
  frame f{h.index, h.last, check_frame(in.substr(FRAME_HEAD, h.length + FRAME_TAIL), h.index)};
  in.remove_prefix(FRAME_HEAD + h.length + FRAME_TAIL);
  return f;
}

std::uint64_t most_frame(const limits& l) noexcept {
  // A connection holds at most its passed bytes and its out-of-order data
  // each way, each bounded by TCP_MAX_BUFFER (and a segment past it), beside
  // its record and up to four stream matchers.
  const std::uint64_t one =
      4 * (static_cast<std::uint64_t>(l.max_buffer) + 0x10000) + 4 * (MAX_STREAM_STATE + 8) + 4096;
  // A part ends once it holds PART_BYTES of such bytes, or PART_CONNECTIONS.
  const std::uint64_t part = PART_BYTES + one + PART_CONNECTIONS * std::uint64_t{4096};
  // The last frame: the cut table, the connections ended unseen, counters.
  const std::uint64_t rest = part + l.max_cuts * CUT_BYTES + l.max_ended * ENDED_BYTES +
                             MAX_COUNTERS * (COUNTER_BYTES + MAX_COUNTER_NAME) +
                             MAX_RULE_PLACES * RULE_COUNT_BYTES;
  // With a max_buffer of 1 MiB, one connection comes to 4456448 + 4194336 + 4096 = 8654880 bytes,
  // and a part to 4194304 + 8654880 + 8388608 = 21237792. The tables of the last frame are added
  // to that for every frame, since the bound is checked without regard to which frame is the last.
  return rest;
}

namespace {

// The state as it comes, read to the bytes each step needs, within one
// deadline for the whole.
class state_reader {
 public:
  using clock = std::chrono::steady_clock;
  // The deadline is fixed here, once, so a sender that trickles bytes cannot extend it: later
  // reads get only the time that is left.
  state_reader(int fd, std::chrono::milliseconds timeout)
      : fd_(fd), until_(clock::now() + timeout), timeout_(timeout) {}

  // The next `n` bytes, or fewer when the state ends first.
  std::string_view read(std::size_t n) {
    // The one buffer is reused, so each call invalidates the view the previous call returned.
    // Callers must copy or finish with it first.
    buffer_.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until_ - clock::now()).count();
      if (left <= 0) {
        throw handover_error("no state within HANDOVER_TIMEOUT_MS (" +
                             std::to_string(timeout_.count()) + " ms)");
      }
      pollfd p{fd_, POLLIN, 0};
      // An interrupted poll leaves revents at the 0 it was set to, so both a signal and an expired
      // wait reach the `continue` below, and the loop works out the remaining time anew.
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
        throw handover_error(std::strerror(errno));
      if (p.revents == 0) continue;
      // Reached for a hang-up or an error as well as for data: read then gives the remaining
      // bytes, the end of the state or the errno to report.
      const ssize_t r = ::read(fd_, buffer_.data() + got, n - got);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) throw handover_error(std::strerror(errno));
      // The end of the input is not an error at this level; the caller sees fewer bytes than it
      // asked for and decides what that means.
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return std::string_view(buffer_).substr(0, got);
  }

 private:
  int fd_;
  clock::time_point until_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

}  // namespace

void read_state(int fd, std::chrono::milliseconds timeout, const limits& l,
                const std::function<void(const header&)>& check,
                const std::function<void(std::uint32_t, const queue_state&)>& take) {
  state_reader in(fd, timeout);
  // Copied into a string because the next read reuses the buffer. If the input ended early,
  // header_size throws on the short text before its length is used.
  std::string head(in.read(HEADER_START));
  head += in.read(header_size(head) - HEADER_START);
  std::string_view head_view = head;
  const header h = read_header(head_view);
  // Runs before anything is sized by the queue count or any frame is read, so a refusal here costs
  // nothing and `take` is never called.
  check(h);
  const std::uint64_t most = most_frame(l);
  // Frames of different queues may come interleaved; this records which queues have sent their
  // last. With a queue count of 0 the loop is skipped and only the end of the input is expected.
  std::vector<bool> ended(h.queues, false);
  std::size_t queues_left = h.queues;
  while (queues_left > 0) {
    const std::string_view head_bytes = in.read(FRAME_HEAD);
    if (head_bytes.empty()) {
      throw handover_error("truncated state: " + std::to_string(queues_left) +
                           " queues' states did not end");
    }
    // The head is decoded into plain values before the next read overwrites the bytes it came
    // from.
    const frame_head f = read_frame_head(head_bytes, most);
    // The range test comes first, because it guards the lookup in `ended`. A frame after a queue's
    // last would also make queues_left count that queue twice.
    if (f.index >= h.queues || ended[f.index]) {
      throw handover_error("a frame of queue " + std::to_string(f.index) +
                           (f.index >= h.queues ? ", beyond the queues" : " after its last"));
    }
    const std::string_view rest = in.read(f.length + FRAME_TAIL);
    if (rest.size() < f.length + FRAME_TAIL)
      throw handover_error("truncated state of queue " + std::to_string(f.index));
    // The checksum is compared before decoding and decoding is finished before `take` runs, so
    // each part handed on is whole. The reference it gets is to a temporary that is gone after the
    // call.
    take(f.index, decode(check_frame(rest, f.index), l));
    if (f.last) {
      ended[f.index] = true;
      --queues_left;
    }
  }
  // Asking for one more byte waits for the end of the input, so the sender must close its side
  // before the deadline, or this ends in the timeout error.
  if (!in.read(1).empty()) throw handover_error("bytes past the last queue's state");
}

// Example: 40 bytes fill one round of four 8-byte words, and the last 8 go in one by one. Both
// filters must compute it alike, so a change to any constant or step here needs a new
// FORMAT_VERSION.
std::uint64_t checksum(std::string_view bytes) noexcept {
  constexpr std::uint64_t PRIME = 0x100000001b3ULL;
  std::uint64_t lane[4] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9ce484222325cbf2ULL,
                           0x2325cbf29ce48422ULL};
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 32; p += 32, n -= 32) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t word = 0;
      // memcpy avoids an unaligned load, as a body may start at any address. The word takes the
      // host's byte order, unlike the encoded fields, so both sides must share it.
      std::memcpy(&word, p + 8 * i, 8);
      lane[i] = (lane[i] ^ word) * PRIME;
    }
  }
  // The different multipliers keep equal changes in two lanes from simply cancelling, and the size
  // is mixed in so that inputs of different lengths start the tail from different values.
  std::uint64_t h = lane[0] ^ (lane[1] * 3) ^ (lane[2] * 5) ^ (lane[3] * 7) ^ bytes.size();
  for (; n > 0; ++p, --n) {
    h ^= static_cast<unsigned char>(*p);
    h *= PRIME;
  }
  return h;
}

}  // namespace nfq::handover
