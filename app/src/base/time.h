// RFC 3339 times in UTC, and the clock the engine reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledora {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-16T09:13:07.123456789+00:00": UTC with a numeric zero offset;
// fractional seconds only when not zero, with 3, 6 or 9 digits.
std::string format_rfc3339(TimePoint t);

// Reads an RFC 3339 date-time ("T" or "t" or one blank between date and
// time, "Z"/"z" or a numeric offset, optional fractional seconds) and answers
// the instant it names.
// Instants outside the years 1678-2261 (beyond nanoseconds in 64 bits) are
// refused; use rfc3339_unix_seconds for those.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// The same reading in whole Unix seconds (the fraction dropped), for any
// year from 0000 to 9999.
std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text);

// Whole seconds since 1970-01-01 UTC, the fraction dropped (towards the past).
std::int64_t unix_seconds(TimePoint t);

// The clock the engine reads; tests put their own in its place.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The system's real-time clock.
const Clock& system_clock();

}  // namespace ledora
