/*
 * Carries one page call to the command handler and brings back its single answer. A request for a
 * further part is served straight from the kept answers; any other call gets a Settlement, shared
 * by the responder and watched by the channel handles, which lets the first answer through and
 * drops later ones. A long answer is cut on its way out: the first part is sent and the whole text
 * stays in AnswerParts, shared by all calls under one lock, until its parts are fetched or it is
 * let go.
 */
#include "shell/page_call.h"

#include "base/uuid.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace ledora::shell {

namespace {

// The call's one answer. Whatever holds the responder last and lets it go
// unused still settles the page's promise.
class Settlement {
public:
    explicit Settlement(std::function<void(Result<Answer>)> reply) : reply_(std::move(reply)) {}
    Settlement(const Settlement&) = delete;
    Settlement& operator=(const Settlement&) = delete;
    ~Settlement() { answer(fail(std::string(kCommandUnanswered))); }

    void answer(Result<Answer> result) {
        // The exchange picks one winner even when two threads answer at once, and turns the
        // destructor's answer into a no-op after a real one.
        if (settled_.exchange(true)) return;
        reply_(std::move(result));
    }
    bool settled() const { return settled_.load(); }

private:
    std::function<void(Result<Answer>)> reply_;
    std::atomic<bool> settled_{false};
};

// A channel handle that takes no message once its call is answered.
class CallChannel final : public Channel {
public:
    CallChannel(std::shared_ptr<Channel> channel, std::weak_ptr<const Settlement> settlement)
        : channel_(std::move(channel)), settlement_(std::move(settlement)) {}

    bool send(const Json& message) override {
        auto settlement = settlement_.lock();
        if (!settlement || settlement->settled()) return false;
        return channel_->send(message);
    }

private:
    std::shared_ptr<Channel> channel_;
    // Weak, so that a handler holding on to a channel does not keep the call open and delay the
    // answer for an unused responder.
    std::weak_ptr<const Settlement> settlement_;
};

}  // namespace

// `whole` and `parts` stay unchanged once the entry is in the queue, so they can be read without
// the lock; `sent`, `left` and `touched` change only under it.
struct AnswerParts::Kept {
    std::string ref;
    std::string name;
    JsonText whole;
    std::vector<TextPart> parts;
    std::vector<bool> sent;
    std::size_t left = 0;
    std::chrono::steady_clock::time_point touched;
};

JsonText AnswerParts::first_part(const std::string& name, JsonText answer, std::size_t limit,
                                 std::size_t first_limit) {
    if (answer.seams().empty() || answer.size() <= limit) return answer;
    // A first limit of 0 means the common limit, and a larger one is lowered to it.
    auto parts = plan_parts(answer, limit, first_limit ? std::min(first_limit, limit) : limit);
    if (parts.size() < 2) return answer;
    auto kept = std::make_shared<Kept>();
    kept->ref = "p" + process_unique_number();
    kept->name = name;
    kept->sent.assign(parts.size(), false);
    kept->sent[0] = true;
    // Part 0 goes out with this reply: for three parts the page is told a count of 3 and `left`
    // starts at 2.
    kept->left = parts.size() - 1;
    // Cut before `answer` is moved into the entry below.
    JsonText first = part_text(answer, parts[0]);
    if (answer.revision()) first.set_revision(*answer.revision());
    first.set_part_of({kept->ref, parts.size()});
    kept->parts = std::move(parts);
    kept->whole = std::move(answer);
    std::shared_ptr<Kept> pushed_out;
    {
        std::lock_guard guard(lock_);
        kept->touched = clock_();
        kept_.push_back(std::move(kept));
        // Each call adds one entry, so dropping one is enough: a third answer pushes out the
        // oldest, whose further parts then get kPartGone.
        if (kept_.size() > kKept) {
            pushed_out = std::move(kept_.front());
            kept_.pop_front();
        }
    }
    // A long text is freed outside the lock.
    return first;
}

Result<JsonText> AnswerParts::part(const std::string& name, const PartRequest& request) {
    std::shared_ptr<Kept> kept;
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(kept_.begin(), kept_.end(),
                                  [&](const auto& k) { return k->ref == request.ref && k->name == name; });
        if (found == kept_.end() || request.index >= (*found)->parts.size()) return fail(std::string(kPartGone));
        // A repeat must not reach the countdown below, or the entry would be dropped while other
        // parts are still unsent.
        if ((*found)->sent[request.index]) return fail(std::string(kPartSent));
        (*found)->sent[request.index] = true;
        (*found)->touched = clock_();
        // This reference keeps the text alive after the entry is erased here, or by another
        // thread, while the part is made outside the lock.
        kept = *found;
        // The last part: once its text is made, nothing of the answer is kept.
        if (--kept->left == 0) kept_.erase(found);
    }
    return part_text(kept->whole, kept->parts[request.index]);
}

void AnswerParts::sweep() {
    // Declared before the guard, so it is destroyed after the lock is released and the long texts
    // are freed outside it.
    std::vector<std::shared_ptr<Kept>> idle;
    std::lock_guard guard(lock_);
    const auto now = clock_();
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (now - (*it)->touched >= kIdle) {
            idle.push_back(std::move(*it));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t AnswerParts::kept() {
    std::lock_guard guard(lock_);
    return kept_.size();
}

AnswerParts& answer_parts() {
    static AnswerParts parts;
    return parts;
}

void run_page_call(const CommandHandler& handler, PageCall call, PageCallTransport transport) {
    // Every call passes here: answers a page stopped asking parts for go.
    answer_parts().sweep();
    if (call.part) {
        auto part = answer_parts().part(call.name, *call.part);
        if (!part) return transport.reply(fail(std::move(part.error())));
        return transport.reply(Answer(std::move(*part)));
    }
    // This local reference lasts until the function returns, so a handler that drops its responder
    // and returns false still gets the "not found" answer below, not kCommandUnanswered.
    auto settlement = std::make_shared<Settlement>(std::move(transport.reply));
    CommandCall command;
    command.name = std::move(call.name);
    command.args = std::move(call.args);
    command.since = std::move(call.since);
    command.window = std::move(transport.window);
    command.channel = [ids = std::move(call.channels), open = std::move(transport.channel),
                       settled = std::weak_ptr<const Settlement>(settlement)](
                          std::int64_t id) -> std::shared_ptr<Channel> {
        // Only a channel the page really passed in this call.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) return nullptr;
        auto channel = open(id);
        if (!channel) return nullptr;
        return std::make_shared<CallChannel>(std::move(channel), settled);
    };
    // Only a successful text answer to a page that rejoins parts may be cut; errors and other
    // values pass through unchanged.
    command.respond = [settlement, parts = call.parts, limit = transport.part_limit,
                       first_limit = transport.first_part_limit, name = command.name](Result<Answer> answer) {
        if (parts && answer)
            if (auto* text = std::get_if<JsonText>(&*answer))
                *answer = answer_parts().first_part(name, std::move(*text), limit, first_limit);
        settlement->answer(std::move(answer));
    };

    // Copied because the command is moved into the handler before the name is needed for the "not
    // found" sentence.
    const std::string name = command.name;
    bool known = false;
    try {
        known = handler(std::move(command));
    } catch (...) {
        // Has no effect if the handler had already answered before it threw.
        settlement->answer(fail(std::string(kCommandFailed)));
        return;
    }
    if (!known) settlement->answer(fail(command_not_found(name)));
}

}  // namespace ledora::shell
