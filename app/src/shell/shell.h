// Our thin desktop layer on GTK 3 and WebKitGTK: one window on the embedded
// page, the asset scheme with its policy, the script bridge with its message
// channel, and printing. Of the engine it knows only base/.
#pragma once

#include "base/bridge.h"
#include "base/result.h"
#include "shell/context.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ledora::shell {

// Where the web view keeps what the page stores (local storage) and its
// cache. Empty paths leave WebKit's own defaults. Never private browsing.
struct WebStorage {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// A WebDriver session's control of the window, for tests of the real
// program: only the program's automation flag turns it on. Enabled, the web
// context accepts one automation session (WebKitWebDriver) and answers its
// request for a browsing context with the window's view, the view's close
// request closes the window, and the page's print requests become PDF files
// receipt-1.pdf, receipt-2.pdf, ... in `print_folder`, with no dialog.
// Disabled, nothing can start a session: the inspector server's variables
// are taken out of the environment before WebKit starts.
struct Automation {
    bool enabled = false;
    // Enabled, the bridge freezes the answers it keeps and hands the page.
    bool freeze_answers = true;
    std::filesystem::path print_folder;
};

// Runs once on the window's thread after the window exists and before any
// page call is handled. Its error ends the program.
using SetupHook = std::function<Status()>;

// The exit status when start-up fails past the configuration (the setup
// hook, or GTK and WebKit themselves).
inline constexpr int kFatalExitStatus = 101;

class Application {
public:
    // Starts GTK (which never sees the process's arguments) and prepares
    // the web context, the asset scheme and the bridge. Fails with the
    // reason when there is no display or WebKit refuses a part.
    static Result<std::unique_ptr<Application>> build(const ApplicationContext& context, const WebStorage& storage,
                                                      SetupHook setup, CommandHandler handler,
                                                      const Automation& automation = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Creates the window "main", starts loading the page and runs the
    // event loop: the setup hook runs on its first turn. Answers the exit
    // status: 0 once the window is closed, kFatalExitStatus when the setup
    // hook failed (after writing "Failed to setup app: ..." to stderr).
    int run();

    // The pieces of run(), for tests that drive the event loop themselves.
    void start();
    bool setup_finished() const;
    // Called on the window's thread each time the page has finished loading.
    void on_page_loaded(std::function<void()> callback);
    // Runs `body` as the body of an async function in the page and answers
    // its result (awaited when it is a promise) as JSON text.
    void call_script(const std::string& body, std::function<void(Result<std::string>)> done);
    // Saves what the window shows as a PNG file.
    void save_snapshot(const std::filesystem::path& png, std::function<void(Status)> done);
    void reload();
    std::string current_uri() const;
    // Answers the web view's print requests in place of the print dialog
    // (tests); the default runs the dialog.
    void set_print_handler(std::function<void()> handler);
    // Ends run() with this status.
    void quit(int status);

    struct Impl;

private:
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ledora::shell
