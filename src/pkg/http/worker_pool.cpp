#include "pkg/http/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "pkg/logger/logger.hpp"

namespace kestrix::http {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  sync::MutexLock lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  const size_t kept = std::min(options_.keptThreads, options_.maxThreads);
  while (threads_.size() < kept) {
    const uint64_t id = nextId_++;
    try {
      threads_.emplace(id, std::thread([this, id] { Work(id); }));
    } catch (const std::system_error& e) {
      logger::Errorf("http: cannot start a handler thread: {}", e.what());
      break;
    }
  }
  peak_ = std::max(peak_, threads_.size());
}

bool WorkerPool::Submit(Job job) {
  JoinRetired();
  sync::MutexLock lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // A thread waiting for work takes the job; only when every thread is busy is one made.
  if (jobs_.size() > idle_ && threads_.size() < options_.maxThreads) {
    const uint64_t id = nextId_++;
    try {
      threads_.emplace(id, std::thread([this, id] { Work(id); }));
      peak_ = std::max(peak_, threads_.size());
    } catch (const std::system_error& e) {
      logger::Errorf("http: cannot start a handler thread: {}", e.what());
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  wake_.NotifyOne();
  return true;
}

void WorkerPool::Work(uint64_t id) {
  pthread_setname_np(pthread_self(), options_.threadName.c_str());
  for (;;) {
    std::optional<Job> job = nextJob(id);
    if (!job) return;
    try {
      (*job)();
    } catch (...) {
      // A job reports its own failures; nothing may end a worker thread.
    }
    // What the job holds goes (with `job`, at the end of this turn) before the thread waits again.
  }
}

std::optional<WorkerPool::Job> WorkerPool::nextJob(uint64_t id) {
  sync::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + options_.retireAfter;
    while (!stopping_ && jobs_.empty() && wake_.WaitUntil(lock, deadline)) {
    }
    const bool woken = stopping_ || !jobs_.empty();
    --idle_;
    if (stopping_) return std::nullopt;
    if (!woken) {
      if (threads_.size() <= options_.keptThreads) continue;
      // Retire: whoever submits next (or Stop) joins the thread once it has returned.
      auto self = threads_.find(id);
      retired_.push_back(std::move(self->second));
      threads_.erase(self);
      return std::nullopt;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
}

void WorkerPool::JoinRetired() {
  std::vector<std::thread> retired;
  {
    sync::MutexLock lock(mu_);
    retired.swap(retired_);
  }
  for (std::thread& t : retired) t.join();
}

void WorkerPool::Stop() {
  std::deque<Job> dropped;
  std::map<uint64_t, std::thread> threads;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.NotifyAll();
  dropped.clear();
  for (auto& [id, t] : threads) t.join();
  JoinRetired();
}

size_t WorkerPool::Threads() const {
  sync::MutexLock lock(mu_);
  return threads_.size();
}

size_t WorkerPool::PeakThreads() const {
  sync::MutexLock lock(mu_);
  return peak_;
}

}  // namespace kestrix::http
