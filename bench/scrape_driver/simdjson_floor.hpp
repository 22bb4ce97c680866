// The floor of a scrape's decoding: reading a recording's answer from a file and parsing every
// line with simdjson alone (on-demand, every key and value visited), with no exposition.
//
//   double seconds = SimdjsonSeconds(recordingPath, /*runs=*/9);   // median; < 0 on failure
//
// Safe from any thread.
#pragma once

#include <string>

namespace kestrix::bench {

double SimdjsonSeconds(const std::string& recording, int runs);

}  // namespace kestrix::bench
