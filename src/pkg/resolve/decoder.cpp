/*
 * Both directions scan one table of pairs linearly, so a name that parses to a decoder is the name
 * that decoder gives back.
 */
#include "pkg/resolve/decoder.hpp"

#include <array>
#include <utility>

namespace kestrix::resolve {
namespace {

// A new enumerator needs a row here and the size raised: without the row its name never parses and
// DecoderName calls it "none".
constexpr std::array<std::pair<Decoder, std::string_view>, 6> kDecoderNames{{
    {Decoder::kNone, "none"},
    {Decoder::kCgroup, "cgroup"},
    {Decoder::kErrno, "errno"},
    {Decoder::kSignal, "signal"},
    {Decoder::kSyscall, "syscall"},
    {Decoder::kUid, "uid"},
}};

}  // namespace

std::optional<Decoder> ParseDecoder(std::string_view name) {
  for (const auto& [decoder, known] : kDecoderNames) {
    if (known == name) return decoder;
  }
  return std::nullopt;
}

std::string_view DecoderName(Decoder decoder) {
  for (const auto& [known, name] : kDecoderNames) {
    if (known == decoder) return name;
  }
  return "none";  // every enumerator is in the table; this only quiets the compiler
}

}  // namespace kestrix::resolve
