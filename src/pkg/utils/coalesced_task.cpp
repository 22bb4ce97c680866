#include "pkg/utils/coalesced_task.hpp"

namespace kestrix::utils {

CoalescedTask::CoalescedTask(std::function<void()> task)
    : task_(std::move(task)), thread_([this] { run(); }) {}

CoalescedTask::~CoalescedTask() {
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
}

void CoalescedTask::Request() {
  {
    sync::MutexLock lock(mu_);
    requested_ = true;
  }
  changed_.NotifyAll();
}

void CoalescedTask::run() {
  sync::MutexLock lock(mu_);
  for (;;) {
    while (!requested_ && !stopping_) changed_.Wait(lock);
    if (stopping_) return;
    // Every ask made until now is answered by this run; one made during it by the next.
    requested_ = false;
    mu_.unlock();
    task_();
    mu_.lock();
  }
}

}  // namespace kestrix::utils
