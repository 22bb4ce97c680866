// bpftrace's answer to a scrape, all the way to the exposition: arbitrary bytes read by the
// program's line reader, collected by the bpftrace collector with a definition of every kind,
// gathered, and encoded in the text form under every escaping scheme and in the delimited
// protocol-buffer form. The same bytes are collected again by a collector whose dumps end with
// a last scalar or a printf marker.
//
// Promises checked: the text exposition is made of whole lines, each a comment or a series of
// one of the defined variables' families (so no label value can break a line or forge a
// series), the last scalar that ends a dump is never served, and encoding never fails.
#include <cstdint>
#include <string>

#include "discard_log.hpp"
#include "fuzz_input.hpp"
#include "internal/metrics/bpftrace.hpp"
#include "pipe_lines.hpp"
#include "pkg/bpftrace/dump_marks.hpp"
#include "pkg/prom/encoder.hpp"
#include "pkg/prom/gatherer.hpp"

namespace {

using namespace kestrix;

// One variable of each kind; short names, so that "@a" and the like are found early.
constexpr const char* kDefinitions =
    "a,b:counter,c:map,d:countermap,e:hist,f:histmap,g:stats,h:statsmap";
constexpr std::string_view kFamilyPrefix = "bpftrace_fuzz_";
// How the dumps of the second collector show; its last scalar is defined too, and never served.
constexpr const char* kMarkedDefinitions = "a,b:counter,c:map,d:countermap,e:hist,f:histmap,z";
const bpftrace::DumpMarks kMarks{.beginMarker = "begin\n", .endMarker = "end\n", .lastScalar = "z"};
// The third collector reads its variables from a script: the form bpftrace prints decides.
constexpr const char* kScript =
    "k:f { @a = count(); @c[comm] = count(); @e = hist(1); @g = stats(1); @i[pid] = avg(1); }";
constexpr std::string_view kLastScalarFamily = "bpftrace_fuzz_z";

metrics::Kestrix& Collector() {
  static metrics::Kestrix collector;
  return collector;
}

void CheckText(const std::string& body, std::string_view input) {
  fuzz::Check(body.empty() || body.back() == '\n', "the exposition ends with a line feed", input);
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    std::string_view line(body.data() + start, end - start);
    fuzz::Check(line.starts_with("# HELP ") || line.starts_with("# TYPE ") ||
                    line.starts_with(kFamilyPrefix) ||
                    line.starts_with(std::string("{\"") + std::string(kFamilyPrefix)),
                "every line is a comment or a series of a defined variable", input);
    start = end + 1;
  }
}

// Collects `input` and checks every encoding of what was gathered.
void CollectAndCheck(metrics::Kestrix& collector, std::string_view input) {
  fuzz::PipeLines lines(input);
  prom::Gatherer gatherer;
  collector.ReadAnswer(gatherer,
                       [&lines](std::chrono::milliseconds) { return lines.reader().ReadLine(); });
  prom::Gathering gathering = std::move(gatherer).Finish();
  for (const prom::Family& family : gathering.families) {
    fuzz::Check(family.name != kLastScalarFamily, "the last scalar of a dump is never served",
                input);
  }

  for (prom::EscapingScheme scheme :
       {prom::EscapingScheme::kUnderscores, prom::EscapingScheme::kDots,
        prom::EscapingScheme::kValues, prom::EscapingScheme::kAllowUtf8}) {
    std::string body;
    errors::Error err = prom::Encode(gathering, prom::Format::kText, scheme, body);
    fuzz::Check(!err, "the text form always encodes", input);
    CheckText(body, input);
  }
  std::string proto;
  errors::Error err = prom::Encode(gathering, prom::Format::kProtoDelimited,
                                   prom::EscapingScheme::kUnderscores, proto);
  fuzz::Check(!err, "the protocol-buffer form always encodes", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLevelledLog();
  if (Collector().UseDefinitions("/opt/fuzz.bt", kDefinitions)) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz::FitsPipe(size)) return 0;
  std::string_view input = fuzz::Text(data, size);
  CollectAndCheck(Collector(), input);
  // Collectors of their own per input: what they keep between collections (the bounds a
  // histogram has shown, the forms already reported) must not depend on earlier inputs.
  metrics::Kestrix marked;
  if (marked.UseDefinitions("/opt/fuzz.bt", kMarkedDefinitions, kMarks)) __builtin_trap();
  CollectAndCheck(marked, input);
  metrics::Kestrix inferred;
  if (inferred.UseDefinitions("/opt/fuzz.bt", "auto", kMarks, kScript)) __builtin_trap();
  CollectAndCheck(inferred, input);
  return 0;
}
