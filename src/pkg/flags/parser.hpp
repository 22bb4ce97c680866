// The option parser: long names, one-letter aliases, switches that `--no-` turns off, text,
// duration and integer values, defaults, and a generated help text.
//
//   flags::Parser parser("kestrix");
//   std::string path;
//   parser.AddText({.name = "config", .alias = 'c', .help = "Configuration file",
//                   .defaultText = "/etc/x.yaml"}, path);
//   flags::Outcome outcome = parser.Parse({"--config=/tmp/y.yaml"});
//
// Reading rules, in short: `--name=value`, `--name value`, `-cVALUE`, `-c=VALUE`, `-c VALUE`;
// a value option takes the next argument only when it does not look like an option; a switch
// never takes a value; an option may be given once; `--` ends the options; the program takes
// no positional arguments, so any is an error. `help` wins over a command line that is
// otherwise readable. Defaults are applied after reading, to the options not given; then the
// values are converted in the order given. Bound variables are written only by a successful
// Parse, so an error or a help request leaves them as they were.
//
// Help lists the options in the order they were registered.
//
// Registration and parsing are meant for start-up, on one thread; not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.hpp"

namespace kestrix::flags {

// What an option is called and how help shows it.
struct OptionInfo {
  std::string name{};         // the long name, without dashes
  char alias = 0;             // the one-letter alias, or 0 for none
  std::string help{};         // the help text
  std::string defaultText{};  // the default as it would be written; unused for switches
};

// The result of reading a command line.
struct Outcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  std::string text;  // the help text for kHelp, the error text for kError

  bool operator==(const Outcome&) const = default;
};

class Parser {
 public:
  // `program` is the name that help and error lines show. The parser starts with its own
  // `help` switch.
  explicit Parser(std::string program);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Each registration binds the variable that a successful Parse writes, and optionally a
  // flag that tells whether the command line gave the option. The variables must outlive the
  // parser's use. Registering a name twice is a programming error; the later one is ignored.
  void AddSwitch(OptionInfo info, bool& value, bool* given = nullptr);
  void AddText(OptionInfo info, std::string& value, bool* given = nullptr);
  void AddDuration(OptionInfo info, std::chrono::nanoseconds& value, bool* given = nullptr);
  void AddInteger(OptionInfo info, int64_t& value, bool* given = nullptr);

  // Gives an option a one-letter alias, whether it is registered already or only later.
  void Alias(std::string_view name, char letter);

  // Reads the arguments after the program name.
  Outcome Parse(std::span<const std::string> args);

  // The help text: usage line, empty line, "Flags:", one aligned entry per option.
  std::string Help() const;

  // The line an error puts on standard error: "<program>: error: <text>, try --help\n".
  std::string ErrorLine(std::string_view text) const;

  // Parses; on help writes the help to standard error, on an error writes ErrorLine there. The
  // exit status the program should end with then (0 after help, 1 after an error); none when
  // the command line was read and the program goes on.
  std::optional<int> ParseOrReport(std::span<const std::string> args);

  const std::string& Program() const { return program_; }

 private:
  using Target = std::variant<bool*, std::string*, std::chrono::nanoseconds*, int64_t*>;
  struct Option {
    OptionInfo info;
    Target target;
    bool* given;
    bool TakesValue() const { return !std::holds_alternative<bool*>(target); }
  };
  struct Given;

  void Add(OptionInfo info, Target target, bool* given);
  // Reads the arguments into `given` and stops at the first stray one; an error ends reading.
  std::optional<Outcome> Read(std::span<const std::string> args, std::vector<Given>& given,
                              std::optional<std::string>& stray);
  // Reads args[i], an option by its long name, and its value (args[i + 1], taking `i` past it,
  // when it is not inline); a value given to a switch is left over in `stray`.
  std::optional<Outcome> ReadLong(std::span<const std::string> args, size_t& i,
                                  std::vector<Given>& given, std::optional<std::string>& stray);
  // Reads args[i], one or more one-letter aliases, and the value of the last when it takes one.
  std::optional<Outcome> ReadShort(std::span<const std::string> args, size_t& i,
                                   std::vector<Given>& given);
  // Records `option` as given; an option given twice is an error.
  static std::optional<Outcome> Take(std::vector<Given>& given, Option* option, bool on,
                                     std::string value);
  // Applies the defaults, converts every value and writes them all; a failure writes nothing.
  Outcome Apply(const std::vector<Given>& given);
  Option* FindLong(std::string_view name);
  Option* FindShort(char letter);
  char AliasOf(const Option& option) const;

  std::string program_;
  bool help_ = false;
  std::vector<std::unique_ptr<Option>> options_;       // in registration order
  std::vector<std::pair<char, std::string>> aliases_;  // letter, long name
};

}  // namespace kestrix::flags
