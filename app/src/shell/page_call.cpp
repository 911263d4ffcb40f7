#include "shell/page_call.h"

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
    std::weak_ptr<const Settlement> settlement_;
};

}  // namespace

void run_page_call(const CommandHandler& handler, PageCall call, PageCallTransport transport) {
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
    command.respond = [settlement](Result<Answer> answer) { settlement->answer(std::move(answer)); };

    const std::string name = command.name;
    bool known = false;
    try {
        known = handler(std::move(command));
    } catch (...) {
        settlement->answer(fail(std::string(kCommandFailed)));
        return;
    }
    if (!known) settlement->answer(fail(command_not_found(name)));
}

}  // namespace ledora::shell
