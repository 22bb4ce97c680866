// The decoders' names as a configuration writes them, both ways.
#include "pkg/resolve/decoder.hpp"

#include <gtest/gtest.h>

namespace kestrix::resolve {
namespace {

// The loop walks this table and not the enum, so a new decoder goes unchecked until it has a row
// of its own.
TEST(Decoder, NamesReadBackAsTheirDecoder) {
  const struct {
    const char* name;
    Decoder decoder;
  } cases[] = {
      {"none", Decoder::kNone},     {"cgroup", Decoder::kCgroup},   {"errno", Decoder::kErrno},
      {"signal", Decoder::kSignal}, {"syscall", Decoder::kSyscall}, {"uid", Decoder::kUid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecoder(c.name), c.decoder) << c.name;
    EXPECT_EQ(DecoderName(c.decoder), c.name) << c.name;
  }
}

TEST(Decoder, RefusesOtherNames) {
  // Matching is exact: case, a space at either end, a plural or a longer word each make a name
  // unknown, and so does no text.
  for (const char* name : {"", "Errno", "UID", "errno ", " uid", "uids", "cgroup_id", "user"}) {
    EXPECT_EQ(ParseDecoder(name), std::nullopt) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace kestrix::resolve
