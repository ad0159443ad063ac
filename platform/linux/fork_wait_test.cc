#include "fork_wait.h"

#include <gtest/gtest.h>

#include "scripted_kernel.h"

namespace engine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Doing = ScriptedKernel::Doing;

struct Fixture {
  ScriptedKernel kernel;
  Budget budget{std::chrono::seconds(1)};
  ForkWatch watch;
  pid_t moved;

  Fixture() {
    moved = kernel.Spawn(1);
    watch.Add(moved, moved);
  }
  ScriptedKernel::Task& Moved() { return *kernel.FindThread(moved); }
  Activity Wait() { return watch.Wait(kernel, budget, kernel.Machine()); }
};

TEST(ForkWatch, NeedsNoWaitAtAMomentWhenNothingElseRuns) {
  Fixture f;
  f.Wait();
  EXPECT_EQ(microseconds(0), f.kernel.Elapsed());
  EXPECT_EQ(0, f.kernel.Count("Thread("));
  EXPECT_EQ(1, f.kernel.Count("Machine()")) << "the reading it was given answers";
}

TEST(ForkWatch, WatchesForSuchAMomentForALittleWhile) {
  Fixture f;
  pid_t other = f.kernel.Spawn(1);
  f.kernel.FindThread(other)->doing = Doing::kUser;
  f.kernel.At(microseconds(500), [&] { f.kernel.FindThread(other)->doing = Doing::kAsleep; });
  f.Wait();
  EXPECT_EQ(microseconds(500), f.kernel.Elapsed());
  EXPECT_EQ(0, f.kernel.Count("Thread("));
}

// Else each moved thread that may be in the midst of making a task is
// watched until it shows it is not.
TEST(ForkWatch, WatchesAThreadInTheKernelUntilItIsDone) {
  struct Case {
    const char* how;
    std::function<void(Fixture&)> done;
  } cases[] = {
      {"asleep", [](Fixture& f) { f.Moved().doing = Doing::kAsleep; }},
      {"gone", [](Fixture& f) { f.kernel.EndProcess(f.moved); }},
      {"outside the kernel", [](Fixture& f) { f.Moved().doing = Doing::kUser; }},
      {"with time spent outside the kernel since", [](Fixture& f) { f.Moved().user_time++; }},
      {"with a child made since", [](Fixture& f) { f.Moved().children.push_back(f.kernel.Spawn(1)); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Moved().doing = Doing::kKernel;
    f.Moved().children = {99};
    f.kernel.At(milliseconds(10), [&] { c.done(f); });
    f.Wait();
    // Watched at 200 us, then at twice the last wait up to 5 ms: 2.2, 2.6,
    // 3.4, 5, 8.2, 13.2 ms.
    EXPECT_EQ(microseconds(13200), f.kernel.Elapsed()) << c.how;
    EXPECT_GT(f.kernel.Count("Thread("), 2) << c.how;
  }
}

TEST(ForkWatch, DoesNotWatchAThreadThatWasNotInTheKernel) {
  Fixture f;
  pid_t other = f.kernel.Spawn(1);
  f.kernel.FindThread(other)->doing = Doing::kUser;
  f.Wait();
  EXPECT_EQ(milliseconds(2), f.kernel.Elapsed()) << "only the watch for a quiet moment";
  EXPECT_EQ(1, f.kernel.Count("Thread("));
}

// A thread waiting on a lock counts neither as running nor as waiting for
// I/O, but may be in the midst of a fork all the same.
TEST(ForkWatch, WatchesAThreadWaitingOnALock) {
  Fixture f;
  f.Moved().doing = Doing::kLock;
  pid_t other = f.kernel.Spawn(1);
  f.kernel.FindThread(other)->doing = Doing::kUser;
  f.kernel.At(milliseconds(10), [&] { f.Moved().doing = Doing::kAsleep; });
  f.Wait();
  EXPECT_EQ(microseconds(13200), f.kernel.Elapsed());
}

TEST(ForkWatch, EndsWithTheBudgetAndForgetsWhatItWatched) {
  Fixture f;
  f.Moved().doing = Doing::kKernel;
  f.Wait();
  EXPECT_EQ(std::chrono::seconds(1), f.kernel.Elapsed());
  EXPECT_TRUE(f.budget.Spent());
  f.watch.Add(f.moved, f.moved);
  f.kernel.calls.clear();
  f.Wait();
  EXPECT_EQ(std::chrono::seconds(1), f.kernel.Elapsed()) << "nothing is left to wait with";
  EXPECT_TRUE(f.watch.empty());
}

}  // namespace
}  // namespace engine
