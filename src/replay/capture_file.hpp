// SPDX-License-Identifier: GPL-2.0-or-later
// A capture file read frame by frame (libpcap: pcap and pcapng), each frame
// taken down to the IP packet it carries, as a host's IP layer would take
// it: Ethernet (with 802.1Q and 802.1ad tags), Linux cooked captures (SLL
// and SLL2) and raw IP. The link layer's padding is left out, and a frame
// whose IP packet is longer than the frame is not one the kernel would
// pass on (ip_rcv, ipv6_rcv): it holds no packet here either.
//
// One reader per file, used by one thread.
//
//   capture_file capture("monday.pcapng");          // throws capture_error
//   while (const capture_frame* f = capture.next())  // throws capture_error
//     if (f->ip != nullptr) replay(f->ip, f->length, f->wire_length);
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct pcap;

namespace nfq {

// A file that cannot be opened or read on; what() says why, with the file's name.
class capture_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct capture_frame {
  std::uint64_t number = 0;  // from 1, in file order
  std::int64_t seconds = 0;  // the capture's timestamp
  std::uint32_t nanoseconds = 0;
  const std::uint8_t* ip = nullptr;  // the IP packet; null when the frame holds none
  std::uint32_t length = 0;          // bytes of it in the file
  std::uint32_t wire_length = 0;     // its length as sent (above `length` when the capture cut it)
};

class capture_file {
 public:
  // Opens `path`; a file libpcap cannot read, or of a link type other than
  // the ones above, throws capture_error.
  explicit capture_file(const std::string& path);
  ~capture_file();
  capture_file(const capture_file&) = delete;
  capture_file& operator=(const capture_file&) = delete;

  // The next frame, valid until the next call; null at the end of the file.
  // Throws capture_error for a file that ends inside a record or is corrupt.
  const capture_frame* next();

  // The link type's name ("EN10MB", "LINUX_SLL2", ...), as libpcap names it.
  std::string_view link_name() const noexcept { return link_name_; }

 private:
  void take_ip(const std::uint8_t* bytes, std::uint32_t captured, std::uint32_t wire);

  std::string path_;
  pcap* pcap_ = nullptr;
  int link_ = 0;
  std::string link_name_;
  capture_frame frame_;
};

}  // namespace nfq
