// The page host's channels: the messages a command sends on a channel its
// call names, kept until the event stream of that channel (GET
// /channel/<id>) has read them. A channel is made only for a stream or a
// message: a call may name any number of ids, and costs no more than their
// list while it runs and for the wait once it has ended.
#pragma once

#include "base/bridge.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ledora::pagehost {

using ChannelClock = std::chrono::steady_clock;

// How often a waiting stream looks whether its client is still there: a
// client that has hung up lets its thread go within this.
inline constexpr std::chrono::milliseconds kClientCheck{500};

// Messages sent on one page channel, kept until its stream has read them.
class HostChannel final : public ledora::Channel {
public:
    bool send(const Json& message) override;
    // A call names it: its stream waits for the call to end, however long.
    void name();
    // A stream reads it.
    void attach();
    void close(ChannelClock::time_point now);
    // Its call has ended: closed. Whether it is still wanted, by its stream
    // or by the messages queued for one that comes late.
    bool end(ChannelClock::time_point now);
    // A refused call names it: that ends no running call's channel.
    void refuse(ChannelClock::time_point now);
    // Its stream's client is gone.
    void gone();
    bool closed_before(ChannelClock::time_point when);
    // Closed: its stream ends once it has read what is queued.
    bool ended();
    // Waits for the next message; nullopt once closed and drained, once the
    // client is no longer `there`, or when no call has named the channel by
    // `unnamed_until`.
    std::optional<std::string> next(const std::function<bool()>& there, ChannelClock::time_point unnamed_until);

private:
    void close_locked(ChannelClock::time_point now);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool named_ = false;
    bool attached_ = false;
    bool closed_ = false;
    bool gone_ = false;
    ChannelClock::time_point closed_at_;
};

class Channels;

// The channels of one call, from its start to its end (at the latest when
// the last of it goes).
class CallChannels : public std::enable_shared_from_this<CallChannels> {
public:
    ~CallChannels();
    // The handle of channel `id`, one the call names; nullptr for another.
    std::shared_ptr<ledora::Channel> channel(std::int64_t id);
    // Once the call has answered: its channels' streams end, and the
    // channels no stream wants are let go.
    void end();

private:
    friend class Channels;
    using Ids = std::shared_ptr<const std::vector<std::int64_t>>;
    CallChannels(Channels& channels, Ids ids) : channels_(channels), ids_(std::move(ids)) {}

    Channels& channels_;
    const Ids ids_;       // sorted, each once; kept for the wait once it ends
    bool ended_ = false;  // under the channels' lock
};

// The channels of the calls and streams under way, each kept until its
// stream has ended, or for a wait once its call has ended when a message on
// it waits for a stream that has not come. The ids of an ended call are kept
// for the wait too, so that a stream that comes late ends at once.
class Channels {
public:
    using Clock = std::function<ChannelClock::time_point()>;

    explicit Channels(std::chrono::milliseconds wait, Clock clock = ChannelClock::now)
        : wait_(wait), clock_(std::move(clock)) {}

    std::chrono::milliseconds wait() const { return wait_; }
    // A call that names `ids` starts.
    std::shared_ptr<CallChannels> call(std::vector<std::int64_t> ids);
    // A call refused before it runs: the streams open for the channels it
    // names end, as its bridge waits for them. It makes no channel and keeps
    // no id: a page elsewhere may list any number of ids.
    void refuse(const std::vector<std::int64_t>& ids);
    // The channel a stream reads.
    std::shared_ptr<HostChannel> stream(std::int64_t id);
    // Once its stream has ended; a later channel of the same id is another.
    void forget(std::int64_t id, const std::shared_ptr<HostChannel>& channel);
    // The channels kept now.
    std::size_t kept();
    // The ids of ended calls kept now, for streams that come late.
    std::size_t ended_ids();

private:
    friend class CallChannels;
    struct Ended {
        ChannelClock::time_point at;
        std::shared_ptr<const std::vector<std::int64_t>> ids;  // sorted
    };

    bool send(CallChannels& call, std::int64_t id, const Json& message);
    void end(CallChannels& call);
    bool running_call_names(std::int64_t id) const;
    bool ended_call_named(std::int64_t id) const;
    // Lets go of the channels closed a wait ago that no stream came for, and
    // of the ids of the calls that ended a wait ago.
    void sweep();

    const std::chrono::milliseconds wait_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<HostChannel>> channels_;
    std::vector<const CallChannels*> running_;
    std::deque<Ended> ended_;
};

}  // namespace ledora::pagehost
