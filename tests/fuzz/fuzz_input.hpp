// What the fuzz targets share: splitting one input into several texts, and a check that stops
// the run with a message when a property the code promises does not hold.
//
//   std::vector<std::string_view> parts = fuzz::Split(data, size, '\n', 16);
//   fuzz::Check(clean.front() == '/', "CleanPath must start with a slash", input);
//
// Used by one fuzzing thread at a time.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `separator`, into at most `maxParts` parts (the last one keeps the
// rest, separators included).
inline std::vector<std::string_view> Split(std::string_view text, char separator, size_t maxParts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < maxParts) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// A broken promise is a finding like a crash: say which, and abort so that libFuzzer saves the
// input as an artifact. The sanitizers' report channel is used because the runs close the
// target's own standard error (-close_fd_mask) to keep the code's log lines out.
inline void Check(bool holds, const char* promise, std::string_view input) {
  if (holds) return;
  std::string summary = std::string("broken promise: ") + promise + " (input of " +
                        std::to_string(input.size()) + " bytes)";
  __sanitizer_report_error_summary(summary.c_str());
  std::fprintf(stderr, "%s\n", summary.c_str());
  std::abort();
}

}  // namespace kestrix::fuzz
