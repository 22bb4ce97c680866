// The reading rules of the command line, its errors and its help, on a parser that carries the
// program's own option table.
#include "pkg/flags/parser.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kestrix::flags {
namespace {

using namespace std::chrono_literals;
using Kind = Outcome::Kind;

// The values every option of the program's table ends up with.
struct Values {
  // These initial values repeat the default texts that ProgramParser registers. A parse without
  // arguments must end up equal to Values{}, so a default has to be changed in both places.
  std::string bpftracePath = "/usr/bin/bpftrace";
  std::string scriptPath;
  std::string varDefs;
  bool insecure = false;
  std::string config = "/etc/orv-exporter/kestrix.yaml";
  std::chrono::nanoseconds interval = 1s;
  int64_t size = 100;
  bool useRatelimit = false;
  // Compares all fields, so each case also shows that the options it does not name kept their
  // defaults. A new field joins the comparison by itself but has to be added to PrintTo by hand.
  bool operator==(const Values&) const = default;
};

}  // namespace
}  // namespace kestrix::flags

namespace kestrix::flags {
// GoogleTest finds this printer through the namespace of its argument. That lookup does not see
// into an unnamed namespace nested there, which is why the unnamed one is closed above and opened
// again below.
void PrintTo(const Outcome& o, std::ostream* os) {
  // Indexed by the number of the kind, so the names must follow the order of the enum, and a new
  // kind needs an entry here.
  const char* kinds[] = {"ok", "help", "error"};
  *os << kinds[static_cast<int>(o.kind)] << ": " << ::testing::PrintToString(o.text);
}
namespace {

// Values is itself declared in the unnamed namespace, so its printer is found there and need not
// stand outside.
void PrintTo(const Values& v, std::ostream* os) {
  *os << "{bpftrace.path=" << v.bpftracePath << " script.path=" << v.scriptPath
      << " var.defs=" << v.varDefs << " insecure=" << v.insecure << " config=" << v.config
      << " interval=" << v.interval.count() << "ns size=" << v.size
      << " use_ratelimit=" << v.useRatelimit << "}";
}

// A parser with options of every kind, the program's first ones, registered in help order.
class ProgramParser {
 public:
  // The options are bound to this object's own members, which a later Parse fills in. A copy would
  // therefore carry a parser that still writes into the original, so the tests build one in place
  // and use it there.
  ProgramParser() : parser("kestrix") {
    // The last argument is where the parser notes whether the command line gave the option. The
    // value cannot tell that, because a user may pass the default text itself.
    parser.AddText({.name = "bpftrace.path",
                    .help = "Path to bpftrace executable",
                    .defaultText = "/usr/bin/bpftrace"},
                   values.bpftracePath, &bpftracePathGiven);
    parser.AddText({.name = "script.path", .help = "Path to bpftrace script", .defaultText = ""},
                   values.scriptPath, &scriptPathGiven);
    parser.AddText({.name = "var.defs",
                    .help = "Variable definitions (comma-separated, e.g. "
                            "\"http_latency:hist,error_count:counter\")",
                    .defaultText = ""},
                   values.varDefs, &varDefsGiven);
    parser.AddSwitch(
        {.name = "insecure", .help = "Ignore server certificate if using https, Default: false."},
        values.insecure);
    parser.AddText({.name = "config",
                    .alias = 'c',
                    .help = "Configuration file",
                    .defaultText = "/etc/orv-exporter/kestrix.yaml"},
                   values.config);
    // The help option comes with the parser and has no short form of its own, so this names an
    // option that was not added here.
    parser.Alias("help", 'h');
    // The default is a text in the same notation that the command line uses, so "1s" arrives in
    // the interval as one second.
    parser.AddDuration(
        {.name = "rate_limit_interval", .help = "rate limit interval", .defaultText = "1s"},
        values.interval);
    parser.AddInteger({.name = "rate_limit_size", .help = "rate limit size", .defaultText = "100"},
                      values.size);
    parser.AddSwitch({.name = "use_ratelimit", .help = "use rate limit"}, values.useRatelimit);
  }

  // Lets a test write its arguments in braces. The vector is a local that lasts for the whole
  // call.
  Outcome Parse(std::initializer_list<std::string> args) {
    std::vector<std::string> v(args);
    return parser.Parse(v);
  }

  Values values;
  bool bpftracePathGiven = false;
  bool scriptPathGiven = false;
  bool varDefsGiven = false;
  // Declared last so that the members its options are bound to are built before it and destroyed
  // after it.
  Parser parser;
};

TEST(Parser, HelpListsTheOptionsInRegistrationOrderInTwoAlignedColumns) {
  Parser parser("tool");
  // The parser keeps hold of the variables it is given, so they must live as long as it is used,
  // though this test parses nothing.
  bool on = false;
  std::string path, empty;
  std::chrono::nanoseconds every{0};
  int64_t count = 0;
  parser.AddText(
      {.name = "config", .alias = 'c', .help = "Configuration file", .defaultText = "/etc/x.yaml"},
      path);
  parser.AddSwitch({.name = "verbose", .help = "Say more"}, on);
  parser.AddDuration({.name = "every", .help = "How often", .defaultText = "1s"}, every);
  parser.AddInteger({.name = "n", .help = "How many", .defaultText = "100"}, count);
  parser.AddText({.name = "name", .help = "A text that may be empty", .defaultText = ""}, empty);
  // Given last on purpose: help still heads the list, as its place comes from the parser's
  // constructor and not from the alias.
  parser.Alias("help", 'h');
  // Every help text starts in one column, two spaces after the widest entry; a text default is
  // quoted, other defaults are bare, a switch has none.
  EXPECT_EQ(parser.Help(),
            "usage: tool [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                  Show context-sensitive help (also try --help-long and "
            "--help-man).\n"
            "  -c, --config=\"/etc/x.yaml\"  Configuration file\n"
            "      --verbose               Say more\n"
            "      --every=1s              How often\n"
            "      --n=100                 How many\n"
            "      --name=\"\"               A text that may be empty\n");
}

struct ValueCase {
  // The list does not own its strings. They live as long as the table that the case is written in,
  // so a case must not be kept beyond it.
  std::initializer_list<std::string> args;
  Values want;
};

// Starts from the defaults and lets the caller change what its case is about, so a row names just
// the differing field. It takes a plain function pointer, so the lambdas cannot capture anything.
Values With(void (*change)(Values&)) {
  Values v;
  change(v);
  return v;
}

TEST(Parser, ReadsValuesInEveryAcceptedForm) {
  // Sizes are read as decimal numbers and cut towards zero: 2.9 gives 2, -2.5 gives -2 and 1e3
  // gives 1000. A single "-" counts as a value, and "--" with nothing after it changes nothing.
  const ValueCase cases[] = {
      {{}, Values{}},
      {{"--"}, Values{}},
      {{"--config=/etc/x.yaml"}, With([](Values& v) { v.config = "/etc/x.yaml"; })},
      {{"--config", "/etc/x.yaml"}, With([](Values& v) { v.config = "/etc/x.yaml"; })},
      {{"-c/etc/x.yaml"}, With([](Values& v) { v.config = "/etc/x.yaml"; })},
      {{"-c=/etc/x.yaml"}, With([](Values& v) { v.config = "/etc/x.yaml"; })},
      {{"-c", "/etc/x.yaml"}, With([](Values& v) { v.config = "/etc/x.yaml"; })},
      {{"--config=a=b"}, With([](Values& v) { v.config = "a=b"; })},
      {{"-c", "-"}, With([](Values& v) { v.config = "-"; })},
      // An explicitly empty value stays empty; the default does not come back.
      {{"-c", ""}, With([](Values& v) { v.config = ""; })},
      {{"-c="}, With([](Values& v) { v.config = ""; })},
      {{"--config="}, With([](Values& v) { v.config = ""; })},
      {{"--bpftrace.path="}, With([](Values& v) { v.bpftracePath = ""; })},
      {{"--bpftrace.path", ""}, With([](Values& v) { v.bpftracePath = ""; })},
      // Texts are taken as they are, spaces included; a value in the same argument may look
      // like an option.
      {{"--script.path= /a b.bt "}, With([](Values& v) { v.scriptPath = " /a b.bt "; })},
      {{"--var.defs=-x"}, With([](Values& v) { v.varDefs = "-x"; })},
      {{"--var.defs", "a:counter,b:hist"}, With([](Values& v) { v.varDefs = "a:counter,b:hist"; })},
      {{"--use_ratelimit"}, With([](Values& v) { v.useRatelimit = true; })},
      {{"--no-use_ratelimit"}, With([](Values& v) { v.useRatelimit = false; })},
      {{"--insecure"}, With([](Values& v) { v.insecure = true; })},
      {{"--no-help"}, Values{}},
      {{"--rate_limit_size=2.9"}, With([](Values& v) { v.size = 2; })},
      {{"--rate_limit_size", "1e3"}, With([](Values& v) { v.size = 1000; })},
      {{"--rate_limit_size=-2.5"}, With([](Values& v) { v.size = -2; })},
      {{"--rate_limit_size=0"}, With([](Values& v) { v.size = 0; })},
      {{"--rate_limit_interval=1m30s"}, With([](Values& v) { v.interval = 90s; })},
      {{"--rate_limit_interval=250ms"}, With([](Values& v) { v.interval = 250ms; })},
      {{"--rate_limit_interval=1.5h"}, With([](Values& v) { v.interval = 90min; })},
      {{"--rate_limit_interval=0"}, With([](Values& v) { v.interval = 0s; })},
      {{"--rate_limit_interval=-1s"}, With([](Values& v) { v.interval = -1s; })},
      {{"--script.path=/x.bt", "--var.defs=n:gauge", "-c/c.yaml", "--use_ratelimit",
        "--rate_limit_size=5", "--rate_limit_interval=2s", "--bpftrace.path=/bt", "--insecure"},
       Values{"/bt", "/x.bt", "n:gauge", true, "/c.yaml", 2s, 5, true}},
  };
  for (const ValueCase& c : cases) {
    // A new parser for each case, so no value or repeated option carries over from the row before.
    ProgramParser p;
    std::string shown;
    // The brackets make empty arguments and outer blanks visible: "-c" with an empty value shows
    // as "[-c] []".
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    Outcome got = p.Parse(c.args);
    // On a failure the error text is printed too, which says more than the kind alone.
    ASSERT_EQ(got.kind, Kind::kOk) << shown << got.text;
    EXPECT_EQ(p.values, c.want) << shown;
  }
}

struct ErrorCase {
  std::initializer_list<std::string> args;
  // The whole message, compared exactly, not just its beginning.
  const char* error;
};

TEST(Parser, RefusesEachKindOfBadCommandLineWithItsText) {
  // A switch takes no value, so in "--use_ratelimit=true" the "true" is left over as an unexpected
  // argument. The "--no-" form exists for switches, which makes "--no-config" unknown. Repeats are
  // counted by option and not by spelling: "-c" and "--config" clash, as do "--insecure" and
  // "--no-insecure". A separate argument that begins with a dash and is longer than that is not
  // taken as a value, unlike the same text after "=". The two bytes \xC3\xA9 are one UTF-8
  // character and are reported whole.
  const ErrorCase cases[] = {
      {{"--colour"}, "unknown long flag '--colour'"},
      {{"--colour=red"}, "unknown long flag '--colour'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-c/x", "-q"}, "unknown short flag '-q'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-config=/x"}, "unknown long flag '--no-config'"},
      {{"--no-colour"}, "unknown long flag '--no-colour'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"-c", "--insecure"}, "expected argument for flag '-c'"},
      {{"--var.defs", "-x"}, "expected argument for flag '--var.defs'"},
      {{"--var.defs", "--"}, "expected argument for flag '--var.defs'"},
      {{"stray"}, "unexpected stray"},
      {{"-"}, "unexpected -"},
      {{"--insecure", "stray", "--colour"}, "unexpected stray"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--no-use_ratelimit=false"}, "unexpected false"},
      {{"--", "--insecure"}, "unexpected --insecure"},
      {{"--script.path=/a.bt", "--script.path=/b.bt"}, "flag 'script.path' cannot be repeated"},
      {{"-c", "/a", "--config=/b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"-h", "--help"}, "flag 'help' cannot be repeated"},
      {{"--rate_limit_interval=10"}, "time: missing unit in duration \"10\""},
      {{"--rate_limit_interval=abc"}, "time: invalid duration \"abc\""},
      {{"--rate_limit_interval="}, "time: invalid duration \"\""},
      {{"--rate_limit_size=0x10"}, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {{"--rate_limit_size=ten"}, "strconv.ParseFloat: parsing \"ten\": invalid syntax"},
      // Conversions run in the order the options were given.
      {{"--rate_limit_size=x", "--rate_limit_interval=y"},
       "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {{"--rate_limit_interval=y", "--rate_limit_size=x"}, "time: invalid duration \"y\""},
      // A reading error comes before help.
      {{"--help", "--colour"}, "unknown long flag '--colour'"},
      {{"--help", "--config"}, "expected argument for flag '--config'"},
      {{"stray", "--help"}, "unexpected stray"},
  };
  for (const ErrorCase& c : cases) {
    ProgramParser p;
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    Outcome got = p.Parse(c.args);
    // Compares kind and text together, so a right message with a wrong kind fails as well.
    EXPECT_EQ(got, (Outcome{Kind::kError, c.error})) << shown;
  }
}

TEST(Parser, HelpWinsOverAnOtherwiseReadableCommandLine) {
  // After "--help" a stray argument no longer counts as an error, while "stray --help" in the
  // table above does: the order matters. In "-hc/x.yaml" the short options are joined, h first and
  // then c with the rest as its value.
  const std::initializer_list<std::string> cases[] = {
      {"--help"},
      {"-h"},
      {"--script.path=/x.bt", "--help"},
      {"-h", "-c", "/x.yaml", "--use_ratelimit"},
      {"-hc/x.yaml"},
      {"--help", "stray"},
      {"--help", "--use_ratelimit=true"},
      {"--help", "--rate_limit_size=abc"},  // values are converted only after help
  };
  for (const auto& args : cases) {
    ProgramParser p;
    // The expected text comes from the same parser, so this checks that help is the outcome, while
    // the layout is checked in the test of the columns.
    EXPECT_EQ(p.Parse(args), (Outcome{Kind::kHelp, p.parser.Help()})) << *args.begin();
    EXPECT_EQ(p.values, Values{}) << "help applies no value";
  }
}

TEST(Parser, RecordsWhichTextOptionsTheCommandLineGave) {
  ProgramParser p;
  // Both arguments are chosen so that the values alone would mislead: one equals its default and
  // the other is empty, yet both were given.
  ASSERT_EQ(p.Parse({"--bpftrace.path=/usr/bin/bpftrace", "--script.path="}).kind, Kind::kOk);
  EXPECT_TRUE(p.bpftracePathGiven) << "given even when equal to the default";
  EXPECT_TRUE(p.scriptPathGiven) << "given even when empty";
  EXPECT_FALSE(p.varDefsGiven);

  // The same parser is used again, so the marks of the first parse must be cleared and not merely
  // left unset.
  ASSERT_EQ(p.Parse({}).kind, Kind::kOk);
  EXPECT_FALSE(p.bpftracePathGiven);
  EXPECT_FALSE(p.scriptPathGiven);
  EXPECT_EQ(p.values.bpftracePath, "/usr/bin/bpftrace");
}

TEST(Parser, AFailedParseWritesNoValue) {
  ProgramParser p;
  // Moves three options away from their defaults first. Otherwise a failed parse that reset the
  // values could not be told from one that left them alone.
  ASSERT_EQ(p.Parse({"--insecure", "-c/a.yaml", "--rate_limit_size=7"}).kind, Kind::kOk);
  Values before = p.values;
  // The two good options stand before the bad one, so this fails if values are written while the
  // later ones are still being converted.
  ASSERT_EQ(p.Parse({"--no-insecure", "-c/b.yaml", "--rate_limit_size=x"}).kind, Kind::kError);
  EXPECT_EQ(p.values, before);
  // A later successful parse starts from the defaults again.
  ASSERT_EQ(p.Parse({"-c/b.yaml"}).kind, Kind::kOk);
  // Neither the switch nor the size of 7 from the first parse may survive: both are back at false
  // and 100, and only the config differs.
  EXPECT_EQ(p.values, With([](Values& v) { v.config = "/b.yaml"; }));
}

TEST(Parser, ErrorLineNamesTheProgramAndPointsToHelp) {
  Parser parser("kestrix");
  EXPECT_EQ(parser.ErrorLine("unknown long flag '--colour'"),
            "kestrix: error: unknown long flag '--colour', try --help\n");
}

TEST(Parser, TheParserAloneHasOnlyItsHelpOption) {
  Parser parser("prog");
  EXPECT_EQ(parser.Help(),
            "usage: prog [<flags>]\n\nFlags:\n"
            "      --help  Show context-sensitive help (also try --help-long and --help-man).\n");
  // Without an alias the short form does not exist, so "-h" is an error here although "--help" is
  // listed.
  std::vector<std::string> args{"-h"};
  EXPECT_EQ(parser.Parse(args), (Outcome{Kind::kError, "unknown short flag '-h'"}));
}

// Help and errors are written on standard error, and say which status the program ends with;
// the parser itself never ends the process.
TEST(ParseOrReport, SaysHowTheProgramEndsAndWritesWhatHelpOrAnErrorSays) {
  struct Case {
    std::vector<std::string> args;
    // Holds a status when the program should end, and nothing when it should go on with the values
    // it has read.
    std::optional<int> status;
    // An empty text matches whatever was written, so the last row makes no statement about
    // standard error.
    std::string written;  // a prefix of what standard error gets
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: kestrix [<flags>]\n\nFlags:\n"},
      {{"--script.path=/a.bt", "--script.path=/b.bt"},
       1,
       "kestrix: error: flag 'script.path' cannot be repeated, try --help\n"},
      {{"--use_ratelimit"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ProgramParser p;
    ::testing::internal::CaptureStderr();
    std::optional<int> status = p.parser.ParseOrReport(c.args);
    // Ends the capture before the checks, so that they run with standard error restored.
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_TRUE(written.starts_with(c.written)) << written;
    // Tied to the one row that has no status, which gives this switch. Another row that lets the
    // program go on would have to give it too.
    if (!c.status) {
      EXPECT_TRUE(p.values.useRatelimit);
    }
  }
}

}  // namespace
}  // namespace kestrix::flags
