// A metric descriptor: full name, help text and variable label names. A descriptor whose
// name the library refuses is still built and carries that error; samples built from it fail.
//
//   prom::Desc desc("bpftrace_tcp_hits", "bpftrace map @hits", {"key"});
//   if (desc.err()) ...;
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::prom {

class Desc {
 public:
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels);

  const std::string& fqName() const { return fqName_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variableLabels() const { return variableLabels_; }
  // The reason the library refuses this descriptor, or none.
  const errors::Error& err() const { return err_; }

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  errors::Error err_;
};

// Joins namespace, subsystem and name with "_", leaving out empty parts; empty when the name
// is empty.
std::string BuildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name);

}  // namespace kestrix::prom
