// Linux: the XDG data folder, the default URL handler and self-spawning.
#include "platform/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace ledora::platform {

namespace {

// Starts argv[0] (looked up on PATH when search_path) with the arguments as
// given: no shell ever sees them. A detached thread reaps the child, so that
// no zombie is left behind and nothing the caller runs waits for it.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args, bool search_path) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = search_path ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                         : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return fail(std::strerror(rc));
    // Reap it in the background: the program never waits for what it starts.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

class XdgUrlOpener final : public UrlOpener {
public:
    Status open(const std::string& url) override { return spawn_detached("xdg-open", {url}, true); }
};

class DetachedLauncher final : public ProcessLauncher {
public:
    Status spawn(const std::filesystem::path& program, const std::vector<std::string>& args) override {
        return spawn_detached(program.string(), args, false);
    }
};

}  // namespace

Result<std::filesystem::path> app_data_folder(const std::string& app_identifier) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (data_home && data_home[0] == '/') {
        base = data_home;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return fail("the home folder is unknown (HOME is not set)");
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / app_identifier;
}

Result<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return path;
}

UrlOpener& system_url_opener() {
    static XdgUrlOpener opener;
    return opener;
}

ProcessLauncher& system_process_launcher() {
    static DetachedLauncher launcher;
    return launcher;
}

}  // namespace ledora::platform
