/*
 * Runs one poll loop that reads request frames, checks them against what the configuration allows,
 * acts, and sends back an outcome, fields and descriptors. A frame goes from Run to serve and on
 * to answer, except that preparations and host checks get threads of their own, which reply
 * themselves. Those threads share the permissions, the copies and the id counter with the loop
 * under mu_, and the sending end of the socket under sendMu_. The children belong to the loop's
 * thread alone and have no lock. A script is prepared first, then spawned by its copy's number,
 * then signalled and reaped by its child's number.
 */
#include "internal/privsep/broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "config/config_file.hpp"
#include "config/resolve.hpp"
#include "pkg/bpfstats/process_bpf.hpp"
#include "pkg/bpftrace/process.hpp"
#include "pkg/bpftrace/version.hpp"
#include "pkg/hostcheck/hostcheck.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/sys/file_access.hpp"
#include "pkg/sys/open_file.hpp"
#include "pkg/sys/read_file.hpp"
#include "pkg/sys/spawn.hpp"
#include "pkg/webconfig/file_stamp.hpp"
#include "pkg/webconfig/load.hpp"

namespace kestrix::privsep {
namespace {

// The flags a log is opened with; a file that is only read is opened read-only.
constexpr int kLogFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
// How long the rest of a frame may take once its first bytes have come.
constexpr std::chrono::seconds kFrameWait{10};
// How long bpftrace may take to tell its version for the host check.
constexpr std::chrono::seconds kVersionWait{5};
// The keys walked per map at most, whatever the serving side asks.
constexpr uint64_t kMaxKeysPerMap = uint64_t{1} << 20;

Broker::Answer Failed(errors::Error err, int systemError = 0) {
  return {.outcome = {.error = std::move(err), .systemError = systemError}};
}

Broker::Answer Refused(std::string_view what, const std::string& path) {
  logger::Warnf("Refused to {} {} for the serving side: the configuration does not name it", what,
                path);
  // EACCES travels beside the error, so that the other side's Open can hand its caller an errno as
  // a local open would.
  return Failed(errors::Errorf("{} {}: not a file the configuration names", what, path), EACCES);
}

// The errno, 0 for success, is the first field of the body while the outcome stays free of error.
// A refused rename therefore arrives as EACCES in the body, not as a failed request.
Broker::Answer Errno(int err) {
  Fields out;
  out.U32(static_cast<uint32_t>(err));
  return {.body = std::move(out.bytes)};
}

// A variable's name as it may stand in the code of a copy: letters, digits and "_" ("" is the
// anonymous map).
bool IsVariableName(std::string_view name) {
  // Plain ASCII ranges, whatever the locale. "count_1" passes, "a;b" stops at the ";", and an
  // empty name passes because all_of holds for an empty range.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether any script has a CPU ceiling, which the kernel's run statistics measure.
bool HasCeiling(const config::Resolved& resolved) {
  if (resolved.maxCpu) return true;
  return std::any_of(resolved.scripts.begin(), resolved.scripts.end(),
                     [](const config::ScriptSettings& s) { return s.maxCpu.has_value(); });
}

// Other numbers are refused, among them 0, with which kill would only probe the process.
bool IsAskedSignal(int signo) {
  return signo == SIGTERM || signo == SIGKILL || signo == SIGUSR1 || signo == SIGINT;
}

}  // namespace

Broker::Broker(Settings settings) : settings_(std::move(settings)) {
  // A frame is read once its first bytes are there: one that stops halfway is a serving side
  // that no longer speaks the protocol, not one to wait for.
  const timeval bound{.tv_sec = kFrameWait.count(), .tv_usec = 0};
  (void)::setsockopt(settings_.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // With started_ still false, refresh takes the configuration even when it has an error, as there
  // is nothing earlier to go on with. It locks mu_ itself, so the lock here is taken only
  // afterwards.
  refresh();
  sync::MutexLock lock(mu_);
  // Kept for the whole run: later refreshes carry this log over, so an edit of the configuration
  // cannot point the log's permissions at another file.
  first_ = permitted_;
  started_ = true;
}

Broker::~Broker() {
  // Run joins and clears these threads before it returns. This covers an object destroyed by
  // another way, since destroying a joinable std::thread terminates the process.
  for (std::thread& t : preparing_) {
    if (t.joinable()) t.join();
  }
}

// Runs on the loop's thread or in the constructor, which is why stats_ needs no lock. The files
// are read and the new permissions built before mu_ is taken, so a preparing thread sees the old
// set or the new one, never a mixture.
void Broker::refresh() {
  const config::Resolved resolved =
      config::Resolve(settings_.options, config::ReadConfigFile(settings_.configPath));
  // A bad edit changes nothing the serving side reaches: it goes on with what serves, and so
  // does this side.
  if (started_ && (resolved.fileError || resolved.error)) {
    // The web configuration is a file of its own, so the files it names are still brought up to
    // date when the main one has a bad edit.
    refreshWeb();
    return;
  }
  webconfig::StampedFiles web;
  if (!settings_.webConfigPath.empty()) (void)webconfig::Load(settings_.webConfigPath, &web);
  Permitted next = PermittedBy(resolved, settings_.webConfigPath, web.Paths());
  holdStats(settings_.holdStats || HasCeiling(resolved));
  sync::MutexLock lock(mu_);
  preparedWith_ = resolved.settings.BpftracePath;
  attachTimeout_ = resolved.attachTimeout;
  // Must come before permitted_ is replaced, so that no request is checked against a set without
  // the start's log.
  if (started_) next.KeepLogOf(first_);
  permitted_ = std::move(next);
}

// May be called with the same wish again and again: an enabler already held is kept. After a
// failure stats_ stays empty, so the next refresh tries once more.
void Broker::holdStats(bool wanted) {
  if (!wanted) {
    stats_.reset();
    return;
  }
  if (stats_) return;
  errors::Result<std::unique_ptr<bpfstats::StatsEnabler>> enabled =
      bpfstats::StatsEnabler::Enable();
  if (enabled.ok()) {
    stats_ = std::move(enabled).value();
  } else {
    logger::Warnf("The BPF programs' run counts stay at 0: {}", enabled.error());
  }
}

void Broker::refreshWeb() {
  webconfig::StampedFiles web;
  (void)webconfig::Load(settings_.webConfigPath, &web);
  // Only the web files are replaced here; scripts, log and folders stay as the last good
  // configuration left them.
  sync::MutexLock lock(mu_);
  permitted_.SetWebFiles(web.Paths());
}

Broker::Ended Broker::Run() {
  bool open = true;
  for (;;) {
    pollfd fds[3] = {{.fd = settings_.signals.get(), .events = POLLIN, .revents = 0},
                     {.fd = settings_.serverEnded.get(), .events = POLLIN, .revents = 0},
                     {.fd = open ? settings_.socket.get() : -1, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      logger::Errorf("poll: {}", sys::ErrnoText(errno));
      break;
    }
    if (fds[0].revents != 0) {
      // One signal is taken per round; poll returns again at once while more are waiting.
      signalfd_siginfo info{};
      if (::read(settings_.signals.get(), &info, sizeof info) == sizeof info) {
        (void)::kill(settings_.server, static_cast<int>(info.ssi_signo));
      }
    }
    // Looked at before the socket: once the serving side has ended, requests still queued have
    // nobody to answer and are dropped.
    if (fds[1].revents != 0) break;
    if (fds[2].revents == 0) continue;
    errors::Result<Frame> frame = ReceiveFrame(settings_.socket.get());
    if (frame.ok()) {
      serve(std::move(frame).value());
      continue;
    }
    // The serving side closed its end as it ends, or no longer speaks the protocol: nothing
    // more is read from it, and it is waited for.
    open = false;
    if (!frame.error().IsClosed()) {
      logger::Errorf("The serving side sent what cannot be read ({}); ending it", frame.error());
      (void)::kill(settings_.server, SIGTERM);
    }
  }
  // The order matters. Children end first, while the copies they run still exist; then the
  // preparing threads are joined, as one of them could otherwise add a copy after the map was
  // cleared.
  endChildren();
  for (std::thread& t : preparing_) {
    if (t.joinable()) t.join();
  }
  preparing_.clear();
  {
    sync::MutexLock lock(mu_);
    copies_.clear();
  }
  return serverEnd();
}

void Broker::serve(Frame frame) {
  // The reply repeats the caller's number, by which the other side finds who is waiting, and the
  // request's kind with the kReply bit set. Preparations can finish after later requests, so the
  // order of replies tells nothing.
  const Header header{.call = frame.header.call,
                      .kind = static_cast<uint16_t>(frame.header.kind | kReply)};
  errors::Result<Request> request = DecodeRequest(frame.header.kind, frame.payload);
  if (!request.ok()) {
    logger::Warnf("The serving side sent a request that cannot be read: {}", request.error());
    reply(header, Failed(errors::Error(errors::Code::kInvalid, request.error().message())));
    return;
  }
  if (request.value().kind == kPrepare || request.value().kind == kHostCheck) {
    // Asking bpftrace its version and dry-running it take seconds: the other requests go on.
    std::erase_if(preparing_, [](std::thread& t) { return !t.joinable(); });
    preparing_.emplace_back(
        request.value().kind == kPrepare ? &Broker::prepare : &Broker::checkHost, this, header,
        std::move(request).value());
    return;
  }
  reply(header, answer(request.value(), frame.fds));
}

// Runs on the loop's thread, so what it calls may use children_ without a lock, but must not block
// for long: no other request is read meanwhile.
Broker::Answer Broker::answer(const Request& request, std::vector<sys::UniqueFd>& fds) {
  switch (request.kind) {
    case kRead:
    case kOpen:
    case kStat:
    case kRename:
    case kRemove:
    case kMakeDir:
      return file(request);
    case kRelease: {
      sync::MutexLock lock(mu_);
      // An unknown number is no error: erase then does nothing. A child already started from the
      // copy is not touched here.
      copies_.erase(request.number);
      return {};
    }
    case kSpawn:
      return spawn(request, fds);
    case kSignal:
      return signal(request);
    case kReap:
      return reap(request);
    case kReadBpf:
      return readBpf(request);
    case kPrepare:
    // serve has handed these two to threads before it comes here, so reaching them is an error.
    case kHostCheck:
      break;
  }
  return Failed(errors::Errorf("unexpected request"));
}

Broker::Answer Broker::file(const Request& r) {
  // The configuration is read again before the check below, so a serving side that reloads finds
  // the scripts and files of the new text already permitted when it asks for them next.
  if (r.kind == kRead && r.path == settings_.configPath) refresh();
  if (r.kind == kRead && !settings_.webConfigPath.empty() && r.path == settings_.webConfigPath) {
    refreshWeb();
  }
  // A snapshot, so that mu_ is not held during file calls that may be slow.
  Permitted allowed;
  {
    sync::MutexLock lock(mu_);
    allowed = permitted_;
  }
  switch (r.kind) {
    case kRead: {
      if (!allowed.MayRead(r.path)) return Refused("read", r.path);
      // The answer has to fit one frame. 64 bytes are held back for what shares the payload with
      // the text, such as the outcome. The smaller value is chosen in 64 bits, before the cast
      // could cut a large request short.
      const size_t max = static_cast<size_t>(std::min<uint64_t>(r.maxBytes, kMaxPayload - 64));
      errors::Result<std::string> text = sys::detail::ReadRegularFileHere(r.path, max);
      if (!text.ok()) return Failed(text.error());
      Fields out;
      out.Str(text.value());
      return {.body = std::move(out.bytes)};
    }
    case kOpen: {
      // O_ACCMODE in the mask lets a log be opened for reading, writing or both; a flag outside
      // the mask refuses it. A file that may only be read needs exactly O_RDONLY, so O_RDONLY |
      // O_TRUNC fails both tests.
      const bool log = allowed.MayWriteLog(r.path) && (r.flags & ~kLogFlags) == 0;
      const bool read = allowed.MayRead(r.path) && r.flags == O_RDONLY;
      if (!log && !read) return Refused("open", r.path);
      int err = 0;
      errors::Result<sys::UniqueFd> fd =
          sys::detail::OpenFileHere(r.path, r.flags, r.fileKinds, r.mode & 0666, &err);
      if (!fd.ok()) return Failed(fd.error(), err);
      Answer a;
      a.owned.push_back(std::move(fd).value());
      return a;
    }
    case kStat: {
      if (!allowed.MayRead(r.path) && !allowed.MayWriteLog(r.path) &&
          !allowed.MayMakeFolder(r.path)) {
        return Errno(EACCES);
      }
      struct stat st {};
      Answer a = Errno(sys::LocalFiles().Stat(r.path, st));
      Fields out;
      // The struct goes over as raw bytes, which works because both ends use the same layout; the
      // reader checks the size. It is added after a failed stat too, where the other end stops at
      // the errno.
      out.Str(std::string_view(reinterpret_cast<const char*>(&st), sizeof st));
      a.body += out.bytes;
      return a;
    }
    case kRename:
      // Both names must be the log's: checking one alone would let a rename replace, or carry off,
      // a file outside the permissions.
      if (!allowed.MayWriteLog(r.path) || !allowed.MayWriteLog(r.to)) return Errno(EACCES);
      return Errno(sys::LocalFiles().Rename(r.path, r.to));
    case kRemove:
      if (!allowed.MayWriteLog(r.path)) return Errno(EACCES);
      return Errno(sys::LocalFiles().Remove(r.path));
    case kMakeDir:
      if (!allowed.MayMakeFolder(r.path)) return Errno(EACCES);
      return Errno(sys::LocalFiles().MakeDir(r.path, r.mode & 0777));
    default:
      return Failed(errors::Errorf("unexpected request"));
  }
}

// Runs on its own thread, so mu_ is held only to read the settings and to store the copy, not
// while bpftrace runs. The lambda lets each early return still end in exactly one reply.
void Broker::prepare(Header header, Request r) {
  auto answer = [&]() -> Answer {
    std::string bpftracePath;
    std::chrono::milliseconds attachTimeout{};
    {
      sync::MutexLock lock(mu_);
      if (!permitted_.MayRun(r.path)) return Refused("write a copy of", r.path);
      bpftracePath = preparedWith_;
      attachTimeout = attachTimeout_;
    }
    // These names end up in the code of the copy, so they are checked before anything is written:
    // a name with other characters could add code of its own.
    for (const std::string& name : r.names) {
      if (!IsVariableName(name)) {
        return Failed(errors::Error(errors::Code::kInvalid, "not a variable's name"));
      }
    }
    // The script is read here from its permitted path; the request carries no text that could take
    // its place.
    errors::Result<bpftrace::ScriptSource> source = bpftrace::ReadScript(r.path);
    if (!source.ok()) return Failed(source.error());
    errors::Result<bpftrace::Prepared> ready = bpftrace::PrepareHere(
        source.value(), r.names,
        {.bpftracePath = bpftracePath, .attachTimeout = attachTimeout, .scriptName = r.scriptName},
        settings_.server);
    if (!ready.ok()) return Failed(ready.error());
    PrepareAnswer a{.facts = ready.value().script->Describe(),
                    .version = ready.value().version ? ready.value().version->text : "",
                    .notes = ready.value().notes};
    {
      sync::MutexLock lock(mu_);
      // Copies and children draw from one counter, so a copy's number never equals a child's. The
      // bpftrace path is stored with the copy, so a later edit of the configuration does not
      // change what this copy is run with.
      a.copy = nextId_++;
      copies_[a.copy] = {.script = ready.value().script, .bpftracePath = bpftracePath};
    }
    Fields out;
    EncodePrepare(out, a);
    return {.body = std::move(out.bytes)};
  };
  reply(header, answer());
}

void Broker::checkHost(Header header, Request /*request*/) {
  std::string bpftracePath;
  {
    sync::MutexLock lock(mu_);
    bpftracePath = preparedWith_;
  }
  hostcheck::Options options;
  errors::Result<bpftrace::Version> version = bpftrace::AskVersion(bpftracePath, kVersionWait);
  // Without a version the check still runs, with that option left unset, so an absent bpftrace
  // does not fail the request.
  if (version.ok()) {
    options.bpftrace = hostcheck::BpftraceVersion{version.value().major, version.value().minor,
                                                  version.value().text};
  }
  Fields out;
  EncodeFindings(out, hostcheck::Check(options));
  reply(header, {.body = std::move(out.bytes)});
}

Broker::Answer Broker::spawn(const Request& r, std::vector<sys::UniqueFd>& fds) {
  // Two descriptors, standard output first and standard error second, as the client sends them.
  // This process's ends close with the frame when serve returns, so the reader can see end of file
  // once the child's are closed.
  if (fds.size() != 2) return Failed(errors::Error(errors::Code::kInvalid, "no output pipes"));
  Copy copy;
  {
    sync::MutexLock lock(mu_);
    auto found = copies_.find(r.number);
    if (found == copies_.end()) return Failed(errors::Errorf("no copy {}", r.number));
    // A copy of the entry keeps the script alive through its shared_ptr after mu_ is released.
    copy = found->second;
  }
  bpftrace::BpftraceCommand command =
      bpftrace::CommandFor(copy.bpftracePath, copy.script->Path(), copy.script->IncludeDir());
  if (!command.error.empty()) return Failed(errors::Error(command.error));
  errors::Result<pid_t> pid = sys::Spawn({.path = command.path,
                                          .args = command.args,
                                          .stdoutFd = fds[0].get(),
                                          .stderrFd = fds[1].get(),
                                          .killWithParent = true,
                                          .runAs = settings_.bpftraceAs});
  if (!pid.ok()) return Failed(pid.error());
  uint64_t id = 0;
  {
    sync::MutexLock lock(mu_);
    id = nextId_++;
  }
  Child& child = children_[id];
  child.pid = pid.value();
  child.ended.reset(sys::PidFd(pid.value()));
  Answer a;
  Fields out;
  out.U64(id).I64(pid.value());
  a.body = std::move(out.bytes);
  // A duplicate is sent because the Child keeps its own descriptor for endChildren. The duplicate
  // closes with the Answer, after the reply has gone out.
  if (child.ended) a.owned.emplace_back(::fcntl(child.ended.get(), F_DUPFD_CLOEXEC, 0));
  return a;
}

Broker::Answer Broker::signal(const Request& r) {
  auto found = children_.find(r.number);
  if (found == children_.end()) return Failed(errors::Errorf("os: process already finished"));
  if (!IsAskedSignal(r.signo))
    return Failed(errors::Error(errors::Code::kInvalid, "not a signal kestrix sends"));
  // The pid cannot have passed to another process: an ended child keeps it until it is reaped, and
  // reaping removes the entry.
  if (::kill(found->second.pid, r.signo) != 0) {
    return Failed(errors::Errorf("os: {}", sys::ErrnoText(errno)));
  }
  return {};
}

Broker::Answer Broker::reap(const Request& r) {
  auto found = children_.find(r.number);
  if (found == children_.end()) return Failed(errors::Errorf("waitid: no such child"));
  // With WNOHANG, waitid also returns 0 when the child still runs; the zeroed si_pid tells the two
  // apart. The loop therefore never blocks here, and the entry stays for a later reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(found->second.pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return Failed(errors::Errorf("waitid: {}", sys::ErrnoText(errno)));
  }
  if (info.si_pid == 0) return Failed(errors::Errorf("waitid: the child has not ended"));
  children_.erase(found);
  Fields out;
  out.Str(sys::EndText(info));
  return {.body = std::move(out.bytes)};
}

Broker::Answer Broker::readBpf(const Request& r) {
  // The pid comes from the request, so it must belong to a child started here and not yet reaped;
  // otherwise any process could be read with this side's rights.
  const bool ours = std::any_of(children_.begin(), children_.end(),
                                [&](const auto& c) { return c.second.pid == r.pid; });
  if (!ours) return Failed(errors::Errorf("process {}: not a bpftrace child", r.pid));
  errors::Result<bpfstats::ProcessBpf> bpf = bpfstats::ReadProcess(
      static_cast<pid_t>(r.pid), {.maxKeysPerMap = std::min(r.maxKeysPerMap, kMaxKeysPerMap)});
  if (!bpf.ok()) return Failed(bpf.error());
  Fields out;
  EncodeBpf(out, bpf.value());
  return {.body = std::move(out.bytes)};
}

void Broker::reply(Header header, const Answer& a) {
  std::string payload = EncodeOutcome(a.outcome);
  payload += a.body;
  std::vector<int> fds;
  for (const sys::UniqueFd& fd : a.owned) fds.push_back(fd.get());
  // Preparing threads and the loop both reply. The lock keeps the bytes of two frames from mixing
  // on the socket.
  sync::MutexLock lock(sendMu_);
  (void)SendFrame(settings_.socket.get(), header, payload, fds);
}

void Broker::endChildren() {
  if (children_.empty()) return;
  for (auto& [id, child] : children_) (void)::kill(child.pid, SIGTERM);
  // One deadline for all: the children share the grace rather than each getting it anew, so ten
  // slow ones take no longer than one.
  const auto deadline = std::chrono::steady_clock::now() + bpftrace::kEndGrace;
  for (auto& [id, child] : children_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{.fd = child.ended.get(), .events = POLLIN, .revents = 0};
    if (child.ended && left.count() > 0) (void)::poll(&fd, 1, static_cast<int>(left.count()));
    siginfo_t info{};
    // si_pid is compared because a return of 0 with WNOHANG may also mean that the child still
    // runs. A child that has ended is reaped here and spared the SIGKILL.
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == child.pid) {
      continue;
    }
    (void)::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  children_.clear();
}

Broker::Ended Broker::serverEnd() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(settings_.server), &info, WEXITED) != 0) {
    if (errno != EINTR) return {.status = 1};
  }
  if (info.si_code == CLD_EXITED) return {.status = info.si_status};
  // The shell's way of telling a signal in a status: SIGTERM, 15, gives status 143 and signal 15.
  return {.status = 128 + info.si_status, .signal = info.si_status};
}

}  // namespace kestrix::privsep
