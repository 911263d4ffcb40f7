// The window thread's queue: order across threads, asynchronous steps that
// hold up the rest, and closing.
#include "shell/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace ledora::shell {
namespace {

// The queue gets a main context of its own, which the test turns by hand. Steps therefore run on
// the test's thread, and not before it calls one of the spin helpers.
class MainQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = g_main_context_new();
        queue_ = MainQueue::create(context_);
    }
    void TearDown() override {
        // The queue goes first, while the fixture still holds its reference to the context.
        queue_.reset();
        g_main_context_unref(context_);
    }
    // Turns the loop until `done` holds (or five seconds pass).
    template <class F>
    bool spin_until(F done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            // The turn does not block, so the time limit is still looked at when nothing is
            // pending; the short sleep keeps the wait from using a whole processor.
            if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void spin_idle() {
        // For tests that expect nothing more to happen and so have no condition to wait for.
        for (int i = 0; i < 50; ++i) g_main_context_iteration(context_, FALSE);
    }

    GMainContext* context_ = nullptr;
    std::shared_ptr<MainQueue> queue_;
    std::vector<int> ran_;  // touched only on the loop's thread
};

TEST_F(MainQueueTest, RunsNothingInsidePostAndEverythingInOrder) {
    for (int i = 0; i < 10; ++i) queue_->post_now([this, i] { ran_.push_back(i); });
    EXPECT_TRUE(ran_.empty()) << "steps wait for the loop";
    ASSERT_TRUE(spin_until([&] { return ran_.size() == 10; }));
    EXPECT_EQ(ran_, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(MainQueueTest, KeepsEachThreadsOrderAndLosesNothing) {
    constexpr int kThreads = 6;
    constexpr int kEach = 500;
    std::map<int, std::vector<int>> seen;  // loop's thread only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Posts from six threads may interleave, so order is checked per thread. The steps
            // themselves run on the loop's thread, which is why `seen` needs no lock.
            for (int i = 0; i < kEach; ++i) queue_->post_now([&seen, t, i] { seen[t].push_back(i); });
        });
    int total = 0;
    ASSERT_TRUE(spin_until([&] {
        total = 0;
        for (auto& [t, list] : seen) total += static_cast<int>(list.size());
        return total == kThreads * kEach;
    }));
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST_F(MainQueueTest, AnAsynchronousStepHoldsUpTheStepsBehindIt) {
    MainQueue::Done held;
    queue_->post([&](MainQueue::Done done) {
        ran_.push_back(1);
        // Moving `done` out leaves the step unfinished after its function has returned, so step 2
        // has to wait for held().
        held = std::move(done);
    });
    queue_->post_now([this] { ran_.push_back(2); });
    spin_idle();
    EXPECT_EQ(ran_, std::vector<int>{1});
    held();
    held();  // a second call changes nothing
    ASSERT_TRUE(spin_until([&] { return ran_.size() == 2; }));
    EXPECT_EQ(ran_, (std::vector<int>{1, 2}));
}

TEST_F(MainQueueTest, AStepPostedByAStepRunsAfterTheOnesAlreadyQueued) {
    queue_->post_now([this] {
        ran_.push_back(1);
        // Posted while 2 is already waiting, so it goes behind it: 1, 2, 3.
        queue_->post_now([this] { ran_.push_back(3); });
    });
    queue_->post_now([this] { ran_.push_back(2); });
    ASSERT_TRUE(spin_until([&] { return ran_.size() == 3; }));
    EXPECT_EQ(ran_, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueueTest, AThrowingStepDoesNotStallTheQueue) {
    // The exception must count as the end of the step, or the one behind it would never run.
    queue_->post_now([] { throw std::runtime_error("step failed"); });
    queue_->post_now([this] { ran_.push_back(1); });
    ASSERT_TRUE(spin_until([&] { return ran_.size() == 1; }));
}

TEST_F(MainQueueTest, ClosingDropsQueuedAndLaterSteps) {
    queue_->post_now([this] { ran_.push_back(1); });
    // Step 1 was queued before this and step 2 comes after it; neither may run.
    queue_->close();
    queue_->post_now([this] { ran_.push_back(2); });
    spin_idle();
    EXPECT_TRUE(ran_.empty());
}

}  // namespace
}  // namespace ledora::shell
