// A dry run of a prepared script: bpftrace compiles and attaches it, and ends at once
// (--dry-run), so that what it would refuse is known before the script is run for real.
//
//   std::vector<std::string> undefined = UndefinedMaps("/usr/bin/bpftrace", copy, includeDir,
//                                                      std::chrono::seconds(60));
//   // {"kp"}: nothing that attached writes @kp, so printing it is refused
//
// bpftrace 0.24 and later leave out the probes they cannot attach when a script allows it
// (`config = { missing_probes = "warn" }`), and a map that only those probes write is then
// unknown to the rest of the script: printing it makes bpftrace refuse the whole script
// ("ERROR: Undefined map: @kp"). Older versions keep such maps, empty.
//
// Safe from any thread; it runs a child of its own and waits for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrix::bpftrace {

// The maps (names without "@") that bpftrace at `bpftracePath` calls undefined in the script at
// `scriptPath`, as its dry run says on its standard error within `limit`; none when it says
// nothing of the kind, or cannot be run (the real start then says why).
std::vector<std::string> UndefinedMaps(const std::string& bpftracePath,
                                       const std::string& scriptPath, const std::string& includeDir,
                                       std::chrono::milliseconds limit);

}  // namespace kestrix::bpftrace
