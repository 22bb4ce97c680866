// The serving side's end of the socket to the privileged side: the files the configuration
// names, the bpftrace children and what their BPF programs cost, each asked for by one of the
// fixed requests of messages.hpp and answered there.
//
//   privsep::Client broker(std::move(sock), [&] { exitSignal.Stop(); });
//   sys::RouteConfiguredFiles(broker);   // configuration, scripts, web configuration, log
//   scripts.HostChildrenWith(broker);    // copies written, children started, signalled, reaped
//   errors::Result<bpfstats::ProcessBpf> bpf = broker.ReadBpf(pid, {});
//
// Safe from any thread: calls go out one frame each and their answers are handed back by a
// thread of the Client's own, which it joins when destroyed. Each call waits a bounded time for
// its answer. Should the privileged side go, every call fails from then on and `lost` is told
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/privsep/messages.hpp"
#include "internal/privsep/wire.hpp"
#include "pkg/bpfstats/process_bpf.hpp"
#include "pkg/bpftrace/child_host.hpp"
#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/sys/fd.hpp"
#include "pkg/sys/file_access.hpp"

namespace kestrix::privsep {

class Client final : public sys::FileAccess, public bpftrace::ChildHost {
 public:
  Client(sys::UniqueFd socket, std::function<void()> lost);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  errors::Result<bpfstats::ProcessBpf> ReadBpf(pid_t pid, const bpfstats::ReadOptions& options);
  // The host as the privileged side, which runs bpftrace, finds it.
  errors::Result<std::vector<hostcheck::Finding>> CheckHost();

  // sys::FileAccess
  errors::Result<std::string> ReadRegular(const std::string& path, size_t maxBytes) override;
  errors::Result<sys::UniqueFd> Open(const std::string& path, int flags, unsigned kinds,
                                     mode_t mode, int* systemError) override;
  int Stat(const std::string& path, struct stat& st) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int MakeDir(const std::string& path, mode_t mode) override;

  // bpftrace::ChildHost
  errors::Result<bpftrace::Prepared> Prepare(const bpftrace::ScriptSource& source,
                                             const std::vector<std::string>& served,
                                             const bpftrace::PrepareOptions& options) override;
  errors::Result<bpftrace::SpawnedChild> Spawn(uint64_t copyId,
                                               const sys::SpawnOptions& how) override;
  errors::Error Signal(const bpftrace::SpawnedChild& child, int signo) override;
  errors::Result<std::string> Reap(const bpftrace::SpawnedChild& child) override;

 private:
  struct Answer {
    Outcome outcome;
    std::string body;  // the fields after the outcome
    std::vector<sys::UniqueFd> fds;
  };
  // Sends `request` and waits, at most `bound`, for its answer. Fails when the privileged side
  // cannot be reached or its answer cannot be read; a refusal is the answer's outcome.
  errors::Result<Answer> call(const Request& request, const std::vector<int>& fds,
                              std::chrono::milliseconds bound);
  // The same, with a refusal as the failure.
  errors::Result<Answer> answered(const Request& request, const std::vector<int>& fds,
                                  std::chrono::milliseconds bound);
  // An errno answer (kStat's first field, kRename, kRemove, kMakeDir).
  int errnoCall(const Request& request);
  void readAnswers();

  sys::UniqueFd socket_;
  std::function<void()> lost_;
  sync::Mutex sendMu_;
  sync::Mutex mu_;
  sync::CondVar answered_;
  uint32_t nextCall_ KESTRIX_GUARDED_BY(mu_) = 1;
  std::map<uint32_t, std::optional<Answer>> waiting_ KESTRIX_GUARDED_BY(mu_);
  bool gone_ KESTRIX_GUARDED_BY(mu_) = false;
  std::thread reader_;
};

}  // namespace kestrix::privsep
