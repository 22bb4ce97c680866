/*
 * Carries frames over a stream socket and packs the fields inside them. SendFrame writes a fixed
 * header, the payload and any descriptors, and ReceiveFrame reads the header first to learn how
 * much payload to wait for. Fields appends values to a growing string, and FieldReader takes them
 * off the front of a view in the same order. Numbers in both layers are little-endian through
 * PutLe and GetLe, whatever the machine's own byte order.
 */
#include "internal/privsep/wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/sys/spawn.hpp"

namespace kestrix::privsep {
namespace {

// payload length (u32), call (u32), kind (u16), descriptors (u16)
constexpr size_t kHeaderBytes = 12;

// The lowest byte goes first: 0x0102 in four bytes becomes 02 01 00 00. Bits of v beyond n bytes
// are dropped without notice, so v has to fit.
void PutLe(char* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t GetLe(const char* in, size_t n) {
  uint64_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte 0xff would otherwise widen to
  // all ones and overwrite the higher bytes.
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

errors::Error SocketError(std::string_view op, int err) {
  return errors::Errorf("{} the socket between the two sides: {}", op, sys::ErrnoText(err));
}

// Reads exactly `n` bytes; the descriptors of the first read go to `fds`.
errors::Error ReadExactly(int sock, char* out, size_t n, std::vector<sys::UniqueFd>* fds) {
  size_t got = 0;
  while (got < n) {
    iovec iov{.iov_base = out + got, .iov_len = n - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fds != nullptr) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    // Received descriptors are marked close-on-exec as they arrive, leaving no moment in which a
    // program started by another thread could inherit them.
    const ssize_t r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SocketError("read from", errno);
    if (fds != nullptr) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the control header too: taking off CMSG_LEN(0) for three descriptors
        // leaves 12 bytes, thus 3 with a four-byte int.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          // Each descriptor gets an owner before the truncation check below, so an early return
          // does not leak those that did arrive.
          fds->emplace_back(fd);
        }
      }
      if ((msg.msg_flags & MSG_CTRUNC) != 0)
        return errors::Errorf("too many descriptors in a frame");
      fds = nullptr;  // descriptors come with the first bytes only
    }
    if (r == 0) {
      return got == 0
                 ? errors::Error(errors::Code::kClosed, "the socket between the two sides closed")
                 : errors::Errorf("the socket between the two sides closed within a frame");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

// The descriptors remain the caller's, since the kernel passes duplicates. One frame may need
// several sendmsg calls, so two threads must not send on the same socket at once, or their bytes
// would mix. Both limits are checked before anything is written.
errors::Error SendFrame(int sock, Header header, std::string_view payload,
                        const std::vector<int>& fds) {
  if (payload.size() > kMaxPayload)
    return errors::Errorf("a frame of {} bytes is too long", payload.size());
  if (fds.size() > static_cast<size_t>(kMaxFds))
    return errors::Errorf("too many descriptors in a frame");
  char head[kHeaderBytes];
  PutLe(head, payload.size(), 4);
  PutLe(head + 4, header.call, 4);
  PutLe(head + 8, header.kind, 2);
  PutLe(head + 10, fds.size(), 2);
  iovec iov[2] = {{.iov_base = head, .iov_len = kHeaderBytes},
                  {.iov_base = const_cast<char*>(payload.data()), .iov_len = payload.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  if (!fds.empty()) {
    msg.msg_control = control;
    // The buffer has room for kMaxFds, but only the part in use is announced. CMSG_SPACE includes
    // the padding after the data; cmsg_len below must not.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  size_t total = kHeaderBytes + payload.size();
  size_t sent = 0;
  while (sent < total) {
    // Without MSG_NOSIGNAL, writing after the other side has gone would raise SIGPIPE; this way it
    // comes back as an error.
    const ssize_t w = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SocketError("write to", errno);
    sent += static_cast<size_t>(w);
    // What is left goes without the descriptors, which went with the first bytes.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    size_t skip = static_cast<size_t>(w);
    // Steps over what was sent. If 40 bytes of a 112-byte frame went out, the 12-byte header is
    // passed and the payload moves on by 28, leaving 72. An empty payload is dropped together with
    // the header.
    while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
      skip -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
      msg.msg_iov[0].iov_len -= skip;
    }
  }
  return {};
}

errors::Result<Frame> ReceiveFrame(int sock) {
  char head[kHeaderBytes];
  Frame frame;
  // The descriptors are collected with the header because SendFrame attaches them to its first
  // bytes.
  if (errors::Error err = ReadExactly(sock, head, kHeaderBytes, &frame.fds)) return err;
  const uint64_t length = GetLe(head, 4);
  frame.header.call = static_cast<uint32_t>(GetLe(head + 4, 4));
  frame.header.kind = static_cast<uint16_t>(GetLe(head + 8, 2));
  const uint64_t fdCount = GetLe(head + 10, 2);
  // The length comes from the other side, so it is bounded before the payload is sized by it.
  if (length > kMaxPayload) return errors::Errorf("a frame of {} bytes is too long", length);
  if (fdCount != frame.fds.size()) {
    return errors::Errorf("a frame says {} descriptors and carries {}", fdCount, frame.fds.size());
  }
  frame.payload.resize(length);
  if (length > 0) {
    if (errors::Error err = ReadExactly(sock, frame.payload.data(), length, nullptr)) {
      // The header has already been read, so an end here cuts a frame short. The kClosed code is
      // replaced to keep callers from taking it for an orderly end between frames.
      return err.IsClosed()
                 ? errors::Errorf("the socket between the two sides closed within a frame")
                 : err;
    }
  }
  return frame;
}

Fields& Fields::U8(uint8_t v) {
  bytes.push_back(static_cast<char>(v));
  return *this;
}

Fields& Fields::U32(uint32_t v) {
  char b[4];
  PutLe(b, v, 4);
  bytes.append(b, 4);
  return *this;
}

Fields& Fields::U64(uint64_t v) {
  char b[8];
  PutLe(b, v, 8);
  bytes.append(b, 8);
  return *this;
}

// The length goes before the bytes and no terminator follows, so a string may contain zero bytes:
// "ab" becomes 02 00 00 00 61 62.
Fields& Fields::Str(std::string_view v) {
  U32(static_cast<uint32_t>(v.size()));
  bytes.append(v);
  return *this;
}

Fields& Fields::Strs(const std::vector<std::string>& v) {
  U32(static_cast<uint32_t>(v.size()));
  for (const std::string& s : v) Str(s);
  return *this;
}

// The result is a view into the payload, not a copy, so the payload must outlive it. When too few
// bytes are left, nothing is consumed.
bool FieldReader::take(size_t n, std::string_view& out) {
  if (rest_.size() < n) return false;
  out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

bool FieldReader::U8(uint8_t& v) {
  std::string_view b;
  if (!take(1, b)) return false;
  v = static_cast<uint8_t>(b[0]);
  return true;
}

bool FieldReader::U32(uint32_t& v) {
  std::string_view b;
  if (!take(4, b)) return false;
  v = static_cast<uint32_t>(GetLe(b.data(), 4));
  return true;
}

bool FieldReader::U64(uint64_t& v) {
  std::string_view b;
  if (!take(8, b)) return false;
  v = GetLe(b.data(), 8);
  return true;
}

bool FieldReader::I64(int64_t& v) {
  uint64_t u = 0;
  if (!U64(u)) return false;
  v = static_cast<int64_t>(u);
  return true;
}

bool FieldReader::Str(std::string& v) {
  uint32_t n = 0;
  std::string_view b;
  // The length is checked against the bytes that remain before anything is copied. If it is too
  // large, the four length bytes are already consumed, so reading cannot resume after a failure.
  if (!U32(n) || !take(n, b)) return false;
  v.assign(b);
  return true;
}

bool FieldReader::Strs(std::vector<std::string>& v, size_t max) {
  uint32_t n = 0;
  // A count above max fails before v is cleared; a failure further on leaves v with the strings
  // read so far.
  if (!U32(n) || n > max) return false;
  v.clear();
  for (uint32_t i = 0; i < n; ++i) {
    std::string s;
    if (!Str(s)) return false;
    v.push_back(std::move(s));
  }
  return true;
}

}  // namespace kestrix::privsep
