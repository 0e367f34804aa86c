// The one owner of the helper's worker threads: a small pool for work that
// blocks (probes, keyring calls) and one thread per install run. Every thread
// is counted and joined; none is detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace lumora {

// Threads whose handles are kept until they are joined: by the next `spawn`
// once they have ended, or by `joinAll`.
class ownedThreads {
 public:
  ownedThreads() = default;
  ~ownedThreads() { joinAll(); }
  ownedThreads(const ownedThreads&) = delete;
  ownedThreads& operator=(const ownedThreads&) = delete;

  // Runs `body` on a new thread; false when no thread could be started.
  bool spawn(std::function<void()> body);
  size_t running();
  // Waits until every thread has ended and joins it.
  void joinAll();

 private:
  void joinEnded();

  std::mutex mu_;               // guards live_ and ended_
  std::condition_variable cv_;  // a thread ended
  std::list<std::thread> live_;
  std::vector<std::thread> ended_;
};

struct taskLimits {
  // Threads for work that blocks, and work waiting for one.
  size_t blockingThreads = 4;
  size_t blockingQueue = 64;
  // How long an idle blocking thread stays for more work before it ends.
  std::chrono::milliseconds blockingLinger{5'000};
  // Install runs at once.
  size_t maxRuns = 8;
};

class taskRunner {
 public:
  explicit taskRunner(taskLimits limits = {});
  ~taskRunner();  // stops
  taskRunner(const taskRunner&) = delete;
  taskRunner& operator=(const taskRunner&) = delete;

  // Queues blocking work. Work beyond the queue limit is refused, as is all
  // work once stopping or when not even one thread can be started.
  bool submit(std::function<void()> work);

  enum class runStart { started, atCap, noThread };
  // Starts an install run on a thread of its own, unless `maxRuns` run.
  runStart startRun(std::function<void()> run);
  size_t runningRuns();

  // Refuses new work, lets queued work and running runs end, joins every
  // thread.
  void stop();

 private:
  void serveQueue();

  const taskLimits limits_;
  std::mutex mu_;               // guards everything below
  std::condition_variable cv_;  // work or stopping
  struct queuedWork {
    uint64_t id;
    std::function<void()> work;
  };
  std::deque<queuedWork> queue_;
  uint64_t lastWork_ = 0;
  size_t workers_ = 0;
  size_t idle_ = 0;
  size_t runs_ = 0;
  bool stopping_ = false;
  ownedThreads pool_;  // last two: joined before the queue goes
  ownedThreads runThreads_;
};

}  // namespace lumora
