// The process entry: builds the configuration on a thread of its own, wires
// the engine into the desktop layer and runs the window.
#include "base/app_info.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "shell/asset_table.h"
#include "shell/context.h"
#include "shell/shell.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The configuration thread's stack: 8 MiB.
constexpr std::size_t kContextStackBytes = 8'388'608;

struct ContextJob {
    std::optional<ledora::Result<ledora::shell::ApplicationContext>> context;
    std::string failure;  // what escaped the builder, if anything
};

// The body of the configuration thread: builds the context and hands it
// back to the thread that waits for it.
void* run_context_builder(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = ledora::shell::build_application_context(ledora::shell::embedded_assets(),
                                                                ledora::shell::embedded_script_digests());
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "an unexpected failure";
    }
    return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(ledora::shell::kFatalExitStatus);
}

ledora::shell::ApplicationContext build_context_on_own_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
    ContextJob job;
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                   pthread_create(&thread, &attr, run_context_builder, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.failure.empty()) fatal("The generated configuration failed during creation: " + job.failure);
    if (!job.context || !*job.context)
        fatal("The generated configuration failed during creation: " +
              (job.context ? job.context->error() : std::string("no configuration was made")));
    return std::move(**job.context);
}

// The user's cache folder (the XDG one), if it can be told.
std::optional<std::filesystem::path> cache_home() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".cache";
    return std::nullopt;
}

// The folder of this database's own files, relative to the app data
// folder: empty for the default database, the profile's folder otherwise.
std::filesystem::path profile_folder(const std::filesystem::path& app_data, const std::vector<std::string>& args) {
    if (auto profile = ledora::engine::server_profile_argument(args)) {
        if (auto database = ledora::engine::profile_database_path(app_data, *profile))
            return database->parent_path().lexically_relative(app_data);
    }
    return {};
}

// The web view keeps the page's local storage beside the database it goes
// with, so that a server profile's window has its own.
ledora::shell::WebStorage web_storage(const ledora::Result<std::filesystem::path>& app_data,
                                      const std::vector<std::string>& args) {
    ledora::shell::WebStorage storage;
    if (!app_data) return storage;  // the setup hook reports it
    std::filesystem::path relative = profile_folder(*app_data, args);
    storage.data = *app_data / relative / "webview";
    if (auto cache = cache_home()) storage.cache = *cache / ledora::kAppIdentifier / relative / "webview";
    return storage;
}

// The automation flag: lets a WebDriver session drive the window (tests of
// the real program). Any argument that is exactly the flag counts, except
// the one that gives the server profile its address.
constexpr const char* kAutomationFlag = "--automation";
// Under automation the bridge freezes the answers it keeps and hands the
// page, so that a test sees a page script that changes one fail. In
// WebKit's engine that costs a large history as much memory again and makes
// its rows slow to read; benches of the window as it ships drop it with this.
constexpr const char* kUnfrozenAnswersFlag = "--unfrozen-answers";

bool flag_argument(const std::vector<std::string>& args, std::string_view flag) {
    bool profile_seen = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!profile_seen && args[i] == "--server-profile") {
            profile_seen = true;
            ++i;  // the first one takes the argument after it, whatever it is
        } else if (args[i] == flag) {
            return true;
        }
    }
    return false;
}

// Under automation, what the page prints lands as PDF files in the cache
// beside the web view's (or in the data folder when there is no cache).
ledora::shell::Automation automation(const ledora::Result<std::filesystem::path>& app_data,
                                     const ledora::shell::WebStorage& storage, const std::vector<std::string>& args) {
    ledora::shell::Automation automation;
    automation.enabled = flag_argument(args, kAutomationFlag);
    if (!automation.enabled) return automation;
    automation.freeze_answers = !flag_argument(args, kUnfrozenAnswersFlag);
    if (!storage.cache.empty())
        automation.print_folder = storage.cache.parent_path() / "prints";
    else if (app_data)
        automation.print_folder = *app_data / profile_folder(*app_data, args) / "prints";
    else
        automation.print_folder = std::filesystem::temp_directory_path() / ledora::kAppIdentifier / "prints";
    return automation;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own arguments, read before GTK could see any of them.
    std::vector<std::string> args(argv, argv + argc);

    ledora::shell::ApplicationContext context = build_context_on_own_thread();

    auto engine = std::make_unique<ledora::engine::Engine>(ledora::PlatformServices{
        .credentials = ledora::platform::system_credential_store(),
        .urls = ledora::platform::system_url_opener(),
        .processes = ledora::platform::system_process_launcher(),
        .clock = ledora::system_clock(),
    });

    auto app_data = ledora::platform::app_data_folder(context.identifier);
    auto setup = [&]() -> ledora::Status {
        if (!app_data) return ledora::fail(app_data.error());
        return engine->setup_application(*app_data, args);
    };
    auto handler = [&engine](ledora::CommandCall call) { return engine->dispatch_command(std::move(call)); };

    auto storage = web_storage(app_data, args);
    auto app = ledora::shell::Application::build(context, storage, setup, handler, automation(app_data, storage, args));
    if (!app) fatal("Ledora Desktop could not start: " + app.error());

    int status = (*app)->run();

    // The program has no exit steps: every command committed its work when
    // it ended. Tasks still waiting for the server are not waited for.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
