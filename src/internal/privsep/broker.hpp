// The privileged side of kestrix: it starts, signals and reaps the bpftrace children, writes the
// copies of the scripts they run, reads what their BPF programs cost, holds the kernel's run
// statistics on, and opens for the serving side the files the configuration names. It listens on
// no network socket and runs nothing the serving side names: it answers the fixed requests of
// messages.hpp over its socket, checking each against its own reading of the configuration
// (Permitted).
//
//   Broker broker({.socket = std::move(sock), .server = pid, .serverEnded = std::move(pidfd),
//                  .signals = std::move(sigfd), .configPath = path, .options = bpftraceOptions});
//   Broker::Ended ended = broker.Run();   // until the serving side ends; how it ended
//
// Run serves on the calling thread, which must be the process's main thread (the children die
// with it), with SIGTERM, SIGINT and SIGHUP blocked: each is passed on to the serving side, which
// stops or reloads as it would alone. A copy is prepared on a thread of its own (bpftrace is
// asked its version and may be dry-run), which Run joins before it returns; everything else is
// answered at once. When the serving side has ended, the children it left are ended (SIGTERM,
// then SIGKILL after the grace) and their copies removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/options.hpp"
#include "internal/privsep/messages.hpp"
#include "internal/privsep/permitted.hpp"
#include "internal/privsep/wire.hpp"
#include "pkg/bpfstats/stats_enabler.hpp"
#include "pkg/bpftrace/child_host.hpp"
#include "pkg/sync/mutex.hpp"
#include "pkg/sys/fd.hpp"

namespace kestrix::privsep {

class Broker {
 public:
  struct Settings {
    sys::UniqueFd socket;       // to the serving side
    pid_t server = -1;          // the serving side
    sys::UniqueFd serverEnded;  // its pidfd
    sys::UniqueFd signals;      // a signalfd of SIGTERM, SIGINT and SIGHUP
    std::string configPath;
    std::string webConfigPath;
    config::Options options;                 // the command line's bpftrace settings
    bool holdStats = false;                  // keep the kernel's BPF run statistics on
    std::optional<sys::RunAs> bpftraceAs{};  // whom bpftrace runs as; root when none
  };

  // What a request is answered with: the outcome, the answer's fields, descriptors.
  struct Answer {
    Outcome outcome{};
    std::string body{};
    std::vector<sys::UniqueFd> owned{};
  };

  explicit Broker(Settings settings);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // How the serving side ended: its exit status, or the signal that ended it.
  struct Ended {
    int status = 0;
    int signal = 0;
  };
  // Serves until the serving side ends; how it ended.
  Ended Run();

 private:
  struct Copy {
    std::shared_ptr<const bpftrace::PreparedScript> script;
    std::string bpftracePath;
  };
  struct Child {
    pid_t pid = -1;
    sys::UniqueFd ended;
  };

  void serve(Frame frame);
  Answer answer(const Request& request, std::vector<sys::UniqueFd>& fds);
  Answer file(const Request& request);
  Answer spawn(const Request& request, std::vector<sys::UniqueFd>& fds);
  Answer signal(const Request& request);
  Answer reap(const Request& request);
  Answer readBpf(const Request& request);
  void prepare(Header header, Request request);
  void checkHost(Header header, Request request);
  void reply(Header header, const Answer& answer);
  // Reads the configuration again, and with it what may be reached.
  void refresh();
  void refreshWeb();
  // Keeps the kernel's run statistics on, or lets them go.
  void holdStats(bool wanted);
  void endChildren();
  Ended serverEnd();

  Settings settings_;
  std::unique_ptr<bpfstats::StatsEnabler> stats_;
  // The configuration's bpftrace and attach timeout, for the copies prepared from now on.
  std::string preparedWith_ KESTRIX_GUARDED_BY(mu_);
  std::chrono::milliseconds attachTimeout_ KESTRIX_GUARDED_BY(mu_){60'000};
  sync::Mutex sendMu_;
  mutable sync::Mutex mu_;
  Permitted permitted_ KESTRIX_GUARDED_BY(mu_);
  Permitted first_;  // the start's: its log stays the log
  bool started_ = false;
  std::map<uint64_t, Copy> copies_ KESTRIX_GUARDED_BY(mu_);
  uint64_t nextId_ KESTRIX_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Child> children_;  // the main thread's only
  std::vector<std::thread> preparing_;
};

}  // namespace kestrix::privsep
