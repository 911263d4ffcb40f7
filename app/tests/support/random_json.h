// Random JSON values, and the changes hand-written or damaged texts show:
// for tests that check a fast path against reading and writing.
#pragma once

#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace ledora::test {

// Generates JSON trees and altered JSON texts from one seeded random engine. value builds a tree
// by recursion, drawing scalars and keys from the private helpers, while mutate makes one random
// change to a text it is given. Every draw advances the same generator, so a seed repeats its
// results only if the calls come in the same order.
class RandomJson {
public:
    explicit RandomJson(std::uint32_t seed) : rng_(seed) {}

    Json value(int depth) {
        // Past depth 6 the draw is 0 to 4, scalars alone, which ends the recursion; otherwise 5
        // gives an array and 6 an object.
        switch (pick(depth > 6 ? 5 : 7)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            case 2: return integer();
            case 3: return real();
            case 4: return text();
            case 5: {
                Json a = Json::array();
                for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                // A repeated key overwrites its member, so four draws may leave fewer than four
                // members.
                for (int i = pick(5); i > 0; --i) o[key()] = value(depth + 1);
                return o;
            }
        }
    }

    // A change of the kind hand-written or damaged rows show.
    std::string mutate(std::string text) {
        static const std::string pieces[] = {" ",    "\n",  "\\",    "\"",     "\\u00e9", "\\/",   "\\u0041",
                                             "1.0",  "-0",  "e5",    ",",      "}",       "]",     "{",
                                             "[",    ":",   "\xc3",  "\xff",   "\0",      "\x01",  "00",
                                             ".5",   "E",   "null",  "\\ud800", "1e400",  "\\u001F"};
        std::size_t at = text.empty() ? 0 : pick(static_cast<int>(text.size()));
        switch (pick(5)) {
            case 0: {  // insert
                const auto& p = pieces[pick(std::size(pieces))];
                // The "\0" piece becomes an empty string when built from a C literal, so an empty
                // piece stands for one NUL byte.
                text.insert(at, p.empty() ? std::string(1, '\0') : p);
                break;
            }
            case 1:  // delete one byte
                if (!text.empty()) text.erase(at, 1);
                break;
            case 2:  // replace one byte
                if (!text.empty()) text[at] = static_cast<char>(pick(256));
                break;
            case 3: {  // swap two bytes
                if (text.size() > 1) std::swap(text[at], text[pick(static_cast<int>(text.size()))]);
                break;
            }
            default:  // white space around tokens, as an editor writes
                // Text that does not parse is left as it was; the check parses without exceptions.
                text = Json::parse(text, nullptr, false).is_discarded() ? text : Json::parse(text).dump(1);
                break;
        }
        return text;
    }

    // Gives 0 to n-1, both included, so `n` must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

private:
    Json integer() {
        switch (pick(4)) {
            case 0: return pick(21) - 10;
            case 1: return std::uniform_int_distribution<std::int64_t>()(rng_);
            case 2: return std::uniform_int_distribution<std::uint64_t>()(rng_);
            // The top three unsigned 64-bit values, all beyond the signed range.
            default: return static_cast<std::uint64_t>(-1) - static_cast<std::uint64_t>(pick(3));
        }
    }

    Json real() {
        switch (pick(4)) {
            case 0: return static_cast<double>(pick(100));
            case 1: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
            // Spreads magnitudes from about 2^-1001 up to 2^999, all finite.
            case 2: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng_), pick(2000) - 1000);
            // Products such as 0.1 * 3, which is 0.30000000000000004, need up to 17 digits to be
            // written exactly.
            default: return 0.1 * pick(50);
        }
    }

    std::string text() {
        static const char* const parts[] = {"a",    "Z",    " ",     "\"",           "\\",       "/",  "\n",
                                            "\x01", "\x1f", "\x7f",  "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                            "\t",   "\b",   "\f",    "\r",           "0"};
        std::string s;
        for (int i = pick(6); i > 0; --i) s += parts[pick(std::size(parts))];
        if (pick(20) == 0) s += '\0';
        return s;
    }

    // Three keys in four are a single letter from a to f, so repeats are common.
    std::string key() { return pick(4) == 0 ? text() : std::string(1, static_cast<char>('a' + pick(6))); }

    std::mt19937 rng_;
};

}  // namespace ledora::test
