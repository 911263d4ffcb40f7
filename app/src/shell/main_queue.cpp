#include "shell/main_queue.h"

#include <glib.h>

#include <atomic>

namespace ledora::shell {

namespace {

struct Dispatch {
    std::shared_ptr<MainQueue> queue;
    std::function<void()> run;
};

gboolean dispatch_cb(gpointer data) {
    static_cast<Dispatch*>(data)->run();
    return G_SOURCE_REMOVE;
}

void free_dispatch(gpointer data) { delete static_cast<Dispatch*>(data); }

}  // namespace

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context) {
    return std::shared_ptr<MainQueue>(new MainQueue(context));
}

MainQueue::MainQueue(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())) {}

MainQueue::~MainQueue() { g_main_context_unref(context_); }

void MainQueue::post(Step step) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    steps_.push_back(std::move(step));
    if (!running_) schedule_locked();
}

void MainQueue::post_now(std::function<void()> step) {
    post([step = std::move(step)](Done done) {
        step();
        done();
    });
}

void MainQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    steps_.clear();
}

// Always through an idle source, never inline: a step posted from inside
// another step (or from inside a signal handler) runs after it.
void MainQueue::schedule_locked() {
    if (scheduled_ || steps_.empty()) return;
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* dispatch = new Dispatch{shared_from_this(), nullptr};
    dispatch->run = [this] { run_next(); };
    g_source_set_callback(source, dispatch_cb, dispatch, free_dispatch);
    g_source_attach(source, context_);
    g_source_unref(source);
}

void MainQueue::run_next() {
    Step step;
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        if (running_ || steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
        running_ = true;
    }
    // `done` may be called inside the step or later; only the first call
    // counts.
    auto self = shared_from_this();
    auto called = std::make_shared<std::atomic<bool>>(false);
    Done done = [self, called] {
        if (!called->exchange(true)) self->finish();
    };
    try {
        step(done);
    } catch (...) {
        // A failing step must not hold up the ones behind it.
        done();
    }
}

void MainQueue::finish() {
    std::lock_guard lock(mutex_);
    running_ = false;
    schedule_locked();
}

}  // namespace ledora::shell
