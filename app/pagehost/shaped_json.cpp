#include "pagehost/shaped_json.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

namespace ledora::pagehost {

namespace {

// Deeper than any answer nests; a text that does is sent plain rather than
// read on a stack it could exhaust.
constexpr int kDeepest = 256;

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The shaped text is the plain one with each key and its colon left out,
// an object's braces turned into the brackets of an array that ends in its
// shape, and each array ending in -1: it is copied span by span, and only
// the marks between the values are read one by one.
class Shaper {
public:
    explicit Shaper(std::string_view in) : p_(in.data()), end_(in.data() + in.size()), copied_(in.data()) {}

    std::optional<std::string> run() {
        out_.reserve(static_cast<std::size_t>(end_ - p_) / 2 + 64);
        out_ += "{\"shaped\":";
        if (!value(0)) return std::nullopt;
        space();
        if (p_ != end_) return std::nullopt;
        copy_to(p_);
        out_ += ",\"shapes\":[";
        for (std::size_t i = 0; i < shapes_.size(); ++i) {
            if (i) out_ += ',';
            out_ += '[';
            out_ += shapes_[i];
            out_ += ']';
        }
        out_ += "]}";
        return std::move(out_);
    }

private:
    // The input up to `to` goes out as it stands.
    void copy_to(const char* to) {
        out_.append(copied_, static_cast<std::size_t>(to - copied_));
        copied_ = to;
    }
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool at(char c) {
        space();
        return p_ != end_ && *p_ == c;
    }

    // Passes over the string at p_, quotes and escapes as they stand.
    bool string() {
        const char* end = p_ + 1;
        for (;;) {
            const void* quote = end < end_ ? std::memchr(end, '"', static_cast<std::size_t>(end_ - end)) : nullptr;
            if (!quote) return false;
            end = static_cast<const char*>(quote);
            std::size_t escapes = 0;
            while (end[-1 - static_cast<std::ptrdiff_t>(escapes)] == '\\') ++escapes;
            ++end;
            if (escapes % 2 == 0) break;
        }
        p_ = end;
        return true;
    }

    // A number, true, false or null.
    bool scalar() {
        const char* from = p_;
        while (p_ != end_) {
            const char c = *p_;
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E') {
                ++p_;
            } else {
                break;
            }
        }
        const std::string_view word(from, static_cast<std::size_t>(p_ - from));
        if (word.empty()) return false;
        if (word == "true" || word == "false" || word == "null") return true;
        if (word.front() != '-' && (word.front() < '0' || word.front() > '9')) return false;
        for (char c : word)
            if (c >= 'a' && c <= 'z' && c != 'e') return false;
        return true;
    }

    // The elements or members of a list, each read by `one`, up to the
    // closing mark, which is left at p_.
    template <class One>
    bool items(char close, One one) {
        if (at(close)) return true;
        for (;;) {
            if (!one()) return false;
            if (!at(',')) break;
            ++p_;
        }
        return at(close);
    }

    bool value(int depth) {
        space();
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '"') return string();
        if (c != '{' && c != '[') return scalar();
        if (depth >= kDeepest) return false;
        std::size_t count = 0;
        if (c == '[') {
            ++p_;
            if (!items(']', [&] {
                    ++count;
                    return value(depth + 1);
                }))
                return false;
            copy_to(p_);
            out_ += count ? ",-1]" : "-1]";
            copied_ = ++p_;
            return true;
        }
        copy_to(p_);
        out_ += '[';
        copied_ = ++p_;
        const std::size_t keys_from = keys_.size();
        if (!items('}', [&] {
                if (!at('"')) return false;
                copy_to(p_);
                const char* key = p_;
                if (!string()) return false;
                if (count) keys_ += ',';
                keys_.append(key, static_cast<std::size_t>(p_ - key));
                if (!at(':')) return false;
                copied_ = ++p_;
                ++count;
                return value(depth + 1);
            }))
            return false;
        copy_to(p_);
        const std::string_view keys = std::string_view(keys_).substr(keys_from);
        std::size_t id;
        if (auto known = ids_.find(keys); known != ids_.end()) {
            id = known->second;
        } else {
            id = shapes_.size();
            shapes_.emplace_back(keys);
            ids_.emplace(shapes_.back(), id);
        }
        if (count) out_ += ',';
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, id);
        out_.append(digits, written.ptr);
        out_ += ']';
        copied_ = ++p_;
        keys_.resize(keys_from);
        return true;
    }

    const char* p_;
    const char* end_;
    // Where the input not yet gone out starts.
    const char* copied_;
    std::string out_;
    // The keys read so far of every object open, one after another.
    std::string keys_;
    std::vector<std::string> shapes_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> ids_;
};

}  // namespace

std::optional<std::string> shaped_json(std::string_view json) { return Shaper(json).run(); }

}  // namespace ledora::pagehost
