/*
 * Decides whether an option wins, testing emptiness first, so an explicit --script.path="" leaves
 * the file's path standing.
 */
#include "config/override.hpp"

namespace kestrix::config {

bool Overrides(const TextOption& option, const std::string& fileValue) {
  if (option.value.empty()) return false;
  return option.given || fileValue.empty();
}

}  // namespace kestrix::config
