#include "base/json.h"
#include "engine/commands.h"
#include "engine/engine.h"

#include <exception>

namespace ledora::engine {

namespace {

// Task commands wait for the server inside their task; a handful of workers
// keeps a slow server from holding up the rest.
constexpr std::size_t kTaskThreads = 8;
constexpr std::size_t kBlockingThreads = 8;

const CommandRow* find_command(std::string_view name) {
    for (const auto& row : command_table())
        if (row.name == name) return &row;
    return nullptr;
}

// Runs a body; an exception escaping it becomes the row's sentence.
Result<Answer> run_body(const CommandRow& row, AppState& state, const CommandCall& call) {
    try {
        Args args(call);
        return row.body(args, state, call);
    } catch (...) {
        return fail(row.interrupted);
    }
}

}  // namespace

Engine::Engine(PlatformServices platform)
    : tasks_(std::make_unique<ThreadPool>(kTaskThreads)),
      blocking_(std::make_unique<ThreadPool>(kBlockingThreads)),
      services_{platform, *blocking_} {
    // Long answers are written on the pools' threads: what each takes goes
    // back once freed rather than staying with the thread.
    give_long_blocks_back();
}

Engine::~Engine() {
    // Let queued work finish before the state it uses goes away.
    tasks_.reset();
    blocking_.reset();
}

bool Engine::dispatch_command(CommandCall call) {
    const CommandRow* row = find_command(call.name);
    if (!row) return false;
    if (!state_) {
        // Calls are delivered only after setup; answer rather than lose one.
        call.respond(fail("Ledora Desktop is still starting."));
        return true;
    }
    AppState& state = *state_;
    switch (row->runs) {
        case Runs::Window: {
            auto answer = run_body(*row, state, call);
            call.respond(std::move(answer));
            break;
        }
        case Runs::Task:
            tasks_->post([row, &state, call = std::move(call)] { call.respond(run_body(*row, state, call)); });
            break;
        case Runs::TaskBlocking:
            // Straight to the blocking pool: the task workers may all be
            // waiting for the server.
            blocking_->post([row, &state, call = std::move(call)] { call.respond(run_body(*row, state, call)); });
            break;
    }
    return true;
}

}  // namespace ledora::engine
