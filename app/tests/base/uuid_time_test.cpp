#include "base/sha256.h"
#include "base/time.h"
#include "base/uuid.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace ledora {
namespace {

TEST(Uuid, NewUuidsAreVersionFourHyphenatedLowerCase) {
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string u = platform::new_uuid();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, AcceptsTheFourTextualForms) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"00000000-0000-1000-8000-000000000000", true},  // any version
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
        {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"{0f8fad5bd9cb469fa16570867728950e}", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_uuid(c.text), c.accepted) << c.text;
}

TEST(Rfc3339, WritesUtcWithZeroOffsetAndMinimalFraction) {
    using namespace std::chrono;
    TimePoint base = sys_days{2026y / 12 / 16} + 9h + 13min + 7s;
    EXPECT_EQ(format_rfc3339(base), "2026-12-16T09:13:07+00:00");
    EXPECT_EQ(format_rfc3339(base + 120ms), "2026-12-16T09:13:07.120+00:00");
    EXPECT_EQ(format_rfc3339(base + 123456us), "2026-12-16T09:13:07.123456+00:00");
    EXPECT_EQ(format_rfc3339(base + 5ns), "2026-12-16T09:13:07.000000005+00:00");
    EXPECT_EQ(format_rfc3339(TimePoint{}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ReadsOffsetsAndFractions) {
    using namespace std::chrono;
    TimePoint expected = sys_days{2026y / 12 / 16} + 9h + 13min + 7s;
    struct Case {
        const char* text;
        std::optional<TimePoint> value;
    } cases[] = {
        {"2026-12-16T09:13:07Z", expected},
        {"2026-12-16t09:13:07z", expected},
        {"2026-12-16 09:13:07+00:00", expected},
        {"2026-12-16T11:13:07+02:00", expected},
        {"2026-12-16T04:43:07-04:30", expected},
        {"2026-12-16T09:13:07.5Z", expected + 500ms},
        {"2026-12-17T00:13:07+15:00", expected},
        {"2026-12-16T09:13:07", std::nullopt},
        {"2026-12-16", std::nullopt},
        {"2026-13-16T09:13:07Z", std::nullopt},
        {"2026-02-30T09:13:07Z", std::nullopt},
        {"2026-12-16T24:00:00Z", std::nullopt},
        {"2026-12-16T09:13:07.Z", std::nullopt},
        {"2026-12-16T09:13:07+0200", std::nullopt},
        {"2026-12-16T09:13:07Z ", std::nullopt},
        {"x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.value) << c.text;
}

TEST(Rfc3339, UnixSecondsDropTheFraction) {
    using namespace std::chrono;
    EXPECT_EQ(unix_seconds(TimePoint{} + 1999ms), 1);
    EXPECT_EQ(unix_seconds(TimePoint{} - 1ms), -1);
}

TEST(Sha256, LowerCaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ledora

namespace ledora {
namespace {

TEST(Rfc3339, FarInstantsAreExactInSecondsAndNeverWrap) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
        bool fits_time_point;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0, true},
        {"2026-12-16T09:13:07.900+01:00", 1797408787, true},
        {"2261-12-31T23:59:59Z", 9214646399, true},
        {"2300-01-01T00:00:00Z", 10413792000, false},
        {"9999-12-31T23:59:60Z", 253402300799, false},
        {"0001-01-01T00:00:00Z", -62135596800, false},
        {"9999-12-31T23:59:59-01:00", 253402304399, false},
        {"not a time", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_unix_seconds(c.text), c.seconds) << c.text;
        EXPECT_EQ(parse_rfc3339(c.text).has_value(), c.fits_time_point) << c.text;
        if (c.fits_time_point) {
            EXPECT_EQ(unix_seconds(*parse_rfc3339(c.text)), *c.seconds) << c.text;
        }
    }
}

}  // namespace
}  // namespace ledora
