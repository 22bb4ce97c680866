// The frames the two sides of kestrix exchange over their socket, and the fields inside them.
// A frame is a header (the payload's length, a call number that pairs a reply with its request,
// the kind of message, how many descriptors come with it) and the payload; descriptors travel
// with the frame's first byte (SCM_RIGHTS).
//
//   Fields out;
//   out.Str(path).U64(maxBytes);
//   SendFrame(sock, {.call = 7, .kind = kRead}, out.bytes, {});
//   errors::Result<Frame> in = ReceiveFrame(sock);
//   FieldReader r(in.value().payload);
//   std::string path; uint64_t max;
//   if (!r.Str(path) || !r.U64(max) || !r.Done()) ...;   // malformed
//
// Every read is bounds-checked: a frame that is too long, a field that runs past the payload or
// a payload with bytes left over is refused, never trusted. Send and receive are safe from
// different threads, not each from two at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::privsep {

// The largest payload either side takes: a script (4 MiB at most) with room to spare.
inline constexpr uint32_t kMaxPayload = 8u << 20;
// The most descriptors one frame carries.
inline constexpr int kMaxFds = 3;

struct Header {
  uint32_t call = 0;
  uint16_t kind = 0;
};

struct Frame {
  Header header;
  std::string payload;
  std::vector<sys::UniqueFd> fds;
};

// Writes one frame whole; fails when the socket does.
errors::Error SendFrame(int sock, Header header, std::string_view payload,
                        const std::vector<int>& fds);
// Reads one frame whole. Fails on a malformed header, a payload above kMaxPayload, more than
// kMaxFds descriptors, or the socket's end (Code::kClosed).
errors::Result<Frame> ReceiveFrame(int sock);

// Fields, little-endian; a string is its length (u32) and its bytes.
class Fields {
 public:
  Fields& U8(uint8_t v);
  Fields& U32(uint32_t v);
  Fields& U64(uint64_t v);
  Fields& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  Fields& Str(std::string_view v);
  Fields& Strs(const std::vector<std::string>& v);
  std::string bytes;
};

class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}
  bool U8(uint8_t& v);
  bool U32(uint32_t& v);
  bool U64(uint64_t& v);
  bool I64(int64_t& v);
  bool Str(std::string& v);
  // At most `max` strings.
  bool Strs(std::vector<std::string>& v, size_t max);
  // Whether every byte has been read; how many are left.
  bool Done() const { return rest_.empty(); }
  size_t Rest() const { return rest_.size(); }

 private:
  bool take(size_t n, std::string_view& out);
  std::string_view rest_;
};

}  // namespace kestrix::privsep
