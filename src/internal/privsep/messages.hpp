// What the serving side may ask the privileged side, and the answers: a few fixed requests,
// none of which names a program or an argument. Paths are only those of files the privileged
// side's own reading of the configuration names (it refuses every other), and children and
// copies of scripts are named by the numbers it gave them.
//
//   kind      asks                                       answer
//   kRead     read a configured file (path, max bytes)   its contents
//   kOpen     open one (path, flags, kinds, mode)        a descriptor
//   kStat     stat one (path)                            errno, the stat record
//   kRename   rename a log file (from, to)               errno
//   kRemove   remove a log file (path)                   errno
//   kMakeDir  make a log folder (path, mode)             errno
//   kPrepare  write the copy of a configured script      the copy's facts, bpftrace's version,
//             that prints these variables (path, names,   the notes for the log, its number
//             the script's name for the notes)
//   kRelease  remove a copy (number)                     -
//   kSpawn    start bpftrace on a copy (number; its      the child's number and pid, a pidfd
//             standard output and error as descriptors)
//   kSignal   SIGTERM, SIGKILL, SIGUSR1 or SIGINT to a   -
//             child (number, signal)
//   kReap     reap a child that has ended (number)       how it ended
//   kReadBpf  what a child's BPF programs and maps cost  the figures
//             (pid, the keys walked per map at most)
//   kHostCheck  the host as bpftrace meets it (-)        the host check's findings
//
// A reply has the request's call number and kind | kReply; it is either a failure (a code,
// the message, the errno behind it) or the answer. Decoding refuses anything malformed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bpfstats/process_bpf.hpp"
#include "pkg/bpftrace/child_host.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/hostcheck/hostcheck.hpp"

namespace kestrix::privsep {

enum Kind : uint16_t {
  kRead = 1,
  kOpen,
  kStat,
  kRename,
  kRemove,
  kMakeDir,
  kPrepare,
  kRelease,
  kSpawn,
  kSignal,
  kReap,
  kReadBpf,
  kHostCheck,
};
inline constexpr uint16_t kReply = 0x8000;

// The most variables a script's copy is asked to print.
inline constexpr size_t kMaxNames = 4096;

struct Request {
  Kind kind = kRead;
  std::string path{};                // every file request; kPrepare's script
  std::string to{};                  // kRename
  uint64_t number = 0;               // kRelease, kSpawn, kSignal, kReap: the copy's or child's
  uint64_t maxBytes = 0;             // kRead
  int32_t flags = 0;                 // kOpen
  uint32_t fileKinds = 0;            // kOpen
  uint32_t mode = 0;                 // kOpen, kMakeDir
  int32_t signo = 0;                 // kSignal
  int64_t pid = 0;                   // kReadBpf
  uint64_t maxKeysPerMap = 0;        // kReadBpf
  std::vector<std::string> names{};  // kPrepare
  std::string scriptName{};          // kPrepare
};

std::string EncodeRequest(const Request& request);
// The request of kind `kind` in `payload`; fails on an unknown kind or a malformed payload.
errors::Result<Request> DecodeRequest(uint16_t kind, std::string_view payload);

// How a reply begins.
struct Outcome {
  errors::Error error{};  // none: the answer follows
  int32_t systemError = 0;
};
std::string EncodeOutcome(const Outcome& outcome);
bool DecodeOutcome(class FieldReader& in, Outcome& outcome);

// The answers with more than one field.
struct PrepareAnswer {
  uint64_t copy = 0;
  bpftrace::PreparedScript::Facts facts;
  std::string version;  // bpftrace's answer to --version; empty when it could not be told
  std::vector<bpftrace::Note> notes;
};
void EncodePrepare(class Fields& out, const PrepareAnswer& answer);
bool DecodePrepare(class FieldReader& in, PrepareAnswer& answer);

void EncodeFindings(class Fields& out, const std::vector<hostcheck::Finding>& findings);
bool DecodeFindings(class FieldReader& in, std::vector<hostcheck::Finding>& findings);

void EncodeBpf(class Fields& out, const bpfstats::ProcessBpf& bpf);
bool DecodeBpf(class FieldReader& in, bpfstats::ProcessBpf& bpf);

}  // namespace kestrix::privsep
