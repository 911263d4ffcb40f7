// Work for the window's thread, run strictly in the order posted, from any
// thread. A step may be asynchronous (a script evaluated in the page): the
// next one starts only once it has called its `done`.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

typedef struct _GMainContext GMainContext;

namespace ledora::shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    using Done = std::function<void()>;
    using Step = std::function<void(Done done)>;

    // Runs its steps on `context` (the default context when null).
    static std::shared_ptr<MainQueue> create(GMainContext* context = nullptr);
    ~MainQueue();

    // Queues a step; `done` must be called exactly once, on the window's
    // thread, before the next step runs. Dropped once the queue is closed.
    void post(Step step);
    // Queues a step that is done when it returns.
    void post_now(std::function<void()> step);
    // Drops what is queued and refuses what comes later.
    void close();

private:
    explicit MainQueue(GMainContext* context);
    void schedule_locked();
    void run_next();
    void finish();

    GMainContext* context_;
    std::mutex mutex_;
    std::deque<Step> steps_;
    bool scheduled_ = false;  // a dispatch is attached to the context
    bool running_ = false;    // a step has started and not called done yet
    bool closed_ = false;
};

}  // namespace ledora::shell
