// Reading what a bpftrace script does with its variables: scripts written here in the shape of
// bpftrace's tools, then the tools themselves wherever they are installed.
#include "pkg/bpftrace/script_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrix::bpftrace {
namespace {

// What the analysis found for one variable, as a line: "@name[key|fields] hist assigned text
// reset deleted", with only the words that hold.
std::string AnalysedWords(const ScriptVariable& v) {
  // Indexed by the numeric value of the aggregation, so the order here must follow that of the
  // Aggregation enumerators. The empty first entry lets a variable without an aggregation start
  // with no word at all.
  static const char* const kNames[] = {"",      "count", "sum",   "avg",     "min",  "max",
                                       "stats", "hist",  "lhist", "tseries", "other"};
  std::string words = kNames[static_cast<int>(v.aggregation)];
  // The order of the pairs fixes the order of the words, and the expected strings below depend on
  // it: a text value that is also deleted must read "assigned text deleted". std::pair's deduction
  // turns each literal into a pointer, so the four elements share one type, as a braced list
  // needs.
  for (auto [holds, word] : {std::pair{v.assigned, "assigned"}, std::pair{v.textValue, "text"},
                             std::pair{v.reset, "reset"}, std::pair{v.deleted, "deleted"}}) {
    // The space goes in only after an earlier word, so "hist" plus reset gives "hist reset", while
    // a plain assigned variable gives "assigned" with no leading blank.
    if (holds) words += words.empty() ? word : std::string(" ") + word;
  }
  return words;
}

// Joins the key's fields with "|" rather than a comma, because a field may hold commas itself:
// str(args->filename, 16) and pid come out as "str(args->filename, 16)|pid", still plainly two
// fields. No fields give an empty string.
std::string AnalysedKey(const ScriptVariable& v) {
  std::string key;
  for (const std::string& field : v.keyFields) key += (key.empty() ? "" : "|") + field;
  return key;
}

// Renders the analysis as one line per variable and keeps the order of analysis.variables. The
// expected lists are sorted by name, so comparing them checks that order as well as the contents.
std::vector<std::string> AnalysedLines(const ScriptAnalysis& analysis) {
  std::vector<std::string> lines;
  for (const ScriptVariable& v : analysis.variables) {
    // The brackets depend on keyed, not on whether fields were found, so a keyed variable with no
    // fields would show as "@x[]" and differ from an unkeyed "@x". The anonymous map has an empty
    // name and shows as a bare "@".
    std::string line = "@" + v.name + (v.keyed ? "[" + AnalysedKey(v) + "]" : "");
    const std::string words = AnalysedWords(v);
    // A variable that is only read has no words and must stay without a trailing space, as
    // "@limit" does in the expected lists.
    lines.push_back(words.empty() ? line : line + " " + words);
  }
  return lines;
}

// Compares the complete list for each script, so a variable invented from a string, comment or C
// definition fails just as a missed one does. Clearing at exit alone is not a reset: @paths is
// displayed, and so cleared, from an interval probe and gets the word, while @syscall passes
// through the same macro only in END and does not.
TEST(AnalyzeScript, TellsWhatTheScriptDoesWithEachVariable) {
  const struct {
    const char* what;
    const char* script;
    // Lines in the form AnalysedLines gives, sorted by name. A macro's parameter is not listed
    // under its own name, but a map the macro names itself is, even when nothing calls it: the
    // uncalled spare yields "@spare[1]" and no "@m".
    std::vector<std::string> variables;
  } cases[] = {
      {"counted by function, cleared every second and at exit",
       R"(BEGIN
{
	printf("Tracing key VFS calls... Hit Ctrl-C to end.\n");
}

kprobe:vfs_read*,
kprobe:vfs_write*
{
	@[func] = count();
}

interval:s:1
{
	time();
	print(@);
	clear(@);
}

END
{
	clear(@);
}
)",
       {"@[func] count reset"}},
      {"a start time kept between two probes; clearing it at exit is no reset",
       R"(kprobe:blk_account_io_start
{
	@start[arg0] = nsecs;
}

kprobe:blk_account_io_done
/@start[arg0] != 0/
{
	@usecs = hist((nsecs - @start[arg0]) / 1000);
	delete(@start[arg0]);
}

END
{
	clear(@start);
}
)",
       {"@start[arg0] assigned deleted", "@usecs hist"}},
      {"newer forms: a key of two fields, delete with the key apart, lower-case end",
       R"(tracepoint:block:block_rq_issue
{
  @start[args.dev, args.sector] = nsecs;
}

tracepoint:block:block_rq_complete
/has_key(@start, (args.dev, args.sector))/
{
  @usecs[args.dev] = lhist((nsecs - @start[args.dev, args.sector]) / 1000, 0, 10000, 100);
  delete(@start, (args.dev, args.sector));
}

end
{
  clear(@start);
  zero(@usecs);
}
)",
       {"@start[args.dev|args.sector] assigned deleted", "@usecs[args.dev] lhist"}},
      {"values that are text, stacks or tuples, and numbers",
       R"(kprobe:tcp_set_state
{
	$sk = (struct sock *)arg0;
	if (@birth[$sk] == 0) {
		@birth[$sk] = nsecs;
	}
	@skpid[$sk] = pid;
	@skcomm[$sk] = comm;
	@stack[$sk] = kstack(5);
	@daddr[$sk] = ntop($sk->__sk_common.skc_daddr);
	@state[arg1] = arg1 == 7 ? "CLOSE" : "OTHER";
	$ends = (pid, tid);
	@ends[$sk] = $ends;
	$who = comm;
	@who[$sk] = $who;
	$state = arg1;
	@last[$sk] = $state;
}
)",
       {"@birth[$sk] assigned", "@daddr[$sk] assigned text", "@ends[$sk] assigned text",
        "@last[$sk] assigned", "@skcomm[$sk] assigned text", "@skpid[$sk] assigned",
        "@stack[$sk] assigned text", "@state[arg1] assigned text", "@who[$sk] assigned text"}},
      {"reads and comparisons give no value; increments and compound assignments do",
       R"(kprobe:vfs_write
/@seen[tid] != 0 && @limit >= 3/
{
	$last = @last[tid];
	@bytes[comm] += arg2;
	@calls++;
	--@inflight[cpu];
	@total[comm] = @total[comm] + 1;
	@us[@name[tid]] = hist($last);
	if (@limit <= 2 || @limit == 5) {
		@flag = 1;
	}
}
)",
       {"@bytes[comm] assigned", "@calls assigned", "@flag assigned", "@inflight[cpu] assigned",
        "@last[tid]", "@limit", "@name[tid]", "@seen[tid]", "@total[comm] assigned",
        "@us[@name[tid]] hist"}},
      {"the key at the first keyed assignment, even after an earlier read",
       R"(tracepoint:syscalls:sys_exit_openat
/@names[tid] != 0/
{
	delete(@names[tid]);
}

tracepoint:syscalls:sys_enter_openat
{
	$id = tid;
	@names[$id] = args->filename;
	@opens[str(args->filename, 16), pid] = count();
}
)",
       {"@names[$id] assigned deleted", "@opens[str(args->filename, 16)|pid] count"}},
      {"comments, strings, preprocessor lines, C definitions and the config block are no code",
       R"(#!/usr/bin/env bpftrace
#ifndef BPFTRACE_HAVE_BTF
#include <linux/fs.h>
struct nameidata {
	struct path path;
	struct qstr last;
};
#else
#define LOOKUP_RCU 0x0040 \
	/* @continued */
#endif

config = {
  missing_probes = ignore;
}

/* kprobe:gone { @ghost = count(); } */
BEGIN
{
	printf("@fake[1] = count(); {\"quoted\"} \\"); // @alsofake = 1; }
	@ready = 1;
}

kprobe:lookup_fast
{
	$nd = (struct nameidata *)arg0;
	@lookups[str($nd->last.name)] = count();
}
)",
       {"@lookups[str($nd->last.name)] count", "@ready assigned"}},
      {"macros are read where they are called, with the maps they are given",
       R"(macro display(description, @map)
{
  printf(description);
  print(@map, 10);
  clear(@map);
}

macro remember(@paths, depth)
{
  @paths[tid, depth] = str(curtask->comm);
}

macro tick()
{
  @ticks = count();
}

macro spare(@m)
{
  @spare[1] = 2;
  clear(@m);
}

fn half($v : int64) : int64
{
  @halves++;
  return $v / 2;
}

tracepoint:raw_syscalls:sys_enter
{
  @syscall[args.id] = count();
  remember(@paths, 3);
  tick;
}

interval:s:5
{
  display("paths:\n", @paths);
}

END
{
  display("\nTop 10 syscalls IDs:\n", @syscall);
}
)",
       {"@halves assigned", "@paths[tid|depth] assigned text reset", "@spare[1] assigned",
        "@syscall[args.id] count", "@ticks count"}},
      {"the anonymous map before '=', ',' and ')'; two aggregations make another",
       R"(kprobe:vfs_read { @=count(); @size = sum(arg2); }
kprobe:vfs_write { @size = avg(arg2); }
interval:s:10 { print(@, 5); print(@size); zero(@); }
)",
       {"@ count reset", "@size other"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnalysedLines(AnalyzeScript(c.script)), c.variables) << c.what;
  }
}

// Each script marks the expected offset with a comment, so the marker cannot change the meaning of
// the code around it. The cases settle which probe counts: the first of two BEGIN blocks, not
// "BEGIN, END" sharing a body, and lower-case begin too.
TEST(AnalyzeScript, FindsTheBeginBodyAndTheSignalProbe) {
  constexpr std::string_view kHere = "/*here*/";  // where the BEGIN body is expected, if anywhere
  const struct {
    const char* script;
    // True only for a real probe: the same words inside a string or a comment must leave it false.
    bool signalProbe;
  } cases[] = {
      {"BEGIN\n{/*here*/ @a = 1; }\n", false},
      {"#!/usr/bin/env bpftrace\nBEGIN{/*here*/}\nBEGIN { }\n", false},
      {"kprobe:f { }\nBEGIN, END { }\nEND { }\nbegin\n{/*here*/ }\n", false},
      {"struct s { int BEGIN; };\nBEGIN\n/* { */\n{/*here*/}\n", false},
      {"// BEGIN {\nkprobe:f { printf(\"BEGIN {\"); }\n", false},
      {"kprobe:f { printf(\"self:signal:SIGUSR1 {\"); } // self:signal:SIGUSR1 { }\n", false},
      {"self:signal:SIGUSR1\n{\n  print(@x);\n}\nkprobe:f { @x = count(); }\n", true},
  };
  for (const auto& c : cases) {
    const std::string_view script = c.script;
    const ScriptAnalysis analysis = AnalyzeScript(script);
    // The offset of the marker is the first byte after the opening brace. In the first script
    // "BEGIN" takes bytes 0 to 4, the newline 5 and the brace 6, so beginBody must be 7.
    const size_t here = script.find(kHere);
    // A script without the marker expects no value at all, rather than some offset such as 0 or
    // npos.
    EXPECT_EQ(analysis.beginBody,
              here == std::string_view::npos ? std::nullopt : std::optional<size_t>(here))
        << script;
    EXPECT_EQ(analysis.signalProbe, c.signalProbe) << script;
  }
}

// Names are looked up without the "@": the anonymous map is found under the empty string, "@a"
// finds nothing although the script has @a, and an unknown name gives a null pointer.
TEST(AnalyzeScript, FindsVariablesByName) {
  const ScriptAnalysis analysis = AnalyzeScript("kprobe:f { @[comm] = count(); @b = 1; @a++; }");
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_NE(analysis.Find(""), nullptr);
  EXPECT_EQ(analysis.Find("")->keyFields, std::vector<std::string>{"comm"});
  ASSERT_NE(analysis.Find("b"), nullptr);
  EXPECT_EQ(analysis.Find("b")->name, "b");
  EXPECT_EQ(analysis.Find("c"), nullptr);
  EXPECT_EQ(analysis.Find("@a"), nullptr);
}

// Whether a variable is written with a key, without one, or both ways: only writes count, not
// the whole map handed to print() or clear(), nor a keyed read.
TEST(AnalyzeScript, TellsWhetherAVariableIsWrittenWithoutAKey) {
  const struct {
    const char* what;
    const char* script;
    // Set by a keyed use of either kind, so it is independent of writtenWithoutKey: "@x = 1; $y =
    // @x[1];" sets both, and a lone "$y = @x" sets neither.
    bool keyed;
    // A write through a macro's parameter counts for the map passed in: tick(@x) runs "@m =
    // count()", which makes @x written without a key.
    bool writtenWithoutKey;
  } cases[] = {
      {"an aggregation with a key", "k:f { @x[pid] = count(); } END { print(@x); clear(@x); }",
       true, false},
      {"an aggregation without", "k:f { @x = count(); } interval:s:1 { print(@x); }", false, true},
      {"a plain value without", "k:f { @x = 1; }", false, true},
      {"incremented without", "k:f { @x++; } k:g { --@x; }", false, true},
      {"a compound assignment with a key", "k:f { @x[tid] += 2; }", true, false},
      {"both ways", "k:f { @x[pid] = count(); } k:g { @x = count(); }", true, true},
      {"written without and read with", "k:f { @x = 1; $y = @x[1]; }", true, true},
      {"only read", "k:f { $y = @x; }", false, false},
      {"through a macro's map", "macro tick(@m) { @m = count(); } k:f { tick(@x); }", false, true},
  };
  for (const auto& c : cases) {
    const ScriptAnalysis analysis = AnalyzeScript(c.script);
    const ScriptVariable* x = analysis.Find("x");
    // Each script mentions @x, so even the one that only reads it must yield an entry.
    ASSERT_NE(x, nullptr) << c.what;
    EXPECT_EQ(x->keyed, c.keyed) << c.what;
    EXPECT_EQ(x->writtenWithoutKey, c.writtenWithoutKey) << c.what;
  }
}

// bpftrace's tools as Debian installs them: the system's bpftrace, and the roots that keep
// other releases' bpftrace, where present.
std::vector<std::filesystem::path> InstalledTools() {
  static const char* const kFolders[] = {"/usr/sbin",
                                         "/var/cache/kestrix/bpftrace-trixie/root/usr/sbin",
                                         "/var/cache/kestrix/bpftrace-sid/root/usr/sbin"};
  std::vector<std::filesystem::path> tools;
  for (const char* folder : kFolders) {
    // With an error code, opening a folder that does not exist gives an empty range instead of
    // throwing, so absent roots simply add no tools.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".bt") tools.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes the tools run, and failures appear, in the same
  // order each time. A tool present in several roots stays in the list once per root.
  std::sort(tools.begin(), tools.end());
  return tools;
}

// Reads the bytes unchanged, since beginBody is used as an offset into this text. A file that
// cannot be opened yields an empty string.
std::string ToolText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks properties that should hold whatever the tool or its release, so no expected output is
// kept per script; the exact facts are in the next test.
TEST(AnalyzeScript, ReadsEveryInstalledToolWithoutSurprise) {
  const std::vector<std::filesystem::path> tools = InstalledTools();
  // A machine without the tools reports a skip, not a pass with nothing read.
  if (tools.empty()) GTEST_SKIP() << "no bpftrace tools (*.bt) installed: nothing to read";
  for (const std::filesystem::path& tool : tools) {
    SCOPED_TRACE(tool.string());
    const std::string text = ToolText(tool);
    const ScriptAnalysis analysis = AnalyzeScript(text);
    for (const ScriptVariable& v : analysis.variables) {
      // Guards against invented names: whatever is reported must occur in the script with its "@".
      EXPECT_NE(text.find("@" + v.name), std::string::npos) << "@" << v.name;
      // bpftrace refuses a map that is never given a value.
      EXPECT_TRUE(v.assigned || v.aggregation != Aggregation::kNone) << "@" << v.name;
      // Two different aggregations on one map, such as sum() then avg(), give kOther. The
      // installed tools are expected not to mix them, so this value would point to a misreading.
      EXPECT_NE(v.aggregation, Aggregation::kOther) << "@" << v.name;
      // Checks both directions: a keyed variable must have its fields recorded, and an unkeyed one
      // must have none.
      EXPECT_EQ(v.keyed, !v.keyFields.empty()) << "@" << v.name;
    }
    EXPECT_FALSE(analysis.signalProbe);
    // Uses the tools' layout, with BEGIN alone on its line, as an independent sign that the probe
    // exists. A mismatch ends the whole test, not just this tool.
    ASSERT_EQ(analysis.beginBody.has_value(), text.find("\nBEGIN\n") != std::string::npos);
    if (analysis.beginBody) {
      // The body starts just after its brace, so the byte before the offset must be that brace.
      EXPECT_EQ(text[*analysis.beginBody - 1], '{');
    }
  }
}

TEST(AnalyzeScript, ReadsTheInstalledToolsRight) {
  const std::vector<std::filesystem::path> tools = InstalledTools();
  if (tools.empty()) GTEST_SKIP() << "no bpftrace tools (*.bt) installed: nothing to read";
  // Facts of a variable in every version of a tool that names it; words of null: the name is no
  // variable. A key of null is not checked, as it changes between versions.
  const struct {
    const char* tool;
    const char* variable;
    const char* words;
    const char* key;
  } facts[] = {
      {"vfsstat.bt", "", "count reset", "func"},
      {"vfscount.bt", "", "count", "func"},
      {"swapin.bt", "", "count reset", "comm|pid"},
      {"pidpersec.bt", "", "count reset", nullptr},
      {"biolatency.bt", "start", "assigned deleted", nullptr},
      {"biolatency.bt", "usecs", "hist", nullptr},
      {"runqlat.bt", "qtime", "assigned deleted", nullptr},
      {"syscount.bt", "syscall", "count", nullptr},
      {"syscount.bt", "map", nullptr, nullptr},
      {"tcplife.bt", "skcomm", "assigned text deleted", "$sk"},
      {"tcplife.bt", "birth", "assigned deleted", "$sk"},
      {"xfsdist.bt", "name", "assigned text deleted", nullptr},
      {"xfsdist.bt", "us", "hist", "@name[tid]"},
      {"biostacks.bt", "reqstack", "assigned text deleted", nullptr},
      {"ssllatency.bt", "stat", "stats", "@func_ssl[tid]"},
      {"capable.bt", "cap", "assigned text", nullptr},
      {"opensnoop.bt", "paths", "assigned text deleted", "tid|$j"},
  };
  // Counts the facts actually compared, so that the final check can tell a real pass from one
  // where nothing matched.
  int checked = 0;
  for (const auto& fact : facts) {
    for (const std::filesystem::path& tool : tools) {
      const std::string text = ToolText(tool);
      // A release that lacks the name is passed over instead of failing. This is a plain substring
      // search, so for the anonymous map any "@" in the text is enough.
      if (tool.filename() != fact.tool ||
          text.find(std::string("@") + fact.variable) == std::string::npos) {
        continue;
      }
      SCOPED_TRACE(tool.string() + " @" + fact.variable);
      ++checked;
      const ScriptAnalysis analysis = AnalyzeScript(text);
      const ScriptVariable* v = analysis.Find(fact.variable);
      // The name occurs in the text yet must not be reported, as with a macro parameter like @map
      // in the display case above.
      if (fact.words == nullptr) {
        EXPECT_EQ(v, nullptr);
        continue;
      }
      ASSERT_NE(v, nullptr);
      // The full string is compared, so an extra word fails too: "hist reset" would not satisfy
      // "hist".
      EXPECT_EQ(AnalysedWords(*v), fact.words);
      if (fact.key != nullptr) {
        EXPECT_EQ(AnalysedKey(*v), fact.key);
      }
    }
  }
  // Fails if tools are installed but no fact applied to them, for example after the tools were
  // renamed.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace kestrix::bpftrace
