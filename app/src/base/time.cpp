/*
 * Turns instants into RFC 3339 text and back, and supplies the real-time clock. Both readers go
 * through one strict parser that yields whole seconds and nanoseconds apart; one reader then joins
 * them into a 64-bit nanosecond count after a range check, the other returns the seconds alone and
 * so covers years the first refuses. No step depends on the process's time zone.
 */
#include "base/time.h"

#include <cstdio>
#include <limits>

namespace ledora {

namespace {

using namespace std::chrono;

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }
};

// Reads exactly `count` ASCII digits; `out` is written only on success, and a text too short fails
// without being read past its end.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string format_rfc3339(TimePoint t) {
    // floor, not a cast, so that an instant before 1970 still leaves a non-negative time of day:
    // one second before the epoch is 1969-12-31 and 23:59:59.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> hms{t - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    std::string out(buf, static_cast<size_t>(n));
    long long ns = hms.subseconds().count();
    if (ns != 0) {
        // The shortest of the three widths that loses nothing: 120000000 ns gives .120, 120500000
        // gives .120500 and 1 gives .000000001.
        if (ns % 1000000 == 0) {
            std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
        } else if (ns % 1000 == 0) {
            std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
        } else {
            std::snprintf(buf, sizeof buf, ".%09lld", ns);
        }
        out += buf;
    }
    out += "+00:00";
    return out;
}

namespace {

// The parts of an RFC 3339 date-time: whole Unix seconds (the offset
// applied, a leap second read as the last second of its minute) and the
// fraction in nanoseconds.
struct ParsedTime {
    std::int64_t seconds;
    long long nanos;
};

std::optional<ParsedTime> parse_parts(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The size test comes before the fixed positions are indexed; 20 bytes is the shortest form,
    // 19 for date and time plus a Z.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    size_t pos = 19;
    long long ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // The first digit is worth 100000000 ns, so .5 gives 500000000; after nine digits
            // `scale` is 0 and further digits are dropped, not rounded.
            ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (sec == 60) sec = 59;
    std::int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
    // Local time less its offset is UTC: 01:00 at +02:00 on 1970-01-01 gives 3600 - 7200 = -3600.
    std::int64_t t = days_since_epoch * 86'400 + h * 3'600 + mi * 60 + sec - std::int64_t{offset_minutes} * 60;
    return ParsedTime{t, ns};
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
    auto parts = parse_parts(s);
    if (!parts) return std::nullopt;
    // Nanoseconds since 1970 reach only from 1677 to 2262; later instants
    // are refused rather than wrapped.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit stops a second short of the 64-bit range, so adding a fraction below one second
    // cannot overflow.
    if (parts->seconds > kLimit || parts->seconds < -kLimit) return std::nullopt;
    return TimePoint{} + seconds{parts->seconds} + nanoseconds{parts->nanos};
}

std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view s) {
    auto parts = parse_parts(s);
    if (!parts) return std::nullopt;
    return parts->seconds;
}

std::int64_t unix_seconds(TimePoint t) {
    return floor<seconds>(t).time_since_epoch().count();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace ledora
