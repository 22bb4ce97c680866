#include <algorithm>

#include "pkg/flags/parser.hpp"

namespace kestrix::flags {
namespace {

// Space between the name column and the help column.
constexpr size_t kColumnGap = 2;
// Where an entry without an alias starts its long name, so that long names line up.
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kNoAlias = "    ";

// A text default in double quotes, with the quote and backslash escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Parser::Help() const {
  std::vector<std::pair<std::string, std::string_view>> entries;
  size_t width = 0;
  for (const auto& option : options_) {
    std::string left(kIndent);
    if (char alias = AliasOf(*option); alias != 0) {
      left += fmt::format("-{}, ", alias);
    } else {
      left += kNoAlias;
    }
    left += "--";
    left += option->info.name;
    if (std::holds_alternative<std::string*>(option->target)) {
      left += "=" + Quoted(option->info.defaultText);
    } else if (option->TakesValue()) {
      left += "=" + option->info.defaultText;
    }
    width = std::max(width, left.size());
    entries.emplace_back(std::move(left), option->info.help);
  }

  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", program_);
  for (const auto& [left, help] : entries) {
    out += left;
    out.append(width - left.size() + kColumnGap, ' ');
    out += help;
    out += '\n';
  }
  return out;
}

}  // namespace kestrix::flags
