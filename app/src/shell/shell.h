// Our thin desktop layer on GTK 3 and WebKitGTK: one window on the embedded
// page, the asset scheme with its policy, and the script bridge.
#pragma once

#include "base/bridge.h"
#include "base/result.h"

#include <functional>
#include <string>
#include <vector>

namespace ledora::shell {

struct WindowSettings {
    std::string label = "main";
    std::string title;
    int width = 1366;
    int height = 768;
    int min_width = 960;
    int min_height = 640;
};

// The compiled-in configuration the desktop layer runs with.
struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowSettings window;
    std::string content_security_policy;
};

// Runs the event loop: creates the window, then runs `setup` once on the
// window's thread, then hands every page call to `handler`. Answers the
// process's exit status.
int run(const ApplicationContext& context, std::function<Status()> setup, CommandHandler handler);

}  // namespace ledora::shell
