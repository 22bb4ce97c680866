#include "pkg/bpftrace/dry_run.hpp"

#include <algorithm>
#include <string_view>

#include "pkg/sys/run_bounded.hpp"

namespace kestrix::bpftrace {
namespace {

constexpr std::string_view kUndefined = "Undefined map: @";
// What a dry run says is read up to this much: its errors, with the lines they point at.
constexpr size_t kMaxStderrBytes = size_t{1} << 20;

}  // namespace

std::vector<std::string> UndefinedMaps(const std::string& bpftracePath,
                                       const std::string& scriptPath, const std::string& includeDir,
                                       std::chrono::milliseconds limit) {
  errors::Result<sys::BoundedRun> ran = sys::RunBounded(
      {.path = bpftracePath,
       .args = {bpftracePath, "--dry-run", "-f", "json", "-I", includeDir, scriptPath},
       .captured = sys::Captured::kStderr,
       .maxBytes = kMaxStderrBytes},
      limit);
  if (!ran.ok()) return {};
  // Whether it ended, was ended, or said too much, what it said in time is all there is.
  const std::string& said = ran.value().output;
  std::vector<std::string> names;
  for (size_t at = said.find(kUndefined); at != std::string::npos;
       at = said.find(kUndefined, at + 1)) {
    const size_t from = at + kUndefined.size();
    const size_t to = said.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", from);
    std::string name = said.substr(from, (to == std::string::npos ? said.size() : to) - from);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace kestrix::bpftrace
