#include "api/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Threads of this process. A sanitizer starts a thread of its own with the
// first thread the process makes: one is made and joined first.
size_t processThreads() {
  std::thread([] {}).join();
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A gate that work waits behind until opened.
struct gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(TaskRunner, PoolWorkAndRunsAreBoundedAndEveryThreadIsJoinedOnStop) {
  const size_t before = processThreads();
  gate g;
  std::atomic<int> done{0};
  {
    taskRunner tasks(taskLimits{2, 3, 50ms, 2});
    // Two threads take two items; three wait; the sixth is refused.
    std::atomic<int> taken{0};
    auto work = [&] {
      ++taken;
      g.opened.wait();
      ++done;
    };
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(tasks.submit(work)) << i;
    while (taken < 2) std::this_thread::sleep_for(1ms);
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(tasks.submit(work)) << i;
    EXPECT_FALSE(tasks.submit([] {}));
    auto run = [&] {
      g.opened.wait();
      ++done;
    };
    EXPECT_EQ(tasks.startRun(run), taskRunner::runStart::started);
    EXPECT_EQ(tasks.startRun(run), taskRunner::runStart::started);
    EXPECT_EQ(tasks.startRun(run), taskRunner::runStart::atCap);
    EXPECT_EQ(tasks.runningRuns(), 2u);
    std::thread opener([&] {
      std::this_thread::sleep_for(100ms);
      g.open.set_value();
    });
    tasks.stop();  // waits for the queued work and both runs
    opener.join();
    EXPECT_EQ(done, 7);
    EXPECT_EQ(tasks.runningRuns(), 0u);
    EXPECT_FALSE(tasks.submit([] {}));
    EXPECT_EQ(tasks.startRun([] {}), taskRunner::runStart::noThread);
  }
  EXPECT_EQ(processThreads(), before);
}

// Threads that end after their linger are joined by the next start, not left
// to the end: a long-lived helper does not collect ended threads.
TEST(TaskRunner, IdlePoolThreadsEndAndAreJoined) {
  const size_t before = processThreads();
  taskRunner tasks(taskLimits{4, 8, 10ms, 8});
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(tasks.submit([&] { ran = true; }));
    ASSERT_EQ(tasks.startRun([] {}), taskRunner::runStart::started);
    while (!ran) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_LE(processThreads(), before + 2);  // at most the last round's, ended, not yet joined
  tasks.stop();
  EXPECT_EQ(processThreads(), before);
}

// Work is never left in the queue with no thread to take it: not when the
// thread started for it gives up before the work is queued (no linger at
// all), nor when an idle thread's linger ends as the work comes. Another
// thread takes the runner's lock over and over, so that the submitting
// thread often waits for it between its steps while the pool thread goes on.
TEST(TaskRunner, QueuedWorkIsTakenWhateverTheLinger) {
  for (const auto linger : {0ms, 1ms}) {
    taskRunner tasks(taskLimits{2, 8, linger, 1});
    std::atomic<bool> busy{true};
    std::thread contender([&] {
      while (busy) (void)tasks.runningRuns();
    });
    for (int round = 0; round < 20000; ++round) {
      auto ran = std::make_shared<std::promise<void>>();
      auto done = ran->get_future();
      ASSERT_TRUE(tasks.submit([ran] { ran->set_value(); }));
      // A hang, not a speed goal: the work takes no time.
      if (done.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "linger " << linger.count() << " ms: work " << round << " never ran";
        break;
      }
    }
    busy = false;
    contender.join();
  }
}

}  // namespace
}  // namespace lumora
