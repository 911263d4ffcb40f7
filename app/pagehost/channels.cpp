/*
 * Carries messages from running calls to the event streams that read them, whichever side comes
 * first. A handle's send finds or makes a queue under its id in one shared map; a stream takes the
 * same queue and blocks until a message, the close or a deadline. Ending a call closes its queues,
 * but what they hold can still be read. The registry's lock is taken before a channel's own, not
 * the reverse, and a waiting reader holds neither.
 */
#include "pagehost/channels.h"

#include <algorithm>

namespace ledora::pagehost {

namespace {

// A call's handle of one of its channels: the channel is made with the
// first message sent on it, unless a stream made it already.
class CallChannel final : public ledora::Channel {
public:
    CallChannel(std::shared_ptr<CallChannels> call, std::function<bool(const Json&)> send)
        : call_(std::move(call)), send_(std::move(send)) {}
    bool send(const Json& message) override { return send_(message); }

private:
    std::shared_ptr<CallChannels> call_;  // keeps the call's channels while a handle is held
    std::function<bool(const Json&)> send_;
};

bool lists(const std::vector<std::int64_t>& sorted, std::int64_t id) {
    return std::ranges::binary_search(sorted, id);
}

}  // namespace

bool HostChannel::send(const Json& message) {
    std::lock_guard lock(mutex_);
    if (closed_ || gone_) return false;
    queue_.push_back(ledora::write_json(message));
    ready_.notify_all();
    return true;
}

void HostChannel::name() {
    std::lock_guard lock(mutex_);
    named_ = true;
    ready_.notify_all();
}

void HostChannel::attach() {
    std::lock_guard lock(mutex_);
    attached_ = true;
}

void HostChannel::close(ChannelClock::time_point now) {
    std::lock_guard lock(mutex_);
    close_locked(now);
}

bool HostChannel::end(ChannelClock::time_point now) {
    std::lock_guard lock(mutex_);
    close_locked(now);
    // False, with no stream and nothing queued, lets Channels::end drop the channel at once.
    return attached_ || !queue_.empty();
}

void HostChannel::refuse(ChannelClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!named_) close_locked(now);
}

void HostChannel::gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    ready_.notify_all();
}

bool HostChannel::closed_before(ChannelClock::time_point when) {
    std::lock_guard lock(mutex_);
    return closed_ && closed_at_ <= when;
}

bool HostChannel::ended() {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::optional<std::string> HostChannel::next(const std::function<bool()>& there,
                                             ChannelClock::time_point unnamed_until) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Looked at before closed_, so that messages sent before the close still go out: with two
        // queued, two calls return them and the third returns nullopt.
        if (!queue_.empty()) {
            std::string m = std::move(queue_.front());
            queue_.pop_front();
            return m;
        }
        if (closed_ || gone_) return std::nullopt;
        auto until = ChannelClock::now() + kClientCheck;
        if (!named_) {
            if (ChannelClock::now() >= unnamed_until) return std::nullopt;
            until = std::min(until, unnamed_until);
        }
        // Only a timeout asks after the client. The lock is let go meanwhile so that senders are
        // not held up, and the loop then tests the state afresh.
        if (ready_.wait_until(lock, until) == std::cv_status::timeout) {
            lock.unlock();
            bool here = there();
            lock.lock();
            if (!here) {
                gone_ = true;
                return std::nullopt;
            }
        }
    }
}

void HostChannel::close_locked(ChannelClock::time_point now) {
    if (closed_) return;
    closed_ = true;
    closed_at_ = now;
    ready_.notify_all();
}

// Covers a call dropped without end(): running_ holds plain pointers, so this one must leave it
// before the object goes.
CallChannels::~CallChannels() { end(); }

std::shared_ptr<ledora::Channel> CallChannels::channel(std::int64_t id) {
    if (!lists(*ids_, id)) return nullptr;
    auto self = shared_from_this();
    // The lambda's plain pointer stays good because the handle holds `self` beside it.
    return std::make_shared<CallChannel>(
        self, [call = self.get(), id](const Json& message) { return call->channels_.send(*call, id, message); });
}

void CallChannels::end() { channels_.end(*this); }

std::shared_ptr<CallChannels> Channels::call(std::vector<std::int64_t> ids) {
    // Sorted for the binary search in lists, and each once: 3, 1, 3 becomes 1, 3.
    std::ranges::sort(ids);
    const auto repeated = std::ranges::unique(ids);
    ids.erase(repeated.begin(), repeated.end());
    std::shared_ptr<CallChannels> call(
        new CallChannels(*this, std::make_shared<const std::vector<std::int64_t>>(std::move(ids))));
    // Naming the waiting channels and joining running_ under one lock leaves no gap in which a new
    // stream would miss this call.
    std::lock_guard lock(mutex_);
    sweep();
    // The streams already waiting for it.
    for (auto id : *call->ids_)
        if (auto it = channels_.find(id); it != channels_.end()) it->second->name();
    running_.push_back(call.get());
    return call;
}

bool Channels::send(CallChannels& call, std::int64_t id, const Json& message) {
    std::shared_ptr<HostChannel> channel;
    {
        std::lock_guard lock(mutex_);
        // Once the call has ended, nothing would close a channel made here for it.
        if (call.ended_) return false;
        auto& slot = channels_[id];
        if (!slot) {
            slot = std::make_shared<HostChannel>();
            slot->name();
        }
        channel = slot;
    }
    // Sent outside the registry's lock; if end() closes the channel in between, this returns
    // false.
    return channel->send(message);
}

void Channels::end(CallChannels& call) {
    std::lock_guard lock(mutex_);
    // A call that is ended and later destroyed comes here twice; the second time does nothing.
    if (call.ended_) return;
    call.ended_ = true;
    std::erase(running_, &call);
    const auto now = clock_();
    for (auto id : *call.ids_) {
        auto it = channels_.find(id);
        if (it != channels_.end() && !it->second->end(now)) channels_.erase(it);
    }
    if (!call.ids_->empty()) ended_.push_back({now, call.ids_});
}

void Channels::refuse(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mutex_);
    sweep();
    const auto now = clock_();
    for (auto id : ids)
        if (auto it = channels_.find(id); it != channels_.end()) it->second->refuse(now);
}

std::shared_ptr<HostChannel> Channels::stream(std::int64_t id) {
    std::lock_guard lock(mutex_);
    sweep();
    auto& slot = channels_[id];
    if (!slot) {
        slot = std::make_shared<HostChannel>();
        // Running calls are asked first, since an ended one may have named the same id. With
        // neither, the channel stays unnamed and its reader gives up at its deadline.
        if (running_call_names(id)) slot->name();
        // Its call has ended already, and sent nothing on it.
        else if (ended_call_named(id)) slot->close(clock_());
    }
    slot->attach();
    return slot;
}

void Channels::forget(std::int64_t id, const std::shared_ptr<HostChannel>& channel) {
    std::lock_guard lock(mutex_);
    // The id may by now belong to a newer channel, which must stay, so the pointer is compared
    // too.
    if (auto it = channels_.find(id); it != channels_.end() && it->second == channel) channels_.erase(it);
}

std::size_t Channels::kept() {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

std::size_t Channels::ended_ids() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& ended : ended_) count += ended.ids->size();
    return count;
}

bool Channels::running_call_names(std::int64_t id) const {
    return std::ranges::any_of(running_, [id](const CallChannels* call) { return lists(*call->ids_, id); });
}

bool Channels::ended_call_named(std::int64_t id) const {
    return std::ranges::any_of(ended_, [id](const Ended& ended) { return lists(*ended.ids, id); });
}

void Channels::sweep() {
    // No timer drives this; call, refuse and stream do. With a wait of 30 s, a channel closed at
    // 10 s goes at the first sweep from 40 s on.
    const auto before = clock_() - wait_;
    std::erase_if(channels_, [before](const auto& entry) { return entry.second->closed_before(before); });
    while (!ended_.empty() && ended_.front().at <= before) ended_.pop_front();
}

}  // namespace ledora::pagehost
