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
#include <utility>
#include <variant>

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

// What a command answers: a JSON value, or the text of one already written
// (a long answer is written once, as it is read, and copied to the page as it
// stands).
using Answer = std::variant<Json, JsonText>;

// The answer's text as write_json writes it.
inline std::string answer_text(Answer answer) {
    if (auto* text = std::get_if<JsonText>(&answer)) return std::move(*text).str();
    return write_json(std::get<Json>(answer));
}

// The answer as a value (a text is read back).
inline Json answer_value(Answer answer) {
    if (auto* value = std::get_if<Json>(&answer)) return std::move(*value);
    auto value = read_json(std::move(std::get<JsonText>(answer)).str());
    return value ? std::move(*value) : Json(nullptr);
}

inline Result<Json> answer_value(Result<Answer> answer) {
    if (!answer) return fail(std::move(answer.error()));
    return answer_value(std::move(*answer));
}

// Answers one command call, exactly once: an answer, or the sentence that
// rejects the call.
using Responder = std::function<void(Result<Answer>)>;

// Runs work on the desktop layer's event loop (the window's thread).
using MainThreadPost = std::function<void(std::function<void()>)>;

struct CommandCall {
    std::string name;
    Json args = Json::object();
    std::shared_ptr<PageWindow> window;
    // Turns the id of a page channel ({"__channel": id}) into its handle.
    std::function<std::shared_ptr<Channel>(std::int64_t id)> channel;
    Responder respond;
    // The revision of this command's last answer the page holds ("" for
    // none): a command whose answer carries revisions may answer only what
    // changed since.
    std::string since;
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
