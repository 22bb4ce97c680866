// The plain line logger: timestamped lines on standard error ("2006/01/02 15:04:05 message"),
// independent of the levelled logger and of the configuration.
//
//   logger::Plainf("starting `{} {}`...", program, args);
//
// Each line is written whole in one write call under a lock of its own; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrix::logger {

void PlainLine(std::string_view message);

template <typename... Args>
void Plainf(fmt::format_string<Args...> format, Args&&... args) {
  PlainLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestrix::logger
