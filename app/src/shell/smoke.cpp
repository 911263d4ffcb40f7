// The smoke check of the real window (scripts/window-smoke.sh): with
// LEDORA_SMOKE_SCREENSHOT=path the program starts as usual, and once the page
// has loaded it reports what the page sees on standard output as one line
// "smoke: {...}", saves a snapshot of the window at the path and ends
// (status 0, or 1 when the page did not load or the snapshot failed).
#include "shell/shell.h"

#include <glib.h>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace ledora::shell {

namespace {

// What the page sees: its origin, whether it is a secure context, the
// bridge, the answer of `state`, and a counter in local storage that shows
// whether what the page kept survived the previous run.
constexpr const char* kProbe = R"js(
const counter = 'ledora:smoke-runs';
const previous = localStorage.getItem(counter);
localStorage.setItem(counter, String(Number(previous || '0') + 1));
let state;
try {
  const answer = await window.ledoraBridge.invoke('state');
  state = { answered: true, authorized: answer ? answer.authorized : null };
} catch (error) {
  state = { answered: false, error: String(error) };
}
let uuid = null;
try { uuid = crypto.randomUUID(); } catch (error) { uuid = null; }
return {
  href: location.href,
  title: document.title,
  secure: window.isSecureContext,
  uuid,
  bridge: typeof window.ledoraBridge,
  frozen: Object.isFrozen(window.ledoraBridge),
  previous_runs: previous === null ? 0 : Number(previous),
  state,
};
)js";

constexpr guint kLoadTimeoutSeconds = 30;
// The page's start-up (its first `state` call, the first paint) settles
// before the snapshot.
constexpr guint kSettleMilliseconds = 500;

struct Smoke {
    Application* app;
    std::filesystem::path png;
    bool begun = false;
};

void finish(Smoke* smoke, int status, const std::string& message) {
    if (!message.empty()) (status == 0 ? std::cout : std::cerr) << "smoke: " << message << std::endl;
    smoke->app->quit(status);
}

gboolean on_timeout(gpointer data) {
    auto* smoke = static_cast<Smoke*>(data);
    if (!smoke->begun) finish(smoke, 1, "the page did not finish loading within the time limit");
    return G_SOURCE_REMOVE;
}

gboolean on_settled(gpointer data) {
    auto* smoke = static_cast<Smoke*>(data);
    smoke->app->call_script(kProbe, [smoke](Result<std::string> report) {
        if (!report) {
            finish(smoke, 1, "the probe failed: " + report.error());
            return;
        }
        std::cout << "smoke: " << *report << std::endl;
        smoke->app->save_snapshot(smoke->png, [smoke](Status saved) {
            if (!saved) {
                finish(smoke, 1, "the snapshot could not be saved: " + saved.error());
                return;
            }
            finish(smoke, 0, "snapshot saved to " + smoke->png.string());
        });
    });
    return G_SOURCE_REMOVE;
}

}  // namespace

// Installed by Application::run() when the environment asks for it.
void install_smoke_check(Application& app, const std::filesystem::path& png) {
    auto* smoke = new Smoke{&app, png};  // lives until the process ends
    app.on_page_loaded([smoke] {
        if (smoke->begun || !smoke->app->setup_finished()) return;
        smoke->begun = true;
        g_timeout_add(kSettleMilliseconds, on_settled, smoke);
    });
    g_timeout_add_seconds(kLoadTimeoutSeconds, on_timeout, smoke);
}

}  // namespace ledora::shell
