/*
 * Rewrites a JSON text in one pass so that key lists shared by many objects are written once. Each
 * object becomes an array of its values ending in the index of its key list, and each array gets a
 * final -1, which tells the two apart. Thus [{"a":1},{"a":2}] becomes
 * {"shaped":[[1,0],[2,0],-1],"shapes":[["a"]]}. The recursive value() moves one read position
 * forward and appends to one output; a refusal at any level ends the run with no result.
 */
#include "shell/shaped_json.h"

#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

namespace ledora::shell {

namespace {

// Deeper than any answer nests; a text that does is sent plain rather than
// read on a stack it could exhaust.
constexpr int kDeepest = 256;

// Transparent, together with std::equal_to<>, so that a lookup by string_view builds no temporary
// string.
struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class Shaper {
public:
    explicit Shaper(std::string_view in) : in_(in) {}

    std::optional<std::string> run() {
        out_.reserve(in_.size() / 2 + 64);
        out_ += "{\"shaped\":";
        if (!value(0)) return std::nullopt;
        space();
        // One value is the whole text: anything but white space after it refuses the input.
        if (at_ != in_.size()) return std::nullopt;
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
    void space() {
        while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\n' || in_[at_] == '\r' || in_[at_] == '\t')) ++at_;
    }
    bool take(char c) {
        space();
        if (at_ >= in_.size() || in_[at_] != c) return false;
        ++at_;
        return true;
    }

    // The string at `at_`, quotes and escapes as they stand.
    std::optional<std::string_view> string() {
        // The caller has seen the opening quote at this position, so the search starts one past
        // it.
        const std::size_t from = at_;
        std::size_t end = at_ + 1;
        for (;;) {
            const void* quote = end < in_.size() ? std::memchr(in_.data() + end, '"', in_.size() - end) : nullptr;
            if (!quote) return std::nullopt;
            end = static_cast<std::size_t>(static_cast<const char*>(quote) - in_.data());
            // An odd run of backslashes escapes the quote, an even one does not: \" goes on, \\"
            // ends the string. The opening quote stops the walk back.
            std::size_t escapes = 0;
            while (in_[end - 1 - escapes] == '\\') ++escapes;
            ++end;
            if (escapes % 2 == 0) break;
        }
        at_ = end;
        return in_.substr(from, end - from);
    }

    // A number, true, false or null.
    bool scalar() {
        const std::size_t from = at_;
        while (at_ < in_.size()) {
            const char c = in_[at_];
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E') {
                ++at_;
            } else {
                break;
            }
        }
        const std::string_view word = in_.substr(from, at_ - from);
        if (word.empty()) return false;
        if (word != "true" && word != "false" && word != "null") {
            const char first = word.front();
            if (first != '-' && (first < '0' || first > '9')) return false;
            // The letter e stays allowed for exponents such as 1e5.
            for (char c : word)
                if (c >= 'a' && c <= 'z' && c != 'e') return false;
        }
        out_ += word;
        return true;
    }

    bool value(int depth) {
        space();
        if (at_ >= in_.size()) return false;
        const char c = in_[at_];
        if (c == '"') {
            auto text = string();
            if (!text) return false;
            out_ += *text;
            return true;
        }
        if (c != '{' && c != '[') return scalar();
        // The outermost container has depth 0, so 256 nested levels pass and the next is refused.
        if (depth >= kDeepest) return false;
        ++at_;
        out_ += '[';
        std::size_t count = 0;
        if (c == '[') {
            if (!take(']')) {
                do {
                    if (count++) out_ += ',';
                    if (!value(depth + 1)) return false;
                } while (take(','));
                if (!take(']')) return false;
            }
            out_ += count ? ",-1]" : "-1]";
            return true;
        }
        // The key buffer works as a stack: a nested object appends after its parent's keys and
        // cuts them off again when it closes. In {"a":{"b":1},"c":2} the inner object takes index
        // 0 and the outer one, closing later, index 1.
        const std::size_t keys_from = keys_.size();
        if (!take('}')) {
            do {
                space();
                if (at_ >= in_.size() || in_[at_] != '"') return false;
                auto key = string();
                if (!key) return false;
                if (count) keys_ += ',';
                keys_ += *key;
                if (!take(':')) return false;
                if (count++) out_ += ',';
                if (!value(depth + 1)) return false;
            } while (take(','));
            if (!take('}')) return false;
        }
        // Keys are compared as written and in order, so {"a":1,"b":2} and {"b":2,"a":1} get
        // different indexes. This view points into the buffer and must be used before the resize
        // below.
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
        out_ += std::to_string(id);
        out_ += ']';
        keys_.resize(keys_from);
        return true;
    }

    std::string_view in_;
    std::size_t at_ = 0;
    std::string out_;
    // The keys read so far of every object open, one after another.
    std::string keys_;
    std::vector<std::string> shapes_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> ids_;
};

}  // namespace

std::optional<std::string> shaped_json(std::string_view json) { return Shaper(json).run(); }

}  // namespace ledora::shell
