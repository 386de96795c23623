// SPDX-License-Identifier: GPL-2.0-or-later
#include "replay/capture_file.hpp"

#include <pcap/pcap.h>

#include <algorithm>

#include "packet/ground/wire_bytes.hpp"

namespace nfq {

namespace {

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86dd;

// VLAN tags that may stand before the ethertype: 802.1Q, 802.1ad, and the
// older 0x9100 of stacked tags.
bool vlan_tag(std::uint16_t type) { return type == 0x8100 || type == 0x88a8 || type == 0x9100; }

// Where the link header ends and what it says comes next: the ethertype's
// offset (the frame's first bytes for raw IP: `type_at` is then -1).
struct link_layout {
  int type_at;
  std::uint32_t header;
};

bool supported(int link, link_layout& out) {
  switch (link) {
    case DLT_EN10MB:
      out = {12, 14};
      return true;
    case DLT_LINUX_SLL:
      out = {14, 16};
      return true;
    case DLT_LINUX_SLL2:
      out = {0, 20};
      return true;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
      out = {-1, 0};
      return true;
    default:
      return false;
  }
}

}  // namespace

capture_file::capture_file(const std::string& path) : path_(path) {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_ = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  if (pcap_ == nullptr) throw capture_error(path + ": " + error);
  link_ = pcap_datalink(pcap_);
  const char* name = pcap_datalink_val_to_name(link_);
  link_name_ = name != nullptr ? name : "link type " + std::to_string(link_);
  link_layout layout{};
  if (!supported(link_, layout)) {
    pcap_close(pcap_);
    pcap_ = nullptr;
    throw capture_error(path + ": " + link_name_ +
                        " frames are not read (Ethernet, Linux cooked and raw IP captures are)");
  }
}

capture_file::~capture_file() {
  if (pcap_ != nullptr) pcap_close(pcap_);
}

const capture_frame* capture_file::next() {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int rc = pcap_next_ex(pcap_, &header, &data);
  if (rc == PCAP_ERROR_BREAK) return nullptr;  // the end of the file
  if (rc != 1) {
    throw capture_error(path_ + ": after frame " + std::to_string(frame_.number) + ": " +
                        pcap_geterr(pcap_));
  }
  frame_.number += 1;
  frame_.seconds = header->ts.tv_sec;
  frame_.nanoseconds = static_cast<std::uint32_t>(header->ts.tv_usec);  // nanoseconds, as opened
  frame_.ip = nullptr;
  frame_.length = frame_.wire_length = 0;

  link_layout layout{};
  supported(link_, layout);
  const std::uint32_t captured = header->caplen;
  const std::uint32_t wire = std::max(header->len, header->caplen);
  if (layout.type_at < 0) {
    take_ip(data, captured, wire);
    return &frame_;
  }
  std::uint32_t at = static_cast<std::uint32_t>(layout.type_at);
  std::uint32_t ip = layout.header;
  if (captured < ip) return &frame_;
  std::uint16_t type = wire::load16(data + at);
  // Tags stand between the addresses and the ethertype, 4 bytes each.
  while (vlan_tag(type) && captured >= ip + 4) {
    at = ip + 2;
    ip += 4;
    type = wire::load16(data + at);
  }
  if (type == ETHERTYPE_IPV4 || type == ETHERTYPE_IPV6)
    take_ip(data + ip, captured - ip, wire - ip);
  return &frame_;
}

void capture_file::take_ip(const std::uint8_t* bytes, std::uint32_t captured, std::uint32_t wire) {
  std::uint32_t total = 0;
  if (captured >= 20 && (bytes[0] >> 4) == 4) {
    total = wire::load16(bytes + 2);
    if (total < (bytes[0] & 0x0fu) * 4u || total < 20) return;
  } else if (captured >= 40 && (bytes[0] >> 4) == 6) {
    const std::uint32_t payload = wire::load16(bytes + 4);
    total = payload == 0 ? wire : 40 + payload;  // 0: a jumbogram, as long as its frame
  } else {
    return;
  }
  if (total > wire) return;
  frame_.ip = bytes;
  frame_.length = std::min(captured, total);
  frame_.wire_length = total;
}

}  // namespace nfq
