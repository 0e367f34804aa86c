#include "api/task_runner.h"

#include <algorithm>
#include <exception>

namespace lumora {

// ---- owned threads

bool ownedThreads::spawn(std::function<void()> body) {
  joinEnded();
  std::lock_guard lock(mu_);
  auto self = live_.emplace(live_.end());
  try {
    // The new thread takes the lock to move its handle to `ended_`, so only
    // after the handle is in place.
    *self = std::thread([this, self, body = std::move(body)] {
      body();
      std::lock_guard done(mu_);
      ended_.push_back(std::move(*self));
      live_.erase(self);
      cv_.notify_all();
    });
  } catch (const std::exception&) {
    live_.erase(self);
    return false;
  }
  return true;
}

size_t ownedThreads::running() {
  std::lock_guard lock(mu_);
  return live_.size();
}

void ownedThreads::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void ownedThreads::joinAll() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return live_.empty(); });
  }
  joinEnded();
}

// ---- the task runner

taskRunner::taskRunner(taskLimits limits) : limits_(limits) {}

taskRunner::~taskRunner() { stop(); }

// The work is queued in the same step that decides whether a thread is
// started for it: a pool thread gives up only when it finds the queue empty,
// so no work is left behind by one whose linger ends meanwhile.
bool taskRunner::submit(std::function<void()> work) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= limits_.blockingQueue) return false;
    id = ++lastWork_;
    queue_.push_back({id, std::move(work)});
    if (idle_ >= queue_.size() || workers_ >= limits_.blockingThreads) {
      cv_.notify_one();
      return true;
    }
    ++workers_;
    ++idle_;
  }
  if (pool_.spawn([this] { serveQueue(); })) return true;
  // No thread now (a task limit, memory); the ones there are serve.
  std::lock_guard lock(mu_);
  --workers_;
  --idle_;
  if (workers_ > 0) {
    cv_.notify_one();
    return true;
  }
  // None at all: the work is taken back unless a thread that has since ended
  // took it first.
  auto queued = std::ranges::find(queue_, id, &queuedWork::id);
  if (queued == queue_.end()) return true;
  queue_.erase(queued);
  return false;
}

// A pool thread: work in order of arrival, until stopping with nothing queued
// or no work for a while.
void taskRunner::serveQueue() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, limits_.blockingLinger, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;
    auto work = std::move(queue_.front().work);
    queue_.pop_front();
    --idle_;
    lock.unlock();
    try {
      work();
    } catch (...) {
      // Work reports through its own reply; nothing may end the thread.
    }
    work = nullptr;
    lock.lock();
    ++idle_;
  }
  --idle_;
  --workers_;
}

taskRunner::runStart taskRunner::startRun(std::function<void()> run) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return runStart::noThread;
    if (runs_ >= limits_.maxRuns) return runStart::atCap;
    ++runs_;
  }
  const bool started = runThreads_.spawn([this, run = std::move(run)] {
    try {
      run();
    } catch (...) {
      // A run reports through its events only; nothing may escape its thread.
    }
    std::lock_guard lock(mu_);
    --runs_;
  });
  if (started) return runStart::started;
  std::lock_guard lock(mu_);
  --runs_;
  return runStart::noThread;
}

size_t taskRunner::runningRuns() {
  std::lock_guard lock(mu_);
  return runs_;
}

void taskRunner::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  pool_.joinAll();
  runThreads_.joinAll();
}

}  // namespace lumora
