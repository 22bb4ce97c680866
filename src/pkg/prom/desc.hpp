// A metric descriptor: full name, help text, variable label names, and what a gathering does
// with two of its series that come with the same label values. A descriptor whose name the
// library refuses is still built and carries that error; samples built from it fail.
//
//   prom::Desc desc("bpftrace_tcp_hits", "bpftrace map @hits", {"key"}, prom::Alike::kAdd);
//   if (desc.err()) ...;
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::prom {

// What a gathering does with two series of one family that have the same label values, which
// the exposition cannot hold twice. A collector whose label values are made from other text (a
// number turned into a name, text repaired, symbols that several addresses share) can meet that
// without any fault of its own, and says how its values combine.
enum class Alike {
  kRefuse,     // a fault of the gathering, reported in its error (the default)
  kAdd,        // one series: values, counts, buckets and sums added, for what counts
  kAddCounts,  // as kAdd, but a histogram keeps the first one's sum: for sums that are not known
  kKeepLast,   // one series: the one collected last, for a gauge
};

class Desc {
 public:
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
       Alike alike = Alike::kRefuse);

  const std::string& fqName() const { return fqName_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variableLabels() const { return variableLabels_; }
  Alike alike() const { return alike_; }
  // The reason the library refuses this descriptor, or none.
  const errors::Error& err() const { return err_; }

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  Alike alike_;
  errors::Error err_;
};

// Joins namespace, subsystem and name with "_", leaving out empty parts; empty when the name
// is empty.
std::string BuildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name);

}  // namespace kestrix::prom
