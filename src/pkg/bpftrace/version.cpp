#include "pkg/bpftrace/version.hpp"

#include <charconv>

#include "pkg/sys/run_bounded.hpp"
#include "pkg/sys/spawn.hpp"

namespace kestrix::bpftrace {
namespace {

constexpr std::string_view kPrefix = "bpftrace v";
// More than any version line; an answer longer than this is not one.
constexpr size_t kMaxAnswerBytes = 4096;
// The first version that no longer prints the maps on SIGUSR1.
constexpr int kSignalProbeMinor = 22;

// Reads a decimal number at the front of `text`, consuming it.
std::optional<int> TakeNumber(std::string_view& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view answer) {
  size_t at = answer.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(at + kPrefix.size());
  std::string_view text = rest.substr(0, rest.find_first_of(" \t\r\n"));
  Version v;
  std::string_view numbers = text;
  std::optional<int> major = TakeNumber(numbers);
  if (!major || !numbers.starts_with('.')) return std::nullopt;
  numbers.remove_prefix(1);
  std::optional<int> minor = TakeNumber(numbers);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  if (numbers.starts_with('.')) {
    numbers.remove_prefix(1);
    v.patch = TakeNumber(numbers).value_or(0);
  }
  v.text = std::string(text);
  return v;
}

errors::Result<Version> AskVersion(const std::string& bpftracePath,
                                   std::chrono::milliseconds limit) {
  errors::Result<sys::BoundedRun> ran = sys::RunBounded(
      {.path = bpftracePath, .args = {bpftracePath, "--version"}, .maxBytes = kMaxAnswerBytes},
      limit);
  if (!ran.ok()) return ran.error();
  const sys::BoundedRun& run = ran.value();
  if (run.tooMuch) return errors::Error("answer too long");
  if (!run.closed) return errors::Error("no answer in time");
  // One that answered in full but did not end in time has been killed: the answer stands.
  if (run.end && !sys::EndText(*run.end).empty()) {
    return errors::Errorf("{} --version: {}", bpftracePath, sys::EndText(*run.end));
  }
  std::optional<Version> version = ParseVersion(run.output);
  if (!version) {
    std::string_view first = run.output;
    first = first.substr(0, first.find('\n'));
    return errors::Errorf("unreadable answer to {} --version: \"{}\"", bpftracePath, first);
  }
  return *version;
}

bool DumpsMapsOnSignal(const Version& version) {
  return version.major == 0 && version.minor < kSignalProbeMinor;
}

}  // namespace kestrix::bpftrace
