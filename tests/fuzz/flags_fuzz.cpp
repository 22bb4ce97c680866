// The option parser on arbitrary command lines: the input is the argument vector after the
// program name, arguments separated by NUL bytes, read by a parser that carries an option of
// every kind (switch, text, duration, integer), with and without aliases.
//
// Promises checked: an error or a help request leaves every bound variable as it was; an error
// has a text; help is the parser's help text; the same line read again reads the same.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "pkg/flags/parser.hpp"

namespace {

using namespace kestrix;

struct Values {
  bool on = false;
  std::string text = "unset";
  std::string path = "/etc/x.yaml";
  std::chrono::nanoseconds interval{7};
  int64_t size = 42;
  bool textGiven = false;
  bool operator==(const Values&) const = default;
};

struct Reading {
  flags::Outcome outcome;
  Values values;
  std::string help;
};

Reading Read(const std::vector<std::string>& args) {
  Reading r;
  flags::Parser parser("kestrix");
  parser.AddSwitch({.name = "use_ratelimit", .help = "use rate limit"}, r.values.on);
  parser.AddInteger({.name = "rate_limit_size", .help = "size", .defaultText = "100"},
                    r.values.size);
  parser.AddDuration({.name = "rate_limit_interval", .help = "interval", .defaultText = "1s"},
                     r.values.interval);
  parser.AddText({.name = "config",
                  .alias = 'c',
                  .help = "file",
                  .defaultText = "/etc/orv-exporter/kestrix.yaml"},
                 r.values.path);
  parser.AddText({.name = "var.defs", .help = "defs", .defaultText = ""}, r.values.text,
                 &r.values.textGiven);
  parser.Alias("help", 'h');
  parser.Alias("use_ratelimit", 'u');
  const Values before = r.values;
  r.outcome = parser.Parse(args);
  if (r.outcome.kind != flags::Outcome::Kind::kOk) {
    fuzz::Check(r.values == before, "a failed or help Parse must not write the variables",
                r.outcome.text);
  }
  if (r.outcome.kind == flags::Outcome::Kind::kHelp) r.help = parser.Help();
  if (r.outcome.kind == flags::Outcome::Kind::kError) {
    fuzz::Check(!r.outcome.text.empty(), "an error has a text", "");
    std::string line = parser.ErrorLine(r.outcome.text);
    fuzz::Check(line.ends_with(", try --help\n"), "the error line ends with the hint", line);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxArgs = 24;
  std::string_view input = fuzz::Text(data, size);
  std::vector<std::string> args;
  if (!input.empty()) {
    for (std::string_view part : fuzz::Split(input, '\0', kMaxArgs)) args.emplace_back(part);
  }
  Reading first = Read(args);
  if (first.outcome.kind == flags::Outcome::Kind::kHelp) {
    fuzz::Check(first.outcome.text == first.help, "help is the help text", input);
  }
  Reading again = Read(args);
  fuzz::Check(again.outcome == first.outcome && again.values == first.values,
              "reading the same line twice reads the same", input);
  return 0;
}
