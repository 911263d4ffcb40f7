/*
 * Checks how the engine hands a named command to its body and answers it. Calls go in either
 * through the fixture's call or as a CommandCall with its own responder, and the fixture's
 * recording launcher shows whether a body acted.
 */
#include "engine/commands.h"
#include "support/engine_fixture.h"

#include <future>

#include <gtest/gtest.h>

namespace ledora::engine {
namespace {

TEST(Dispatch, UnknownNamesAreNotHandled) {
    test::EngineFixture f;
    // Each differs from a known name in case, white space or length, so the match has to be exact.
    for (const char* name : {"Workspace_profile", "workspace_profile ", " workspace_profile", "workspace", "",
                             "workspace_profile\n", "WORKSPACE_PROFILE"}) {
        bool answered = false;
        CommandCall call;
        call.name = name;
        call.respond = [&](Result<Answer>) { answered = true; };
        EXPECT_FALSE(f.engine().dispatch_command(std::move(call))) << name;
        EXPECT_FALSE(answered) << "the responder of an unknown command is left alone";
    }
}

TEST(Dispatch, ArgumentErrorsRejectBeforeTheBodyRuns) {
    test::EngineFixture f;
    auto r = f.call("workspace_profile", {{"server", 42}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("`server`"), std::string::npos);
    EXPECT_TRUE(f.processes.spawned().empty());
}

TEST(Dispatch, ExtraKeysAreIgnored) {
    test::EngineFixture f;
    // The body refuses this address, so an error without "invalid args" shows that the arguments
    // were read and the extra key passed over.
    auto r = f.call("workspace_profile", {{"server", "ftp://example.com"}, {"extra", {1, 2}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << r.error();
}

TEST(Dispatch, EveryRecognisedCallIsAnsweredExactlyOnce) {
    test::EngineFixture f;
    for (const auto& row : command_table()) {
        int answers = 0;
        std::promise<void> done;
        CommandCall call;
        call.name = std::string(row.name);
        call.args = {{"__not_an_argument", true}};
        call.respond = [&](Result<Answer>) {
            // A promise can be set only once and a second set_value would throw, so later answers
            // are just counted.
            if (++answers == 1) done.set_value();
        };
        ASSERT_TRUE(f.engine().dispatch_command(std::move(call))) << row.name;
        done.get_future().wait();
        EXPECT_EQ(answers, 1) << row.name;
    }
}

}  // namespace
}  // namespace ledora::engine
