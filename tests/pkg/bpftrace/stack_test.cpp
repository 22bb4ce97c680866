// The stacks in a map's key: each form that bpftrace 0.17, 0.23.5 and 0.27.1 printed here read
// into frames, and keys that hold stacks split into their fields.
#include "pkg/bpftrace/stack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

namespace kestrix::bpftrace {
namespace {

// The three kinds of field that the cases below are built from. They are globals that kCases
// copies while the file's own globals are set up, which runs from top to bottom, so they must stay
// above it.
const StackKeyField kStack = StackKeyField::Stack();
const StackKeyField kComm = StackKeyField::Other(KeyField::kText);
// A number is a narrower kind than a text: digits alone fit it, so it can settle where a text that
// holds commas ends. The case "a,b,12," further down depends on that.
const StackKeyField kPid = StackKeyField::Other(KeyField::kNumber);

// The first key of the map "@" in one line of bpftrace's `-f json` output.
std::string FirstKey(const std::string& line) {
  // The parser owns the parsed document, and map and key only point into it. It must therefore
  // live until the key has been copied out.
  simdjson::dom::parser parser;
  simdjson::dom::object map;
  // simdjson passes an error along the chain, so this one check covers broken JSON, a missing
  // "data", a missing "@" and an "@" that is no object. The text returned then stands in the
  // failure message of the split that follows.
  if (parser.parse(line)["data"]["@"].get(map) != simdjson::SUCCESS) return "(not a map)";
  // Returns in the first pass, as each case prints a map of one key. The key comes with its JSON
  // escapes already decoded, and it is copied because the view would not outlive the parser.
  for (auto [key, value] : map) return std::string(key);
  return "(empty)";
}

// A frame as one text: "symbol+offset @address (module) [build ID]", each piece where printed.
std::string DescribeFrame(const Frame& f) {
  // The pieces are joined in a fixed order, whatever order the version printed them in. For the
  // perf line "7f7c703fe250 usleep+0 (...libc.so.6)" the result is "usleep+0 @7f7c703fe250
  // (...libc.so.6)", so one expected text serves for layouts with and without blanks.
  std::string out;
  // The offset is shown together with a symbol, even when it is 0, as in "usleep+0". A frame
  // without a symbol shows no offset.
  if (!f.function.empty()) out += fmt::format("{}+{}", f.function, f.offset);
  // Address 0 means that none was printed. The blank is a separator and is left out when no symbol
  // comes first, so a raw frame reads "@ffffffff8144cf72" with nothing before the sign.
  if (f.address != 0) out += fmt::format("{}@{:x}", out.empty() ? "" : " ", f.address);
  // The cases where bpftrace prints "([unknown])" expect no module at all, so the reader has to
  // leave this field empty there rather than keep the word.
  if (!f.module.empty()) out += fmt::format(" ({})", f.module);
  // With build_id mode the number printed after the ID is expected as the address:
  // "93ac...8a400xff250" becomes "@ff250 [93ac...8a40]". The ID is 40 hex digits long, which is
  // why the 0 of "0x" does not belong to it.
  if (!f.buildId.empty()) out += fmt::format(" [{}]", f.buildId);
  return out;
}

// The kernel's stack at tracepoint:syscalls:sys_enter_read, read by `dd`; `@[comm, kstack]`.
const std::vector<std::string> kReadSymbols = {"trace_syscall_enter+98", "do_syscall_64+677",
                                               "entry_SYSCALL_64_after_hwframe+118"};
// The same three frames as kReadSymbols, now with the address that perf mode adds. The lists must
// stay in step, since the cases treat them as one stack seen through different modes.
const std::vector<std::string> kReadPerf = {"trace_syscall_enter+98 @ffffffff8144cf72",
                                            "do_syscall_64+677 @ffffffff824e2835",
                                            "entry_SYSCALL_64_after_hwframe+118 @ffffffff8100013e"};
// Raw mode gives addresses alone, so these are the addresses of kReadPerf without their symbols.
const std::vector<std::string> kReadRaw = {"@ffffffff8144cf72", "@ffffffff824e2835",
                                           "@ffffffff8100013e"};

// One printed key together with what a single stack in it must read as. A key that holds two
// stacks is listed twice, once for each value of stackField.
struct StackCase {
  // Shown by SCOPED_TRACE with each failure, which is how a failing row is found in the long
  // table.
  const char* name;
  // The cases are raw string literals, so their backslashes reach the JSON parser untouched. There
  // \n decodes to one line break, while \\n decodes to a backslash followed by the letter n, the
  // form that 0.23.5 puts in its keys. Both must give the same frames.
  std::string json;  // what the version printed, exactly
  // The kinds of the key's fields, in the order of the key. The split needs them because commas
  // separate fields but may also stand inside a text or a C++ symbol such as ns::mid<long>(long,
  // int).
  std::vector<StackKeyField> fields;
  // Counted from 0 and used as an index without a further check, so it must be smaller than the
  // number of fields.
  size_t stackField;
  // Passed in by the caller, as an address or a symbol in the text does not say whose stack it is.
  // It decides the kernel flag that the test expects on the frames.
  StackOf of;
  // In printed order, innermost frame first, and empty for an empty stack. A frame printed as a
  // bare "0" is not listed: the key ending in "0x7f95cb01f8a8", "0" gives three frames, not four.
  std::vector<std::string> frames;  // as DescribeFrame gives them
};

// The user stacks are of a small C++ program (prog.cpp: main calls top(int), which calls
// ns::mid<long>(long, int), which calls ns::leaf(int, int), which calls usleep), as it is and
// stripped, at uprobe:/lib/x86_64-linux-gnu/libc.so.6:usleep; `@[comm, ustack]`. At a function's
// entry its caller's frame is not yet on the frame-pointer chain, so leaf is not in them. This
// kernel has no kprobes, so the kernel's stacks are from a tracepoint.
const StackCase kCases[] = {
    // The kernel's stack, each mode on each version.
    {"kstack 0.17",
     R"({"type": "map", "data": {"@": {"dd,\n    trace_syscall_enter+98\n    do_syscall_64+677\n    entry_SYSCALL_64_after_hwframe+118\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadSymbols},
    {"kstack 0.23.5 (its line breaks as two characters)",
     R"({"type": "map", "data": {"@": {"dd,\\n        trace_syscall_enter+98\\n        do_syscall_64+677\\n        entry_SYSCALL_64_after_hwframe+118\\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadSymbols},
    {"kstack 0.27.1",
     R"({"type": "map", "data": {"@": {"dd,\ntrace_syscall_enter+98\ndo_syscall_64+677\nentry_SYSCALL_64_after_hwframe+118\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadSymbols},
    {"kstack(perf) 0.17",
     R"({"type": "map", "data": {"@": {"dd,\n\tffffffff8144cf72 trace_syscall_enter+98\n\tffffffff824e2835 do_syscall_64+677\n\tffffffff8100013e entry_SYSCALL_64_after_hwframe+118\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadPerf},
    {"kstack(perf) 0.23.5",
     R"({"type": "map", "data": {"@": {"dd,\\n\\tffffffff8144cf72 trace_syscall_enter+98\\n\\tffffffff824e2835 do_syscall_64+677\\n\\tffffffff8100013e entry_SYSCALL_64_after_hwframe+118\\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadPerf},
    {"kstack(perf) 0.27.1 (no blank after the address)",
     R"({"type": "map", "data": {"@": {"dd,\n\tffffffff8144cf72trace_syscall_enter+98\n\tffffffff824e2835do_syscall_64+677\n\tffffffff8100013eentry_SYSCALL_64_after_hwframe+118\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadPerf},
    {"kstack(raw) 0.23.5",
     R"({"type": "map", "data": {"@": {"dd,\\nffffffff8144cf72\\nffffffff824e2835\\nffffffff8100013e\\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadRaw},
    {"kstack(raw) 0.27.1",
     R"({"type": "map", "data": {"@": {"dd,\nffffffff8144cf72\nffffffff824e2835\nffffffff8100013e\n": 53}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     kReadRaw},
    {"kstack alone 0.17",
     R"({"type": "map", "data": {"@": {"\n    trace_syscall_enter+98\n    do_syscall_64+677\n    entry_SYSCALL_64_after_hwframe+118\n": 53}}})",
     {kStack},
     0,
     StackOf::kKernel,
     kReadSymbols},
    {"kstack at a uprobe 0.17: empty, printed as nothing",
     R"({"type": "map", "data": {"@": {"prog,": 31}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     {}},
    {"kstack at a uprobe 0.27.1: empty, one line break",
     R"({"type": "map", "data": {"@": {"prog,\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kKernel,
     {}},

    // A program's stack, with its symbols and stripped, each mode on each version.
    {"ustack 0.17",
     R"({"type": "map", "data": {"@": {"prog,\n    usleep+0\n    int ns::mid<long>(long, int)+9\n    top(int)+17\n    main+32\n    __libc_start_call_main+122\n": 47}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0", "int ns::mid<long>(long, int)+9", "top(int)+17", "main+32",
      "__libc_start_call_main+122"}},
    {"ustack(perf) 0.17",
     R"({"type": "map", "data": {"@": {"prog,\n\t7f7c703fe250 usleep+0 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n\t56437afe11d5 int ns::mid<long>(long, int)+9 (/tmp/stk/prog)\n\t56437afe1179 top(int)+17 (/tmp/stk/prog)\n\t56437afe119d main+32 (/tmp/stk/prog)\n\t7f7c7032624a __libc_start_call_main+122 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n": 43}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0 @7f7c703fe250 (/usr/lib/x86_64-linux-gnu/libc.so.6)",
      "int ns::mid<long>(long, int)+9 @56437afe11d5 (/tmp/stk/prog)",
      "top(int)+17 @56437afe1179 (/tmp/stk/prog)", "main+32 @56437afe119d (/tmp/stk/prog)",
      "__libc_start_call_main+122 @7f7c7032624a (/usr/lib/x86_64-linux-gnu/libc.so.6)"}},
    {"ustack 0.17, stripped",
     R"({"type": "map", "data": {"@": {"prog-stripped,\n    usleep+0\n    0x562825d9c1d5\n    0x562825d9c179\n    0x562825d9c19d\n    __libc_start_call_main+122\n": 44}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0", "@562825d9c1d5", "@562825d9c179", "@562825d9c19d", "__libc_start_call_main+122"}},
    {"ustack(perf) 0.17, stripped",
     R"({"type": "map", "data": {"@": {"prog-stripped,\n\t7f726b6b2250 usleep+0 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n\t564d781911d5 0x564d781911d5 ([unknown])\n\t564d78191179 0x564d78191179 ([unknown])\n\t564d7819119d 0x564d7819119d ([unknown])\n\t7f726b5da24a __libc_start_call_main+122 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n": 44}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0 @7f726b6b2250 (/usr/lib/x86_64-linux-gnu/libc.so.6)", "@564d781911d5",
      "@564d78191179", "@564d7819119d",
      "__libc_start_call_main+122 @7f726b5da24a (/usr/lib/x86_64-linux-gnu/libc.so.6)"}},
    {"ustack 0.23.5",
     R"({"type": "map", "data": {"@": {"prog,\\n        usleep+0\\n        int ns::mid<long>(long, int)+9\\n        top(int)+17\\n        main+35\\n        __libc_start_call_main+122\\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0", "int ns::mid<long>(long, int)+9", "top(int)+17", "main+35",
      "__libc_start_call_main+122"}},
    {"ustack(perf) 0.23.5, stripped",
     R"({"type": "map", "data": {"@": {"prog-stripped,\\n\\t7f230411e250 usleep+0 (/usr/lib/x86_64-linux-gnu/libc.so.6)\\n\\t560f1f75f1d8 0x560f1f75f1d8 ([unknown])\\n\\t560f1f75f179 0x560f1f75f179 ([unknown])\\n\\t560f1f75f1a0 0x560f1f75f1a0 ([unknown])\\n\\t7f230404624a __libc_start_call_main+122 (/usr/lib/x86_64-linux-gnu/libc.so.6)\\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0 @7f230411e250 (/usr/lib/x86_64-linux-gnu/libc.so.6)", "@560f1f75f1d8",
      "@560f1f75f179", "@560f1f75f1a0",
      "__libc_start_call_main+122 @7f230404624a (/usr/lib/x86_64-linux-gnu/libc.so.6)"}},
    {"ustack 0.27.1 (no blanks inside symbols either)",
     R"({"type": "map", "data": {"@": {"prog,\nusleep+0\nintns::mid<long>(long,int)+9\ntop(int)+17\nmain+35\n__libc_start_call_main+122\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0", "intns::mid<long>(long,int)+9", "top(int)+17", "main+35",
      "__libc_start_call_main+122"}},
    {"ustack(perf) 0.27.1",
     R"({"type": "map", "data": {"@": {"prog,\n\t7f363fac3250usleep+0(/usr/lib/x86_64-linux-gnu/libc.so.6)\n\t56231ad731d8intns::mid<long>(long,int)+9(/tmp/stk/prog)\n\t56231ad73179top(int)+17(/tmp/stk/prog)\n\t56231ad731a0main+35(/tmp/stk/prog)\n\t7f363f9eb24a__libc_start_call_main+122(/usr/lib/x86_64-linux-gnu/libc.so.6)\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0 @7f363fac3250 (/usr/lib/x86_64-linux-gnu/libc.so.6)",
      "intns::mid<long>(long,int)+9 @56231ad731d8 (/tmp/stk/prog)",
      "top(int)+17 @56231ad73179 (/tmp/stk/prog)", "main+35 @56231ad731a0 (/tmp/stk/prog)",
      "__libc_start_call_main+122 @7f363f9eb24a (/usr/lib/x86_64-linux-gnu/libc.so.6)"}},
    {"ustack(perf) 0.27.1, a symbol that begins with hex letters (top renamed feed)",
     R"({"type": "map", "data": {"@": {"prog2,\n\t7f2e88ab6250usleep+0(/usr/lib/x86_64-linux-gnu/libc.so.6)\n\t5602f3cfc1d8intns::mid<long>(long,int)+9(/tmp/stk/prog2)\n\t5602f3cfc179feed(int)+17(/tmp/stk/prog2)\n\t5602f3cfc1a0main+35(/tmp/stk/prog2)\n\t7f2e889de24a__libc_start_call_main+122(/usr/lib/x86_64-linux-gnu/libc.so.6)\n": 34}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0 @7f2e88ab6250 (/usr/lib/x86_64-linux-gnu/libc.so.6)",
      "intns::mid<long>(long,int)+9 @5602f3cfc1d8 (/tmp/stk/prog2)",
      "feed(int)+17 @5602f3cfc179 (/tmp/stk/prog2)", "main+35 @5602f3cfc1a0 (/tmp/stk/prog2)",
      "__libc_start_call_main+122 @7f2e889de24a (/usr/lib/x86_64-linux-gnu/libc.so.6)"}},
    {"ustack 0.27.1, stripped",
     R"({"type": "map", "data": {"@": {"prog-stripped,\nusleep+0\n0x5655250381d8\n0x565525038179\n0x5655250381a0\n__libc_start_call_main+122\n": 34}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0", "@5655250381d8", "@565525038179", "@5655250381a0", "__libc_start_call_main+122"}},
    {"ustack(perf) 0.27.1, stripped",
     R"({"type": "map", "data": {"@": {"prog-stripped,\n\t7f0b7747c250usleep+0(/usr/lib/x86_64-linux-gnu/libc.so.6)\n\t564e481941d80x564e481941d8([unknown])\n\t564e481941790x564e48194179([unknown])\n\t564e481941a00x564e481941a0([unknown])\n\t7f0b773a424a__libc_start_call_main+122(/usr/lib/x86_64-linux-gnu/libc.so.6)\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"usleep+0 @7f0b7747c250 (/usr/lib/x86_64-linux-gnu/libc.so.6)", "@564e481941d8",
      "@564e48194179", "@564e481941a0",
      "__libc_start_call_main+122 @7f0b773a424a (/usr/lib/x86_64-linux-gnu/libc.so.6)"}},
    {"ustack(perf) 0.27.1, the process gone before the dump: nothing known",
     R"({"type": "map", "data": {"@": {"prog,\n\t7f28dcd442500x7f28dcd44250([unknown])\n\t5636a4d131d50x5636a4d131d5([unknown])\n\t5636a4d131790x5636a4d13179([unknown])\n\t5636a4d1319d0x5636a4d1319d([unknown])\n\t7f28dcc6c24a0x7f28dcc6c24a([unknown])\n": 50}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"@7f28dcd44250", "@5636a4d131d5", "@5636a4d13179", "@5636a4d1319d", "@7f28dcc6c24a"}},
    {"ustack(raw) 0.27.1",
     R"({"type": "map", "data": {"@": {"prog,\n7fd3c886a250\n5579257ea1d8\n5579257ea179\n5579257ea1a0\n7fd3c879224a\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"@7fd3c886a250", "@5579257ea1d8", "@5579257ea179", "@5579257ea1a0", "@7fd3c879224a"}},
    {"ustack(build_id) 0.27.1",
     R"({"type": "map", "data": {"@": {"prog,\n93ac61ec5a8eb1396f9fbd350e3169a558528a400xff250\nbbded60c5450f8825fc17c0bd98f07d4aaec06a10x11d8\nbbded60c5450f8825fc17c0bd98f07d4aaec06a10x1179\nbbded60c5450f8825fc17c0bd98f07d4aaec06a10x11a0\n93ac61ec5a8eb1396f9fbd350e3169a558528a400x2724a\n": 33}}})",
     {kComm, kStack},
     1,
     StackOf::kUser,
     {"@ff250 [93ac61ec5a8eb1396f9fbd350e3169a558528a40]",
      "@11d8 [bbded60c5450f8825fc17c0bd98f07d4aaec06a1]",
      "@1179 [bbded60c5450f8825fc17c0bd98f07d4aaec06a1]",
      "@11a0 [bbded60c5450f8825fc17c0bd98f07d4aaec06a1]",
      "@2724a [93ac61ec5a8eb1396f9fbd350e3169a558528a40]"}},

    // Keys of two stacks, and of a stack before other fields, at sys_enter_read again.
    {"kstack, ustack 0.17: the second",
     R"({"type": "map", "data": {"@": {"\n    trace_syscall_enter+98\n    do_syscall_64+677\n    entry_SYSCALL_64_after_hwframe+118\n,\n    0x7fb114681b74\n    0x7fb11466922a\n    0x7fb1146958a8\n": 1}}})",
     {kStack, kStack},
     1,
     StackOf::kUser,
     {"@7fb114681b74", "@7fb11466922a", "@7fb1146958a8"}},
    {"kstack, ustack 0.17: the first",
     R"({"type": "map", "data": {"@": {"\n    trace_syscall_enter+98\n    do_syscall_64+677\n    entry_SYSCALL_64_after_hwframe+118\n,\n    0x7fb114681b74\n    0x7fb11466922a\n    0x7fb1146958a8\n": 1}}})",
     {kStack, kStack},
     0,
     StackOf::kKernel,
     kReadSymbols},
    {"ustack, comm, pid 0.17",
     R"({"type": "map", "data": {"@": {"\n    0x7f36082c7b74\n    0x7f36082af22a\n    0x7f36082db8a8\n,dd,13483": 1}}})",
     {kStack, kComm, kPid},
     0,
     StackOf::kUser,
     {"@7f36082c7b74", "@7f36082af22a", "@7f36082db8a8"}},
    {"ustack, comm, pid 0.27.1: its stack ends with a frame of address 0",
     R"({"type": "map", "data": {"@": {"\n0x7f95cb00bb74\n0x7f95caff322a\n0x7f95cb01f8a8\n0\n,dd,14021": 1}}})",
     {kStack, kComm, kPid},
     0,
     StackOf::kUser,
     {"@7f95cb00bb74", "@7f95caff322a", "@7f95cb01f8a8"}},
    {"kstack, ustack 0.27.1: the second",
     R"({"type": "map", "data": {"@": {"\ntrace_syscall_enter+98\ndo_syscall_64+677\nentry_SYSCALL_64_after_hwframe+118\n,\n0x7f9aad74c104\n0\n": 2}}})",
     {kStack, kStack},
     1,
     StackOf::kUser,
     {"@7f9aad74c104"}},
};

// Runs each case through both steps in the order real use needs: the key is split into fields
// first, then the chosen field is read as a stack. The kind of line break and the blanks are no
// input to the test, so the reader has to recognise each version's layout from the text.
TEST(Stack, ReadsWhatEachVersionPrints) {
  for (const StackCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Kept in a named string because the fields below are views, not copies. A temporary passed to
    // the split would be gone before ParseStack reads them.
    std::string key = FirstKey(c.json);
    std::vector<std::string_view> fields;
    // An ASSERT leaves the whole test, so the cases after a failing one are not run. That is
    // needed here, as without a split there is no field to index.
    ASSERT_TRUE(SplitStackKey(key, c.fields, fields)) << key;
    // Guards the index below: stackField was chosen against c.fields, so both lists must have the
    // same length.
    ASSERT_EQ(fields.size(), c.fields.size());
    // For "dd," followed by the frames and the fields comm and stack, the split gives "dd" and the
    // rest from the first line break on, and stackField 1 picks the latter.
    errors::Result<Stack> stack = ParseStack(fields[c.stackField], c.of);
    ASSERT_TRUE(stack.ok()) << stack.error().message();
    std::vector<std::string> frames;
    for (const Frame& f : stack.value().frames) {
      frames.push_back(DescribeFrame(f));
      // DescribeFrame leaves the kernel flag out of its text, so the flag is compared here frame
      // by frame. For an empty stack the loop does not run, and the comparison after it carries
      // the case.
      EXPECT_EQ(f.kernel, c.of == StackOf::kKernel) << DescribeFrame(f);
    }
    // Comparing whole lists also checks the number of frames and their order, and a failure prints
    // both lists.
    EXPECT_EQ(frames, c.frames);
  }
}

// A stack needs a line break at both ends, which is what sets it apart from a comm or another text
// in a key.
TEST(Stack, RefusesTextThatIsNoStack) {
  // The three texts lack the break at both ends, at the beginning and at the end, in that order.
  // The last two hold a well-formed frame, so the frame alone is not enough.
  for (const char* text : {"dd", "    do_syscall_64+677\n", "\n    do_syscall_64+677"}) {
    errors::Result<Stack> stack = ParseStack(text, StackOf::kKernel);
    ASSERT_FALSE(stack.ok()) << text;
    EXPECT_TRUE(stack.error().IsInvalid());
    EXPECT_EQ(stack.error().message(), "not a stack: it does not begin and end with a line break");
  }
}

// The split has to be certain: when the commas can be shared out in two ways, the key is refused
// rather than one way picked. Each row is therefore either the one possible split or a refusal.
TEST(Stack, SplitsKeysOnlyWhereOneWayFits) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<StackKeyField> fields;
    // An empty list is not the same as a list holding an empty text. The parts "a,b" and "" are an
    // accepted key whose stack is empty, while no parts at all stand for a refusal.
    std::vector<std::string> parts;  // empty: refused
  };
  // Between two stacks, "a,b,c" fits two texts as "a" and "b,c" or as "a,b" and "c", so it is
  // refused. With "a,b,12" and a number as the second field, "a,b" and "12" are left as the one
  // way. In "a,,," the empty stack can lie after "a" or after "a,", again two ways. Inside a stack
  // commas do no harm, because it ends at a line break that is followed by a comma or by the key's
  // end.
  const Case cases[] = {
      {"a comm holding a comma, before a stack",
       "a,b,\n    f+1\n",
       {kComm, kStack},
       {"a,b", "\n    f+1\n"}},
      {"frames holding commas",
       "x,\n    f(int, int)+1\n    g(a,b)+2\n,7",
       {kComm, kStack, kPid},
       {"x", "\n    f(int, int)+1\n    g(a,b)+2\n", "7"}},
      {"a text after a stack, holding a comma",
       "\n    f+1\n,a,b",
       {kStack, kComm},
       {"\n    f+1\n", "a,b"}},
      {"two texts between stacks: two ways",
       "\n    f+1\n,a,b,c,\n    g+1\n",
       {kStack, kComm, kComm, kStack},
       {}},
      {"a number settles a text's end",
       "\n    f+1\n,a,b,12,\n    g+1\n",
       {kStack, kComm, kPid, kStack},
       {"\n    f+1\n", "a,b", "12", "\n    g+1\n"}},
      {"0.17's empty stack last", "a,b,", {kComm, kStack}, {"a,b", ""}},
      {"0.17's empty stack first", ",a", {kStack, kComm}, {"", "a"}},
      {"0.17's empty stack between texts", "a,,c", {kComm, kStack, kComm}, {"a", "", "c"}},
      {"empty texts beside an empty stack: two ways", "a,,,", {kComm, kStack, kComm}, {}},
      {"a stack with no end", "a,\n    f+1", {kComm, kStack}, {}},
      {"a stack where a number is", "\n    f+1\n", {kPid}, {}},
      {"a text where a stack is", "a,\n    f+1\n", {kComm, kComm}, {}},
      {"more fields than the key has", "\n    f+1\n", {kStack, kStack}, {}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so no part of the previous key can be left in it.
    std::vector<std::string_view> parts;
    bool split = SplitStackKey(c.key, c.fields, parts);
    // Both sides are truth values: the split must succeed exactly when the case lists parts.
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(split, !c.parts.empty()) << c.name;
    // The parts are looked at after a success alone, so the test sets no rule for what a refused
    // split leaves in them.
    if (split) {
      // The views are copied into strings so that both sides have the same type and a failure
      // prints the texts.
      EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), c.parts) << c.name;
    }
  }
}

// The whole expression has to match: the name, then at most one closed pair of parentheses, with a
// blank allowed before it. A longer name, an unclosed parenthesis or anything that follows, as in
// "ustack + 1", makes it some other expression.
TEST(Stack, TellsAStackExpressionFromOthers) {
  // The second value is nullopt where the expression is no stack, so one comparison checks both
  // whether it is a stack and whose it is.
  const std::pair<const char*, std::optional<StackOf>> cases[] = {
      {"kstack", StackOf::kKernel},
      {"ustack", StackOf::kUser},
      {"kstack(perf)", StackOf::kKernel},
      {"ustack(raw, 8)", StackOf::kUser},
      {"ustack (build_id)", StackOf::kUser},
      {"kstacks", std::nullopt},
      {"comm", std::nullopt},
      {"kstack(perf", std::nullopt},
      {"ustack + 1", std::nullopt},
  };
  for (const auto& [expression, of] : cases)
    EXPECT_EQ(StackExpression(expression), of) << expression;
}

}  // namespace
}  // namespace kestrix::bpftrace
