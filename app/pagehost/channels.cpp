#include "pagehost/channels.h"

#include <algorithm>

namespace ledora::pagehost {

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

void HostChannel::close(ChannelClock::time_point now) {
    std::lock_guard lock(mutex_);
    close_locked(now);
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

std::shared_ptr<ledora::Channel> CallChannels::channel(std::int64_t id) const {
    auto it = named_.find(id);
    return it == named_.end() ? nullptr : it->second;
}

void CallChannels::end() {
    const auto now = channels_.now();
    for (const auto& [id, channel] : named_) channel->close(now);
}

std::shared_ptr<CallChannels> Channels::call(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(mutex_);
    sweep();
    std::map<std::int64_t, std::shared_ptr<HostChannel>> named;
    for (auto id : ids) {
        auto& channel = slot(id);
        channel->name();
        named.emplace(id, channel);
    }
    return std::shared_ptr<CallChannels>(new CallChannels(*this, std::move(named)));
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
    return slot(id);
}

void Channels::forget(std::int64_t id, const std::shared_ptr<HostChannel>& channel) {
    std::lock_guard lock(mutex_);
    if (auto it = channels_.find(id); it != channels_.end() && it->second == channel) channels_.erase(it);
}

std::size_t Channels::kept() {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

std::size_t Channels::ended_ids() { return 0; }

std::shared_ptr<HostChannel>& Channels::slot(std::int64_t id) {
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<HostChannel>();
    return slot;
}

void Channels::sweep() {
    const auto before = clock_() - wait_;
    std::erase_if(channels_, [before](const auto& entry) { return entry.second->closed_before(before); });
}

}  // namespace ledora::pagehost
