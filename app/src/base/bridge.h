// What the page's script bridge hands the engine, and what the engine hands
// back: the types the desktop layer (or the page host) and the command
// dispatcher meet at.
#pragma once

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ledora {

// A message channel the page created and passed as an argument. Messages
// reach the page's handler one at a time, in the order sent, before the
// command's own answer. send() answers false once the page that made the
// channel is gone.
class Channel {
public:
    virtual ~Channel() = default;
    virtual bool send(const Json& message) = 0;
};

// The window whose page made a call.
class PageWindow {
public:
    virtual ~PageWindow() = default;
    // Has the web view run the page's own print function (which opens the
    // print dialog). False when printing could not be started.
    virtual bool print_page() = 0;
};

// Answers one command call, exactly once: a JSON value, or the sentence that
// rejects the call.
using Responder = std::function<void(Result<Json>)>;

// Runs work on the desktop layer's event loop (the window's thread).
using MainThreadPost = std::function<void(std::function<void()>)>;

struct CommandCall {
    std::string name;
    Json args = Json::object();
    std::shared_ptr<PageWindow> window;
    // Turns the id of a page channel ({"__channel": id}) into its handle.
    std::function<std::shared_ptr<Channel>(std::int64_t id)> channel;
    Responder respond;
};

// The command handler: answers false only for a name it does not know (the
// caller then rejects the call itself); every known call is answered through
// its responder, sooner or later.
using CommandHandler = std::function<bool(CommandCall)>;

// The sentence a bridge uses for a command name the handler does not know.
inline std::string command_not_found(const std::string& name) {
    return "command " + name + " not found";
}

}  // namespace ledora
