// The page host's channels: what a call's command sends reaches the stream
// of that channel, whenever the stream comes within the wait, and what is
// kept for them is let go.
#include "pagehost/channels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace ledora::pagehost {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30'000ms;
// A stream whose unnamed wait has long passed: next() never waits on it
// unless a call names its channel.
constexpr ChannelClock::time_point kLongPast{};

class ChannelsTest : public ::testing::Test {
protected:
    ChannelClock::time_point at{1h};
    Channels channels{kWait, [this] { return at; }};

    // What a stream reads until it ends; only for a channel that is closed
    // or that no call names, on which next() does not wait.
    static std::vector<std::string> drain(HostChannel& channel) {
        std::vector<std::string> read;
        while (auto message = channel.next([] { return true; }, kLongPast)) read.push_back(*message);
        return read;
    }
    // Past the wait, and the next call in: what was kept for the wait goes.
    void after_the_wait() {
        at += kWait + 1ms;
        channels.call({})->end();
    }
};

std::vector<std::int64_t> ids_from(std::int64_t first, std::size_t count) {
    std::vector<std::int64_t> ids(count);
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

TEST_F(ChannelsTest, ACallsChannelsThatNoStreamReadAndNothingWasSentOnAreLetGoWhenItEnds) {
    const std::vector<std::pair<const char*, std::vector<std::int64_t>>> calls = {
        {"one id", {7}},
        {"an id listed twice", {7, 8, 7}},
        {"ids past 32 bits", {INT64_MIN, -1, INT64_MAX}},
        {"200,000 ids", ids_from(1'000'000, 200'000)},
    };
    for (const auto& [name, ids] : calls) {
        SCOPED_TRACE(name);
        auto call = channels.call(ids);
        EXPECT_EQ(channels.kept(), 0u);
        call->end();
        EXPECT_EQ(channels.kept(), 0u);
        // Only their ids stay, for the wait, for streams that come late.
        EXPECT_LE(channels.ended_ids(), ids.size());
        after_the_wait();
        EXPECT_EQ(channels.ended_ids(), 0u);
    }
}

TEST_F(ChannelsTest, AStreamThatComesOnceItsCallHasEndedReadsWhatWasSentAndEnds) {
    auto call = channels.call({1, 2});
    ASSERT_TRUE(call->channel(1)->send(Json{{"n", 1}}));
    ASSERT_TRUE(call->channel(1)->send(Json{{"n", 2}}));
    call->end();
    // Kept for its stream, the one whose messages no stream has read.
    EXPECT_EQ(channels.kept(), 1u);

    for (const auto& [id, sent] : std::vector<std::pair<std::int64_t, std::vector<std::string>>>{
             {1, {R"({"n":1})", R"({"n":2})"}}, {2, {}}}) {
        SCOPED_TRACE(id);
        auto stream = channels.stream(id);
        EXPECT_TRUE(stream->ended());
        EXPECT_EQ(drain(*stream), sent);
        channels.forget(id, stream);
    }
    EXPECT_EQ(channels.kept(), 0u);
}

TEST_F(ChannelsTest, MessagesNoStreamComesForAreLetGoAfterTheWait) {
    auto call = channels.call({1});
    ASSERT_TRUE(call->channel(1)->send(Json{{"n", 1}}));
    call->end();
    after_the_wait();
    EXPECT_EQ(channels.kept(), 0u);
    EXPECT_EQ(channels.ended_ids(), 0u);
    // A stream now is one no call names: it waits, and reads nothing.
    auto stream = channels.stream(1);
    EXPECT_FALSE(stream->ended());
    EXPECT_EQ(drain(*stream), std::vector<std::string>{});
}

TEST_F(ChannelsTest, AStreamOpenedBeforeOrWhileItsCallRunsReadsWhatIsSentAndEndsWithTheCall) {
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "before the call" : "while it runs");
        const std::int64_t id = before ? 1 : 2;
        std::shared_ptr<HostChannel> stream;
        if (before) stream = channels.stream(id);
        auto call = channels.call({id});
        if (!before) stream = channels.stream(id);
        ASSERT_TRUE(call->channel(id)->send(Json{{"n", 1}}));
        EXPECT_EQ(stream->next([] { return true; }, kLongPast), R"({"n":1})");
        EXPECT_FALSE(stream->ended());
        ASSERT_TRUE(call->channel(id)->send(Json{{"n", 2}}));
        call->end();
        EXPECT_TRUE(stream->ended());
        EXPECT_EQ(drain(*stream), std::vector<std::string>{R"({"n":2})"});
        channels.forget(id, stream);
        EXPECT_EQ(channels.kept(), 0u);
    }
}

TEST_F(ChannelsTest, ACallHasHandlesOfItsOwnChannelsOnlyAndTheyTakeNothingOnceItEnds) {
    auto call = channels.call({1});
    EXPECT_EQ(call->channel(2), nullptr);
    auto handle = call->channel(1);
    ASSERT_NE(handle, nullptr);
    call->end();
    EXPECT_FALSE(handle->send(Json{{"n", 1}}));
    EXPECT_EQ(channels.kept(), 0u);
}

TEST_F(ChannelsTest, ARefusedCallEndsTheStreamsOfItsChannelsThatNoRunningCallNames) {
    auto alone = channels.stream(1);
    auto running = channels.stream(2);
    auto call = channels.call({2});
    channels.refuse({1, 2, 3});
    EXPECT_TRUE(alone->ended());
    EXPECT_FALSE(running->ended());
    // It makes no channel of its own.
    EXPECT_EQ(channels.kept(), 2u);
    call->end();
    EXPECT_TRUE(running->ended());
}

}  // namespace
}  // namespace ledora::pagehost
