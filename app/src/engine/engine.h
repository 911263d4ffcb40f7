// The engine as the process and the page see it: start-up, server profiles
// and the command dispatcher.
#pragma once

#include "base/bridge.h"
#include "base/result.h"
#include "base/thread_pool.h"
#include "core/app_state.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ledora::engine {

// The file name of a server profile's database: the app data folder,
// "profiles", the SHA-256 hex of the normalised URL, "continuity.sqlite3".
// The sentence of validate_server_url when the URL is not acceptable.
Result<std::filesystem::path> profile_database_path(const std::filesystem::path& app_data, std::string_view server_url);

// The server URL that follows the first "--server-profile" among the
// arguments (the program's path first), if any.
std::optional<std::string> server_profile_argument(const std::vector<std::string>& argv);

// workspace_profile: starts the program again for another server's profile.
Result<Json> workspace_profile(const Services& services, const std::string& server);

class Engine {
public:
    // The platform services the commands use; the engine adds its own pool
    // for blocking work.
    explicit Engine(PlatformServices platform);
    ~Engine();

    // The setup hook: prepares the app data folder and the database before
    // any command runs, and registers AppState. `argv` holds the process's
    // arguments, its own path first. The error is the hook's error text.
    Status setup_application(const std::filesystem::path& app_data, const std::vector<std::string>& argv);

    // Handles one command call (see base/bridge.h). Window commands run to
    // their end inside this call, on the caller's thread; task commands run on
    // the engine's workers and answer from there.
    bool dispatch_command(CommandCall call);

    // The managed state; null before setup succeeded.
    AppState* state() { return state_.get(); }

private:
    std::unique_ptr<ThreadPool> tasks_;
    std::unique_ptr<ThreadPool> blocking_;
    Services services_;
    std::unique_ptr<AppState> state_;
};

}  // namespace ledora::engine
