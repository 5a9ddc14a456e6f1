#include "platform/serial_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace xvc {
namespace {

// What the jobs did, in the order they did it.
struct Trail {
  std::mutex lock;
  std::vector<int> done;
  void Add(int n) {
    std::lock_guard guard(lock);
    done.push_back(n);
  }
};

// The first job holds the worker until the test lets it go, so that the others are still
// queued behind it when the test waits (Drain) or stops the worker (Stop): both return only
// once every job has run, in the order of posting.
class SerialWorkerEnd : public ::testing::TestWithParam<bool> {};

TEST_P(SerialWorkerEnd, RunsEveryQueuedJobInOrderFirst) {
  const bool stop = GetParam();
  SerialWorker worker;
  worker.Start();
  Trail trail;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  worker.Post([&, open] {
    open.wait();
    trail.Add(1);
  });
  for (int n = 2; n <= 5; ++n) worker.Post([&, n] { trail.Add(n); });
  std::thread waiter([&] {
    if (stop) worker.Stop();
    else worker.Drain();
  });
  gate.set_value();
  waiter.join();
  EXPECT_EQ(trail.done, (std::vector<int>{1, 2, 3, 4, 5}));
}

INSTANTIATE_TEST_SUITE_P(Ends, SerialWorkerEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stop" : "Drain"; });

TEST(SerialWorker, DrainWithoutAThreadReturnsAndAStartedWorkerRunsWhatWasPostedBefore) {
  SerialWorker worker;
  worker.Drain();
  Trail trail;
  worker.Post([&] { trail.Add(1); });
  worker.Start();
  worker.Drain();
  EXPECT_EQ(trail.done, (std::vector<int>{1}));
}

}  // namespace
}  // namespace xvc
