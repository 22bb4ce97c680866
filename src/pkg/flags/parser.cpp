/*
 * Turns an argument list into writes to the variables bound at registration. Read and its two
 * helpers only collect records of what was typed, pointing at the registered options; Parse then
 * settles help, stray arguments and success in that order. Apply adds a record for each option not
 * given, converts the whole list, and only then writes through the bound pointers. ParseOrReport
 * wraps this for a program's main path, printing to standard error and choosing the exit status.
 */
#include "pkg/flags/parser.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "pkg/flags/duration.hpp"
#include "pkg/flags/number.hpp"

namespace kestrix::flags {
namespace {

constexpr std::string_view kHelpName = "help";
constexpr std::string_view kHelpText =
    "Show context-sensitive help (also try --help-long and --help-man).";
constexpr std::string_view kNegation = "no-";

// An argument that reads as an option, and so cannot be the value of the option before it.
bool LooksLikeOption(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// The whole UTF-8 character that starts at `pos`, so that an error quotes what was typed.
std::string_view CharacterAt(std::string_view text, size_t pos) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as negative
  // and count as ASCII.
  auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3. A stray continuation byte
  // (0x80 to 0xBF) counts as one character.
  size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // substr stops at the end of the text, so a character cut short yields the bytes that are there.
  return text.substr(pos, length);
}

// Writes to the descriptor directly, going on after a partial write or an interrupting signal. On
// other errors the rest is dropped, as there is nowhere left to report to.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// One option as the command line gave it.
struct Parser::Given {
  // Not owned. It stays valid while options_ grows, because each Option lives in its own heap
  // allocation.
  Option* option;
  bool on;            // switches: --name or --no-name
  std::string value;  // value options: the text given
};

// Registering `help` first puts it at the head of options_ and reserves the name: a later
// registration called "help" is ignored by Add.
Parser::Parser(std::string program) : program_(std::move(program)) {
  Add({.name = std::string(kHelpName), .help = std::string(kHelpText)}, &help_, nullptr);
}

void Parser::AddSwitch(OptionInfo info, bool& value, bool* given) {
  Add(std::move(info), &value, given);
}
void Parser::AddText(OptionInfo info, std::string& value, bool* given) {
  Add(std::move(info), &value, given);
}
void Parser::AddDuration(OptionInfo info, std::chrono::nanoseconds& value, bool* given) {
  Add(std::move(info), &value, given);
}
void Parser::AddInteger(OptionInfo info, int64_t& value, bool* given) {
  Add(std::move(info), &value, given);
}

// Shared by the typed Add functions; the pointer type held in `target` is what later selects the
// conversion in Apply.
void Parser::Add(OptionInfo info, Target target, bool* given) {
  // Checked before the alias is recorded, so an ignored duplicate cannot take over a letter
  // either.
  if (FindLong(info.name) != nullptr) return;
  // Must come before the move below, which empties info.name.
  if (info.alias != 0) Alias(info.name, info.alias);
  options_.push_back(
      std::make_unique<Option>(Option{.info = std::move(info), .target = target, .given = given}));
}

// Keeps at most one entry per letter: giving a letter again redirects it to the new name. The name
// is not checked here but looked up at parse time, which is what lets an alias precede its option.
void Parser::Alias(std::string_view name, char letter) {
  for (auto& [l, n] : aliases_) {
    if (l == letter) {
      n = std::string(name);
      return;
    }
  }
  aliases_.emplace_back(letter, std::string(name));
}

Parser::Option* Parser::FindLong(std::string_view name) {
  for (auto& option : options_) {
    if (option->info.name == name) return option.get();
  }
  return nullptr;
}

// Null both for a letter without an alias and for an alias whose option was never registered.
Parser::Option* Parser::FindShort(char letter) {
  for (const auto& [l, name] : aliases_) {
    if (l == letter) return FindLong(name);
  }
  return nullptr;
}

// With several letters for one option, the one stored earliest is returned; 0 when there is none.
char Parser::AliasOf(const Option& option) const {
  for (const auto& [l, name] : aliases_) {
    if (name == option.info.name) return l;
  }
  return 0;
}

Outcome Parser::Parse(std::span<const std::string> args) {
  std::vector<Given> given;
  std::optional<std::string> stray;
  // A reading error comes before help: `--help --bogus` reports the unknown flag.
  if (std::optional<Outcome> failed = Read(args, given, stray)) return *failed;

  for (const Given& g : given) {
    // `--no-help` is recorded with `on` false and so asks for nothing.
    if (g.option->info.name == kHelpName && g.on) return Outcome{Outcome::Kind::kHelp, Help()};
  }
  if (stray) return Outcome{Outcome::Kind::kError, fmt::format("unexpected {}", *stray)};
  return Apply(given);
}

namespace {

Outcome Failure(std::string text) { return Outcome{Outcome::Kind::kError, std::move(text)}; }

}  // namespace

// Compares options, not spellings, so `--config=a -c b` and `--x --no-x` both count as repeats.
// The error quotes the long name even when the letter was typed.
std::optional<Outcome> Parser::Take(std::vector<Given>& given, Option* option, bool on,
                                    std::string value) {
  for (const Given& g : given) {
    if (g.option == option) {
      return Failure(fmt::format("flag '{}' cannot be repeated", option->info.name));
    }
  }
  given.push_back(Given{option, on, std::move(value)});
  return std::nullopt;
}

std::optional<Outcome> Parser::ReadLong(std::span<const std::string> args, size_t& i,
                                        std::vector<Given>& given,
                                        std::optional<std::string>& stray) {
  std::string_view body = std::string_view(args[i]).substr(2);
  std::optional<std::string_view> inlineValue;
  // Splits at the first equals sign: `--a=b=c` gives the value "b=c". `--a=` gives an empty value
  // that is present, so the next argument is not taken.
  if (size_t eq = body.find('='); eq != std::string_view::npos) {
    inlineValue = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  Option* option = FindLong(body);
  bool on = true;
  // The exact name was tried first, so an option registered as "no-x" wins over the negation of
  // "x". Value options cannot be negated; `--no-config` is then an unknown flag.
  if (option == nullptr && body.starts_with(kNegation)) {
    Option* negated = FindLong(body.substr(kNegation.size()));
    if (negated != nullptr && !negated->TakesValue()) {
      option = negated;
      on = false;
    }
  }
  if (option == nullptr) return Failure(fmt::format("unknown long flag '--{}'", body));
  if (!option->TakesValue()) {
    // A switch takes no value: what follows the equals sign is left over.
    if (inlineValue) stray = std::string(*inlineValue);
    // The switch is recorded even with a leftover value, so `--help=x` still ends in help, while
    // `--verbose=x` ends in "unexpected x".
    return Take(given, option, on, {});
  }
  std::string value;
  if (inlineValue) {
    value = std::string(*inlineValue);
  } else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
    // Advancing `i` makes Read's loop skip the consumed value. A lone "-" is accepted here, but
    // "-5" looks like an option, so a negative number has to be written `--count=-5`.
    value = args[++i];
  } else {
    return Failure(fmt::format("expected argument for flag '--{}'", body));
  }
  return Take(given, option, true, std::move(value));
}

std::optional<Outcome> Parser::ReadShort(std::span<const std::string> args, size_t& i,
                                         std::vector<Given>& given) {
  // One or more one-letter aliases; a value option takes the rest of the argument.
  std::string_view arg = args[i];
  // Starts past the dash and advances only after a switch, since a value option ends the argument.
  // With v a switch and c a value option, `-vc/tmp/x` sets v and gives c "/tmp/x".
  for (size_t pos = 1; pos < arg.size();) {
    Option* option = FindShort(arg[pos]);
    if (option == nullptr) {
      return Failure(fmt::format("unknown short flag '-{}'", CharacterAt(arg, pos)));
    }
    if (!option->TakesValue()) {
      if (auto err = Take(given, option, true, {})) return err;
      ++pos;
      continue;
    }
    std::string_view rest = arg.substr(pos + 1);
    std::string value;
    if (!rest.empty()) {
      // Drops one equals sign only: `-c==x` gives "=x", and `-c=` gives an empty value without
      // trying the next argument.
      if (rest.front() == '=') rest.remove_prefix(1);
      value = std::string(rest);
    } else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
      value = args[++i];
    } else {
      return Failure(fmt::format("expected argument for flag '-{}'", arg[pos]));
    }
    return Take(given, option, true, std::move(value));
  }
  return std::nullopt;
}

std::optional<Outcome> Parser::Read(std::span<const std::string> args, std::vector<Given>& given,
                                    std::optional<std::string>& stray) {
  // Reading stops at the first argument that is no option: the program takes none, but a
  // help request before it still wins.
  for (size_t i = 0; i < args.size() && !stray; ++i) {
    std::string_view arg = args[i];
    std::optional<Outcome> failed;
    // Tested before the prefix cases, which would read "--" as an option with an empty name. A
    // trailing "--" with nothing after it is accepted.
    if (arg == "--") {
      if (i + 1 < args.size()) stray = args[i + 1];
      break;
    } else if (arg.starts_with("--")) {
      failed = ReadLong(args, i, given, stray);
    } else if (arg.size() > 1 && arg.front() == '-') {
      failed = ReadShort(args, i, given);
    } else {
      // A lone "-" and an empty argument land here too.
      stray = std::string(arg);
    }
    if (failed) return failed;
  }
  return std::nullopt;
}

Outcome Parser::Apply(const std::vector<Given>& given) {
  // The options given, in their order, then every other one with its default.
  std::vector<const Given*> pending;
  std::vector<Given> defaults;
  defaults.reserve(options_.size());
  for (const Given& g : given) pending.push_back(&g);
  for (const auto& option : options_) {
    bool wasGiven = std::any_of(given.begin(), given.end(),
                                [&](const Given& g) { return g.option == option.get(); });
    // A switch not given becomes false. The default text goes through the same conversion as typed
    // text, so an integer option left with an empty default makes Parse fail when it is not given.
    if (!wasGiven) defaults.push_back(Given{option.get(), false, option->info.defaultText});
  }
  // Addresses are taken only once `defaults` is complete, because growth could move its elements.
  for (const Given& g : defaults) pending.push_back(&g);

  // Convert into staging values first, so that a failure writes nothing.
  using Staged = std::variant<bool, std::string, std::chrono::nanoseconds, int64_t>;
  std::vector<Staged> staged;
  staged.reserve(pending.size());
  for (const Given* g : pending) {
    // The index follows the order of the alternatives in Target; a new type needs its place there,
    // in Staged and in this switch. Each case must add exactly one value, since staged[k] belongs
    // to pending[k].
    switch (g->option->target.index()) {
      case 0:
        staged.emplace_back(g->on);
        break;
      case 1:
        staged.emplace_back(g->value);
        break;
      case 2: {
        errors::Result<std::chrono::nanoseconds> d = ParseDuration(g->value);
        if (!d.ok()) return Outcome{Outcome::Kind::kError, d.error().message()};
        staged.emplace_back(d.value());
        break;
      }
      case 3: {
        errors::Result<int64_t> n = ParseInteger(g->value);
        if (!n.ok()) return Outcome{Outcome::Kind::kError, n.error().message()};
        staged.emplace_back(n.value());
        break;
      }
    }
  }

  for (size_t k = 0; k < pending.size(); ++k) {
    const Option* option = pending[k]->option;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          *target = std::get<T>(staged[k]);
        },
        option->target);
    // The given records come first in `pending`, so an index below given.size() means the command
    // line named the option.
    if (option->given != nullptr) *option->given = k < given.size();
  }
  return Outcome{};
}

std::string Parser::ErrorLine(std::string_view text) const {
  return fmt::format("{}: error: {}, try --help\n", program_, text);
}

std::optional<int> Parser::ParseOrReport(std::span<const std::string> args) {
  Outcome outcome = Parse(args);
  if (outcome.kind == Outcome::Kind::kOk) return std::nullopt;
  // Flushes the stdio output streams first, so text the program printed earlier is not overtaken
  // by the unbuffered write below.
  std::fflush(nullptr);
  if (outcome.kind == Outcome::Kind::kHelp) {
    WriteStderr(outcome.text);
    return 0;
  }
  WriteStderr(ErrorLine(outcome.text));
  return 1;
}

}  // namespace kestrix::flags
