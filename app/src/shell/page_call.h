// One page call turned into one command call, the same for every transport
// of the script bridge (the window's message handler, the page host's HTTP).
// No GTK or WebKit here.
#pragma once

#include "base/bridge.h"
#include "base/result.h"
#include "shell/bridge_protocol.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ledora::shell {

// The longest answer a page is sent in one message (bytes of JSON text); a
// longer one with seams goes in parts. A page's JavaScript engine cannot hold
// a string of some 512 MiB at all, and one of tens of MiB already costs a
// copy and a parse that hold the page up at once. In the window, the 70 MB
// answer of 10k sales crossed (beside its parse, with the next part asked
// for while one is read) in x1.06-1.09 with 2 MiB parts, x1.33 with 1 MiB,
// x1.50 with 4 MiB and x1.92 with 8 MiB: WebKit's copy of a reply into the
// page slows down past a few MiB. In WebKit's engine alone
// (bench_bridge_bench) 8 MiB was quickest; in Chromium (answer-parts.mjs)
// the limit changed nothing beside the transfer.
inline constexpr std::size_t kAnswerPartLimit = 2u << 20;

// What a transport gives one call it carries.
struct PageCallTransport {
    std::shared_ptr<PageWindow> window;
    // The transport's handle of a channel the page passed in this call.
    std::function<std::shared_ptr<Channel>(std::int64_t id)> channel;
    // Takes the call's one answer; called exactly once, from any thread.
    std::function<void(Result<Answer>)> reply;
    // Where a page that rejoins parts is sent an answer in parts.
    std::size_t part_limit = kAnswerPartLimit;
    // The first part's own limit, when shorter (0: the same).
    std::size_t first_part_limit = 0;
};

// The sentences of a call the command handler could not answer.
inline constexpr std::string_view kCommandFailed = "The command could not be run.";
inline constexpr std::string_view kCommandUnanswered = "The command ended without an answer.";
// The sentences of a part that cannot be sent.
inline constexpr std::string_view kPartGone = "That answer is no longer kept; ask for it again.";
inline constexpr std::string_view kPartSent = "That part of the answer was sent already.";

// The answers being sent in parts: each is kept, whole, until every part of
// it has been sent, until newer ones push it out (kKept are kept at most), or
// once no part of it has been asked for in kIdle.
class AnswerParts {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kKept = 2;
    static constexpr std::chrono::seconds kIdle{60};

    explicit AnswerParts(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // The first part of `answer` (of the command `name`) when it is longer
    // than `limit` and can be cut, the rest kept; else the answer unchanged.
    // The first part is kept within `first_limit` where that is given and
    // shorter.
    JsonText first_part(const std::string& name, JsonText answer, std::size_t limit, std::size_t first_limit = 0);
    // Part `index` of a kept answer of `name`, each sent once.
    Result<JsonText> part(const std::string& name, const PartRequest& request);
    // Lets go of the answers idle for kIdle.
    void sweep();
    // The answers kept now.
    std::size_t kept();

private:
    struct Kept;
    Clock clock_;
    std::mutex lock_;
    std::deque<std::shared_ptr<Kept>> kept_;
};

// The answers in parts of every page call.
AnswerParts& answer_parts();

// Hands `call` to `handler`. Only a channel whose id the page listed becomes
// a handle, and its sends fail once the call is answered. The call is
// answered exactly once: by the handler, with command_not_found() for a name
// the handler does not know, with kCommandFailed when the handler throws, and
// with kCommandUnanswered when the handler drops its responder unused. To a
// page that rejoins parts, a long answer goes as its first part; a call for a
// further part is answered from answer_parts() without the handler.
void run_page_call(const CommandHandler& handler, PageCall call, PageCallTransport transport);

}  // namespace ledora::shell
