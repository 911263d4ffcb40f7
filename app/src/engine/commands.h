// The command table: every command the page can call, where it runs and
// how its arguments are read.
#pragma once

#include "base/bridge.h"
#include "core/app_state.h"
#include "engine/args.h"

#include <functional>
#include <span>
#include <string_view>
#include <utility>

namespace ledora::engine {

enum class Runs {
    Window,        // to its end on the window's thread, inside the dispatch
    Task,          // on a worker of the engine's task pool
    TaskBlocking,  // started as a task, body on the pool for blocking work
};

// Reads the arguments and runs the body. An argument error is answered as
// the failure before the body runs. A body answers a JSON value, or a text
// it wrote itself in the writer's form (a long listing).
using CommandBody = std::function<Result<Answer>(const Args& args, AppState& s, const CommandCall& call)>;

struct CommandRow {
    // Every member is given: no row answers another command's sentence.
    CommandRow(std::string_view name_, Runs runs_, CommandBody body_, const char* interrupted_)
        : name(name_), runs(runs_), body(std::move(body_)), interrupted(interrupted_) {}

    std::string_view name;
    Runs runs;
    CommandBody body;
    // The answer when a body ends abnormally (an exception escapes it).
    const char* interrupted;
};

std::span<const CommandRow> command_table();

}  // namespace ledora::engine
