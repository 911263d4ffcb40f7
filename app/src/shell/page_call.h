// One page call turned into one command call, the same for every transport
// of the script bridge (the window's message handler, the page host's HTTP).
// No GTK or WebKit here.
#pragma once

#include "base/bridge.h"
#include "base/result.h"
#include "shell/bridge_protocol.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace ledora::shell {

// What a transport gives one call it carries.
struct PageCallTransport {
    std::shared_ptr<PageWindow> window;
    // The transport's handle of a channel the page passed in this call.
    std::function<std::shared_ptr<Channel>(std::int64_t id)> channel;
    // Takes the call's one answer; called exactly once, from any thread.
    std::function<void(Result<Answer>)> reply;
};

// The sentences of a call the command handler could not answer.
inline constexpr std::string_view kCommandFailed = "The command could not be run.";
inline constexpr std::string_view kCommandUnanswered = "The command ended without an answer.";

// Hands `call` to `handler`. Only a channel whose id the page listed becomes
// a handle, and its sends fail once the call is answered. The call is
// answered exactly once: by the handler, with command_not_found() for a name
// the handler does not know, with kCommandFailed when the handler throws, and
// with kCommandUnanswered when the handler drops its responder unused.
void run_page_call(const CommandHandler& handler, PageCall call, PageCallTransport transport);

}  // namespace ledora::shell
