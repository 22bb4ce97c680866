/*
 * Sends frames over a socket pair and reads them back, then does the same for the typed fields
 * inside a payload. SendFrame and ReceiveFrame carry a header, the payload bytes and open
 * descriptors, while Fields and FieldReader write and read the values within a payload. Malformed
 * input is written to the socket as raw bytes, and the error text tells which check refused it.
 */
#include "internal/privsep/wire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/privsep/messages.hpp"

namespace kestrix::privsep {
namespace {

// Two connected stream sockets, closed when the pair goes out of scope. A test can close one end
// early with reset().
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  sys::UniqueFd a, b;
};

TEST(Wire, AFrameCarriesItsPayloadAndDescriptorsWhole) {
  Pair sock;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  sys::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // Larger than a socket's buffer: the frame goes in several writes, the descriptor with the
  // first.
  const std::string payload(3u << 20, 'x');
  // A thread of its own, because the send blocks once the socket's buffer is full and goes on only
  // as the other end reads. Sending and receiving 3 MiB in turn on one thread would hang.
  std::thread sender([&] {
    EXPECT_FALSE(SendFrame(sock.a.get(), {.call = 7, .kind = kRead}, payload, {writeEnd.get()}));
  });
  errors::Result<Frame> frame = ReceiveFrame(sock.b.get());
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  sender.join();
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame.value().header.call, 7u);
  EXPECT_EQ(frame.value().header.kind, kRead);
  EXPECT_EQ(frame.value().payload, payload);
  ASSERT_EQ(frame.value().fds.size(), 1u);
  // The descriptor received is the pipe's write end: what goes in comes out of the read end.
  ASSERT_EQ(::write(frame.value().fds[0].get(), "ok", 2), 2);
  char got[2];
  ASSERT_EQ(::read(readEnd.get(), got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
}

TEST(Wire, RefusesWhatIsNotAFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The length 12 is passed because the bytes contain zeros, at which a plain C string would end.
  const std::string tooLong(
      "\xff\xff\xff\x7f"
      "\x01\0\0\0"
      "\x01\0"
      "\0\0",
      12);
  const std::string saysFds(
      "\0\0\0\0"
      "\x01\0\0\0"
      "\x01\0"
      "\x02\0",
      12);
  // The header announces 8 bytes of payload and 3 follow: 12 + 3 = 15.
  const std::string cutShort(
      "\x08\0\0\0"
      "\x01\0\0\0"
      "\x01\0"
      "\0\0"
      "abc",
      15);
  for (const Case& c :
       {Case{"too long", tooLong, "too long"}, Case{"descriptors it lacks", saysFds, "carries 0"},
        Case{"cut short", cutShort, "closed within a frame"}, Case{"closed", "", "sides closed"}}) {
    Pair sock;
    ASSERT_EQ(::write(sock.a.get(), c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    // What was written stays readable after the close, and the end of the stream follows it.
    // Without the close, the last two cases would wait for more bytes.
    sock.a.reset();
    errors::Result<Frame> frame = ReceiveFrame(sock.b.get());
    ASSERT_FALSE(frame.ok()) << c.name;
    EXPECT_NE(frame.error().message().find(c.error), std::string::npos)
        << c.name << ": " << frame.error().message();
  }
}

TEST(Wire, FieldsReadBackAndNeverPastTheirEnd) {
  Fields out;
  // The 64-bit value lies above the 32-bit range, so cutting it short would show. The list has an
  // empty string in the middle.
  out.U8(1).U32(0xdeadbeef).U64(uint64_t{1} << 40).Str("path").Strs({"a", "", "b"});
  FieldReader in(out.bytes);
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::string s;
  std::vector<std::string> v;
  ASSERT_TRUE(in.U8(u8) && in.U32(u32) && in.U64(u64) && in.Str(s) && in.Strs(v, 3));
  EXPECT_TRUE(in.Done());
  EXPECT_EQ(u32, 0xdeadbeef);
  EXPECT_EQ(u64, uint64_t{1} << 40);
  EXPECT_EQ(s, "path");
  EXPECT_EQ(v, (std::vector<std::string>{"a", "", "b"}));

  // A string longer than what is left, and a list longer than allowed.
  FieldReader past(std::string_view("\x05\0\0\0abc", 7));
  // The prefix promises 5 bytes and 3 are left.
  EXPECT_FALSE(past.Str(s));
  // The list is the last thing written: 4 bytes of count, then a 4-byte length before each string,
  // so 4 + 5 + 4 + 5 = 18.
  const std::string list = out.bytes.substr(out.bytes.size() - 18);
  FieldReader many(list);
  // The same three strings were accepted above with a limit of 3.
  EXPECT_FALSE(many.Strs(v, 2));
}

}  // namespace
}  // namespace kestrix::privsep
