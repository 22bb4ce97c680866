/*
 * Turns each call into a request frame and blocks the caller until the matching answer, the loss
 * of the connection or a deadline. call registers a slot under a fresh number and sends; the
 * reader thread decodes frames as they come, fills the slot of that number and wakes the waiters.
 * The slots, the counter and the mark that the other side has gone are shared under mu_, while
 * sendMu_ only keeps frames whole. The public methods differ in how they unpack the body and how
 * they report failure.
 */
#include "internal/privsep/client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "pkg/logger/logger.hpp"

namespace kestrix::privsep {
namespace {

// How long a request may wait for its answer; a preparation also waits for bpftrace's dry run.
constexpr std::chrono::seconds kAnswerWait{10};
// Added to the attach timeout: a timeout of 60s makes a wait of 75s, so the dry run can use its
// whole time before this side gives up.
constexpr std::chrono::seconds kPrepareWaitBeyondAttach{15};

errors::Error Malformed(Kind kind) {
  return errors::Errorf("the privileged side's answer to a request of kind {} cannot be read",
                        static_cast<int>(kind));
}

}  // namespace

Client::Client(sys::UniqueFd socket, std::function<void()> lost)
    : socket_(std::move(socket)), lost_(std::move(lost)) {
  reader_ = std::thread(&Client::readAnswers, this);
}

Client::~Client() {
  {
    // The end this side makes is not a loss.
    sync::MutexLock lock(mu_);
    gone_ = true;
  }
  (void)::shutdown(socket_.get(), SHUT_RDWR);
  // The shutdown above makes the blocked ReceiveFrame return; without it this join would wait for
  // the other side to close.
  if (reader_.joinable()) reader_.join();
}

void Client::readAnswers() {
  for (;;) {
    errors::Result<Frame> frame = ReceiveFrame(socket_.get());
    if (!frame.ok()) {
      bool first = false;
      {
        sync::MutexLock lock(mu_);
        // True only for the first to set gone_. The destructor sets it before the shutdown, so an
        // intended end neither logs nor calls lost_.
        first = !gone_;
        gone_ = true;
      }
      // Wakes the callers before lost_ runs, so that they fail at once and not at their deadlines.
      answered_.NotifyAll();
      if (first && !frame.error().IsClosed()) {
        logger::Errorf("The privileged side's answer cannot be read: {}", frame.error());
      }
      // Runs on the reader thread, so it must not destroy the Client: the destructor would join
      // the very thread it runs on.
      if (first && lost_) lost_();
      return;
    }
    Answer answer;
    FieldReader in(frame.value().payload);
    if (!DecodeOutcome(in, answer.outcome)) {
      // An unreadable outcome is still delivered, as an error, so its caller does not wait out the
      // deadline.
      answer.outcome.error = Malformed(static_cast<Kind>(frame.value().header.kind & ~kReply));
    } else {
      // Keeps what follows the outcome: with a payload of 100 bytes and 30 left to read, the body
      // is copied from offset 70.
      answer.body.assign(frame.value().payload, frame.value().payload.size() - in.Rest());
    }
    answer.fds = std::move(frame.value().fds);
    {
      sync::MutexLock lock(mu_);
      auto found = waiting_.find(frame.value().header.call);
      // An answer that came after its caller gave up is dropped, with its descriptors.
      if (found == waiting_.end()) continue;
      found->second = std::move(answer);
    }
    // The callers share one condition variable, so all are woken; waking one could pick a caller
    // whose slot is still empty.
    answered_.NotifyAll();
  }
}

errors::Result<Client::Answer> Client::call(const Request& request, const std::vector<int>& fds,
                                            std::chrono::milliseconds bound) {
  uint32_t number = 0;
  {
    sync::MutexLock lock(mu_);
    if (gone_) return errors::Error(errors::Code::kUnavailable, "the privileged side has gone");
    number = nextCall_++;
    // Creates the empty slot before the frame is sent. An answer that came before its slot existed
    // would be dropped as one nobody waits for.
    waiting_[number];
  }
  errors::Error sent;
  {
    // A lock apart from mu_, so the reader can go on handing out answers while a send blocks.
    sync::MutexLock lock(sendMu_);
    sent = SendFrame(socket_.get(), {.call = number, .kind = request.kind}, EncodeRequest(request),
                     fds);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  sync::MutexLock lock(mu_);
  // The iterator stays valid while other calls add and remove their slots, as std::map promises,
  // and only this call erases its own.
  auto slot = waiting_.find(number);
  // A failed send skips the wait. After each wake-up the conditions are tested again, since the
  // wake-up may have been meant for another call.
  while (!sent && !slot->second && !gone_ && answered_.WaitUntil(lock, deadline)) {
  }
  std::optional<Answer> answer = std::move(slot->second);
  waiting_.erase(slot);
  if (sent) return sent;
  // Tested before gone_ and the deadline, so an answer that came just in time is not thrown away.
  if (answer) return std::move(*answer);
  if (gone_) return errors::Error(errors::Code::kUnavailable, "the privileged side has gone");
  return errors::Error(
      errors::Code::kDeadline,
      fmt::format("the privileged side did not answer within {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
}

errors::Result<Client::Answer> Client::answered(const Request& request, const std::vector<int>& fds,
                                                std::chrono::milliseconds bound) {
  errors::Result<Answer> a = call(request, fds, bound);
  if (a.ok() && a.value().outcome.error) return a.value().outcome.error;
  return a;
}

errors::Result<std::string> Client::ReadRegular(const std::string& path, size_t maxBytes) {
  errors::Result<Answer> a =
      answered({.kind = kRead, .path = path, .maxBytes = maxBytes}, {}, kAnswerWait);
  if (!a.ok()) return a.error();
  FieldReader in(a.value().body);
  std::string text;
  if (!in.Str(text) || !in.Done()) return Malformed(kRead);
  return text;
}

errors::Result<sys::UniqueFd> Client::Open(const std::string& path, int flags, unsigned kinds,
                                           mode_t mode, int* systemError) {
  // Stays 0 when the exchange itself fails, so a caller can tell that from an open that failed
  // with an errno.
  if (systemError != nullptr) *systemError = 0;
  errors::Result<Answer> a =
      call({.kind = kOpen, .path = path, .flags = flags, .fileKinds = kinds, .mode = mode}, {},
           kAnswerWait);
  // Uses call rather than answered, which would pass on the error but lose the errno beside it.
  if (!a.ok()) return a.error();
  if (a.value().outcome.error) {
    if (systemError != nullptr) *systemError = a.value().outcome.systemError;
    return a.value().outcome.error;
  }
  if (a.value().fds.size() != 1) return Malformed(kOpen);
  return std::move(a.value().fds[0]);
}

int Client::errnoCall(const Request& request) {
  errors::Result<Answer> a = call(request, {}, kAnswerWait);
  // The interface can return only an errno, so a failed exchange becomes EIO. A refusal by the
  // permissions is not one of these: its EACCES comes in the body.
  if (!a.ok() || a.value().outcome.error) return EIO;
  FieldReader in(a.value().body);
  uint32_t err = 0;
  if (!in.U32(err)) return EIO;
  return static_cast<int>(err);
}

int Client::Stat(const std::string& path, struct stat& st) {
  errors::Result<Answer> a = call({.kind = kStat, .path = path}, {}, kAnswerWait);
  if (!a.ok() || a.value().outcome.error) return EIO;
  FieldReader in(a.value().body);
  uint32_t err = 0;
  std::string bytes;
  if (!in.U32(err)) return EIO;
  // Returns before the struct is read, leaving the caller's st as it was.
  if (err != 0) return static_cast<int>(err);
  // The size is checked before the raw copy, so memcpy neither reads past the bytes received nor
  // fills st in part.
  if (!in.Str(bytes) || bytes.size() != sizeof st || !in.Done()) return EIO;
  std::memcpy(&st, bytes.data(), sizeof st);
  return 0;
}

int Client::Rename(const std::string& from, const std::string& to) {
  return errnoCall({.kind = kRename, .path = from, .to = to});
}

int Client::Remove(const std::string& path) { return errnoCall({.kind = kRemove, .path = path}); }

int Client::MakeDir(const std::string& path, mode_t mode) {
  return errnoCall({.kind = kMakeDir, .path = path, .mode = mode});
}

errors::Result<bpftrace::Prepared> Client::Prepare(const bpftrace::ScriptSource& source,
                                                   const std::vector<std::string>& served,
                                                   const bpftrace::PrepareOptions& options) {
  // Only the path and names are sent, not the text held in source: the other side reads the script
  // itself.
  errors::Result<Answer> a = answered(
      {.kind = kPrepare, .path = source.path, .names = served, .scriptName = options.scriptName},
      {}, options.attachTimeout + kPrepareWaitBeyondAttach);
  if (!a.ok()) return a.error();
  PrepareAnswer answer;
  FieldReader in(a.value().body);
  if (!DecodePrepare(in, answer) || !in.Done()) return Malformed(kPrepare);
  bpftrace::Prepared ready;
  // An empty text means the version is unknown and leaves it unset. Otherwise the prefix is put
  // back to give ParseVersion the form it is called with.
  if (!answer.version.empty())
    ready.version = bpftrace::ParseVersion("bpftrace v" + answer.version);
  ready.notes = std::move(answer.notes);
  const uint64_t copy = answer.copy;
  // The callback gives the copy back by number and ignores the result, as copies still held are
  // dropped when the serving side ends. It holds this, so it must not run after the Client is
  // destroyed.
  ready.script = bpftrace::PreparedScript::Described(std::move(answer.facts), copy, [this, copy] {
    (void)call({.kind = kRelease, .number = copy}, {}, kAnswerWait);
  });
  return ready;
}

errors::Result<bpftrace::SpawnedChild> Client::Spawn(uint64_t copyId,
                                                     const sys::SpawnOptions& how) {
  errors::Result<Answer> a =
      answered({.kind = kSpawn, .number = copyId}, {how.stdoutFd, how.stderrFd}, kAnswerWait);
  if (!a.ok()) return a.error();
  FieldReader in(a.value().body);
  bpftrace::SpawnedChild child;
  int64_t pid = 0;
  // No descriptor is valid too: the other side sends none when it has no pidfd for the child, and
  // child.ended then stays empty.
  if (!in.U64(child.id) || !in.I64(pid) || !in.Done() || a.value().fds.size() > 1) {
    return Malformed(kSpawn);
  }
  child.pid = static_cast<pid_t>(pid);
  if (!a.value().fds.empty()) child.ended = std::move(a.value().fds[0]);
  return child;
}

errors::Error Client::Signal(const bpftrace::SpawnedChild& child, int signo) {
  errors::Result<Answer> a =
      call({.kind = kSignal, .number = child.id, .signo = signo}, {}, kAnswerWait);
  if (!a.ok()) return a.error();
  return a.value().outcome.error;
}

errors::Result<std::string> Client::Reap(const bpftrace::SpawnedChild& child) {
  // Does not wait for the child: asked before it has ended, this fails and can be asked again.
  errors::Result<Answer> a = answered({.kind = kReap, .number = child.id}, {}, kAnswerWait);
  if (!a.ok()) return a.error();
  FieldReader in(a.value().body);
  std::string how;
  if (!in.Str(how) || !in.Done()) return Malformed(kReap);
  return how;
}

errors::Result<std::vector<hostcheck::Finding>> Client::CheckHost() {
  // Twice the usual wait, since bpftrace may take 5s to tell its version before the checks begin.
  errors::Result<Answer> a = answered({.kind = kHostCheck}, {}, kAnswerWait + kAnswerWait);
  if (!a.ok()) return a.error();
  FieldReader in(a.value().body);
  std::vector<hostcheck::Finding> findings;
  if (!DecodeFindings(in, findings) || !in.Done()) return Malformed(kHostCheck);
  return findings;
}

errors::Result<bpfstats::ProcessBpf> Client::ReadBpf(pid_t pid,
                                                     const bpfstats::ReadOptions& options) {
  errors::Result<Answer> a = answered(
      {.kind = kReadBpf, .pid = pid, .maxKeysPerMap = options.maxKeysPerMap}, {}, kAnswerWait);
  if (!a.ok()) return a.error();
  FieldReader in(a.value().body);
  bpfstats::ProcessBpf bpf;
  if (!DecodeBpf(in, bpf) || !in.Done()) return Malformed(kReadBpf);
  return bpf;
}

}  // namespace kestrix::privsep
