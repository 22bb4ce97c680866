// The threads that run an HTTP server's handlers, which may block for seconds (a scrape waits
// for bpftrace), away from the I/O threads that must never block. Threads are made when a job
// finds none free, up to a cap, and retired after a while without work; a few are kept.
//
//   http::WorkerPool pool({.maxThreads = 64, .keptThreads = 2});
//   pool.Start();
//   if (!pool.Submit([conn] { conn->RunHandler(); })) ...;   // false once stopped
//   pool.Stop();   // drops the jobs not started, waits for the running ones, joins
//
// Jobs beyond the cap wait in order of arrival. The pool owns its threads: Stop (or the
// destructor) joins every one of them. Safe from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/cond_var.hpp"
#include "pkg/sync/mutex.hpp"

namespace kestrix::http {

struct WorkerPoolOptions {
  size_t maxThreads = 64;  // at least 1
  size_t keptThreads = 2;  // never retired; made by Start
  std::chrono::milliseconds retireAfter{5000};
  std::string threadName = "http-worker";  // as /proc shows it; at most 15 bytes
};

class WorkerPool {
 public:
  using Job = std::function<void()>;

  explicit WorkerPool(WorkerPoolOptions options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes the kept threads. Idempotent.
  void Start();

  // Queues a job, making a thread for it when none is free and the cap allows. False (and the
  // job is dropped) once the pool is stopped, or when no thread can be made and none exists.
  bool Submit(Job job);

  // Drops the jobs not yet started, waits for the running ones to return and joins every
  // thread. Idempotent; Submit fails afterwards.
  void Stop();

  // Threads alive now, and the most there have been at once.
  size_t Threads() const;
  size_t PeakThreads() const;

 private:
  void Work(uint64_t id);
  // Waits for a job and takes it; none when the thread is to end (the pool stops, or the thread
  // retires after a while without work).
  std::optional<Job> nextJob(uint64_t id) KESTRIX_EXCLUDES(mu_);
  // Joins threads that retired; the caller holds no lock.
  void JoinRetired() KESTRIX_EXCLUDES(mu_);

  const WorkerPoolOptions options_;
  mutable sync::Mutex mu_;
  sync::CondVar wake_;
  std::deque<Job> jobs_ KESTRIX_GUARDED_BY(mu_);
  std::map<uint64_t, std::thread> threads_ KESTRIX_GUARDED_BY(mu_);
  std::vector<std::thread> retired_ KESTRIX_GUARDED_BY(mu_);  // ended, not yet joined
  uint64_t nextId_ KESTRIX_GUARDED_BY(mu_) = 0;
  size_t idle_ KESTRIX_GUARDED_BY(mu_) = 0;  // threads waiting for a job
  size_t peak_ KESTRIX_GUARDED_BY(mu_) = 0;
  bool started_ KESTRIX_GUARDED_BY(mu_) = false;
  bool stopping_ KESTRIX_GUARDED_BY(mu_) = false;
};

}  // namespace kestrix::http
