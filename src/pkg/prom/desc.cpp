/*
 * Judges a metric's name and label names once, while its descriptor is being built, and joins the
 * parts of a full name. A refusal is kept as a value in the descriptor rather than thrown.
 */
#include "pkg/prom/desc.hpp"

#include <algorithm>

#include "pkg/prom/names.hpp"

namespace kestrix::prom {

namespace {

constexpr std::string_view kReservedLabelPrefix = "__";

errors::Error Validate(const std::string& fqName, const std::vector<std::string>& labels) {
  if (fqName.empty() || !IsValidUtf8(fqName)) {
    return errors::Errorf("{} is not a valid metric name", Quote(fqName));
  }
  for (const std::string& label : labels) {
    if (label.empty() || !IsValidUtf8(label) || label.starts_with(kReservedLabelPrefix)) {
      return errors::Errorf("{} is not a valid label name for metric {}", Quote(label),
                            Quote(fqName));
    }
  }
  // A series cannot carry one label twice; the exposition would be ambiguous.
  std::vector<std::string_view> sorted(labels.begin(), labels.end());
  // Sorting brings equal names side by side, which is all adjacent_find looks at; views are sorted
  // so that the descriptor keeps its own label order.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return errors::Errorf("duplicate label names for metric {}", Quote(fqName));
  }
  return {};
}

}  // namespace

// Validate reads the members, since the parameters are already moved from; err_ must stay declared
// after fqName_ and variableLabels_.
Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
           Alike alike)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      variableLabels_(std::move(variableLabels)),
      alike_(alike),
      err_(Validate(fqName_, variableLabels_)) {}

std::string BuildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name) {
  if (name.empty()) return {};
  std::string out;
  // The 2 is for both separators.
  out.reserve(ns.size() + subsystem.size() + name.size() + 2);
  for (const std::string* part : {&ns, &subsystem}) {
    if (part->empty()) continue;
    out.append(*part);
    out.push_back('_');
  }
  out.append(name);
  return out;
}

}  // namespace kestrix::prom
