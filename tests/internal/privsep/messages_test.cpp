/*
 * Encodes requests and answers of the privsep protocol to bytes, decodes them again and compares
 * the fields with what went in. Requests go through EncodeRequest and DecodeRequest, which needs
 * the kind beside the payload. Answers are appended to a Fields and read through a FieldReader
 * into an object that starts out empty. The tests of prepared scripts, BPF statistics and findings
 * also require Done(), so bytes left over count as a failure just like bytes that are lacking. No
 * socket or second process takes part.
 */
#include "internal/privsep/messages.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/privsep/wire.hpp"

namespace kestrix::privsep {
namespace {

TEST(Messages, EveryRequestReadsBackAsItWasWritten) {
  // Each entry sets just the fields its kind needs and leaves the rest at their defaults. Optional
  // content shows up too: kPrepare carries an empty name after "lat", which has to survive as an
  // element of its own.
  const std::vector<Request> requests = {
      {.kind = kRead, .path = "/etc/kestrix/web.yml", .maxBytes = 4096},
      {.kind = kOpen,
       .path = "/var/log/k.log",
       .flags = O_WRONLY | O_APPEND,
       .fileKinds = 5,
       .mode = 0666},
      {.kind = kStat, .path = "/var/log/k.log"},
      {.kind = kRename, .path = "/var/log/k.log.1", .to = "/var/log/k.log.2"},
      {.kind = kRemove, .path = "/var/log/k.log.4"},
      {.kind = kMakeDir, .path = "/var/log", .mode = 0755},
      {.kind = kPrepare, .path = "/opt/a.bt", .names = {"lat", ""}, .scriptName = "a"},
      {.kind = kRelease, .number = 3},
      {.kind = kSpawn, .number = 3},
      {.kind = kSignal, .number = 4, .signo = SIGUSR1},
      {.kind = kReap, .number = 4},
      {.kind = kReadBpf, .pid = 4242, .maxKeysPerMap = 16384},
      {.kind = kHostCheck},
  };
  // All fields are compared for all kinds, not just those the kind uses. For kReap with number 4,
  // path must come back empty and signo at its default, so a decoder that puts a value in the
  // wrong field is caught.
  for (const Request& want : requests) {
    errors::Result<Request> got = DecodeRequest(want.kind, EncodeRequest(want));
    // ASSERT rather than EXPECT, since got.value() below needs a decoded request.
    ASSERT_TRUE(got.ok()) << want.kind << ": " << got.error().message();
    const Request& r = got.value();
    EXPECT_EQ(r.kind, want.kind);
    EXPECT_EQ(r.path, want.path);
    EXPECT_EQ(r.to, want.to);
    EXPECT_EQ(r.number, want.number);
    EXPECT_EQ(r.maxBytes, want.maxBytes);
    EXPECT_EQ(r.flags, want.flags);
    EXPECT_EQ(r.fileKinds, want.fileKinds);
    EXPECT_EQ(r.mode, want.mode);
    EXPECT_EQ(r.signo, want.signo);
    EXPECT_EQ(r.pid, want.pid);
    EXPECT_EQ(r.maxKeysPerMap, want.maxKeysPerMap);
    EXPECT_EQ(r.names, want.names);
    EXPECT_EQ(r.scriptName, want.scriptName);
  }
}

TEST(Messages, RefusesUnknownKindsAndMalformedPayloads) {
  // One valid kRead payload serves the checks below. Each changes either the kind or the length,
  // so the refusal comes from that change and not from a payload that was bad to begin with.
  const std::string read = EncodeRequest({.kind = kRead, .path = "/x", .maxBytes = 1});
  EXPECT_FALSE(DecodeRequest(0, read).ok());
  EXPECT_FALSE(DecodeRequest(99, read).ok());
  EXPECT_FALSE(DecodeRequest(kRead, read.substr(0, read.size() - 1)).ok());  // cut short
  EXPECT_FALSE(DecodeRequest(kRead, read + "x").ok());                       // bytes left over
  EXPECT_FALSE(DecodeRequest(kReply | kRead, read).ok());                    // an answer's kind
  // A list of names longer than any script has.
  Fields many;
  // Built by hand as a path followed by a list count one above kMaxNames. No names follow the
  // count.
  many.Str("/opt/a.bt").U32(kMaxNames + 1);
  EXPECT_FALSE(DecodeRequest(kPrepare, many.bytes).ok());
}

TEST(Messages, AnswersReadBackWhole) {
  // One pair of marks is set and the other is std::nullopt, so both states of an optional go
  // through the encoding in one answer.
  PrepareAnswer prepared{
      .copy = 9,
      .facts = {.path = "/run/kestrix-ab/a.bt",
                .includeDir = "/opt",
                .scriptPath = "/opt/a.bt",
                .scriptLines = 12,
                .probeMarks = bpftrace::DumpMarks{.beginMarker = "b\n", .endMarker = "e\n"},
                .signalMarks = std::nullopt,
                .unwritten = {"never"},
                .addedProbes = 1},
      .version = "0.17.0",
      .notes = {{.warning = true, .text = "The script never writes @never"}}};
  Fields out;
  EncodePrepare(out, prepared);
  PrepareAnswer got;
  FieldReader in(out.bytes);
  // Decoding must succeed and also use up the bytes: a field written but not read back would leave
  // Done() false.
  ASSERT_TRUE(DecodePrepare(in, got) && in.Done());
  EXPECT_EQ(got.copy, 9u);
  EXPECT_EQ(got.facts.path, prepared.facts.path);
  EXPECT_EQ(got.facts.probeMarks, prepared.facts.probeMarks);
  // Absent marks must stay absent, not turn into marks that hold empty strings.
  EXPECT_FALSE(got.facts.signalMarks);
  EXPECT_EQ(got.facts.unwritten, prepared.facts.unwritten);
  EXPECT_EQ(got.facts.addedProbes, 1);
  EXPECT_EQ(got.notes, prepared.notes);

  bpfstats::ProcessBpf bpf{.programs = {{.id = 3,
                                         .name = "sys_enter_read",
                                         .type = "tracepoint",
                                         .probe = "tracepoint:sys_enter_read",
                                         .runs = 10,
                                         .runNanos = 2000}},
                           .maps = {{.id = 4,
                                     .name = "AT_x",
                                     .type = "hash",
                                     .entries = 2,
                                     .maxEntries = 4096,
                                     .entriesKind = bpfstats::EntryCount::kCounted}}};
  Fields bpfOut;
  EncodeBpf(bpfOut, bpf);
  bpfstats::ProcessBpf back;
  FieldReader bpfIn(bpfOut.bytes);
  ASSERT_TRUE(DecodeBpf(bpfIn, back) && bpfIn.Done());
  // The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(back.programs.size(), 1u);
  EXPECT_EQ(back.programs[0].probe, "tracepoint:sys_enter_read");
  EXPECT_EQ(back.programs[0].runNanos, 2000u);
  ASSERT_EQ(back.maps.size(), 1u);
  EXPECT_EQ(back.maps[0].entriesKind, bpfstats::EntryCount::kCounted);

  const std::vector<hostcheck::Finding> found = {
      {.status = hostcheck::Status::kOk, .name = "tracefs", .text = "mounted", .blocking = false},
      {.status = hostcheck::Status::kProblem,
       .name = "capabilities",
       .text = "none",
       .blocking = true}};
  Fields findingsOut;
  EncodeFindings(findingsOut, found);
  std::vector<hostcheck::Finding> foundBack;
  FieldReader findingsIn(findingsOut.bytes);
  ASSERT_TRUE(DecodeFindings(findingsIn, foundBack) && findingsIn.Done());
  ASSERT_EQ(foundBack.size(), 2u);
  // The second finding is the one compared: its status and blocking flag differ from the first
  // one's, so values mixed up between two neighbours would show.
  EXPECT_EQ(foundBack[1].Line(), found[1].Line());
  EXPECT_EQ(foundBack[1].status, hostcheck::Status::kProblem);
  EXPECT_TRUE(foundBack[1].blocking);

  Outcome failed{.error = errors::Error(errors::Code::kNotFound, "open /x: no such file"),
                 .systemError = 2};
  Fields outcome;
  // EncodeOutcome returns its bytes, unlike the encoders above, which append to a Fields.
  outcome.bytes = EncodeOutcome(failed);
  Outcome read;
  FieldReader outcomeIn(outcome.bytes);
  // Done() is not asked for here. In a reply the outcome comes first and the body of the answer
  // follows it, so a reader normally has bytes left after DecodeOutcome.
  ASSERT_TRUE(DecodeOutcome(outcomeIn, read));
  EXPECT_EQ(read.error.message(), "open /x: no such file");
  EXPECT_EQ(read.error.code(), errors::Code::kNotFound);
  EXPECT_EQ(read.systemError, 2);
}

}  // namespace
}  // namespace kestrix::privsep
