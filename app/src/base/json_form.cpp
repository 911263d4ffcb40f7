#include "base/json.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ledora {

namespace {

// Checks that a text is exactly what write_json writes for the value
// read_json reads from it, without building the value. Anything it is not
// sure of answers false, and the caller reads and writes the text instead:
// a false answer costs time, a wrong true answer would change the text.
class WrittenForm {
public:
    explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool check() { return value(0) && p_ == end_; }

private:
    const char* p_;
    const char* end_;

    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    bool array(int depth) {
        if (depth > kJsonMaxDepth) return false;
        ++p_;
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            if (auto more = after_item(']'); more != More::Yes) return more == More::Done;
        }
    }

    enum class More { Yes, Done, Bad };

    // What follows an element or a member: a comma, or the closing mark.
    More after_item(char close) {
        if (p_ == end_) return More::Bad;
        char c = *p_++;
        if (c == close) return More::Done;
        return c == ',' ? More::Yes : More::Bad;
    }

    // A key as read: its raw span and whether it holds escapes.
    struct Key {
        std::string_view raw;
        bool escaped = false;
    };

    bool object(int depth) {
        if (depth > kJsonMaxDepth) return false;
        ++p_;
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        Key previous;
        bool first = true;
        for (;;) {
            Key key;
            if (p_ == end_ || *p_ != '"' || !string(&key)) return false;
            // The writer lists keys in ascending byte order, each once.
            if (!first && !ascending(previous, key)) return false;
            first = false;
            previous = key;
            if (p_ == end_ || *p_++ != ':') return false;
            if (!value(depth)) return false;
            if (auto more = after_item('}'); more != More::Yes) return more == More::Done;
        }
    }

    static bool ascending(const Key& a, const Key& b) {
        if (!a.escaped && !b.escaped) {
            // Most keys differ in their first byte (compared unsigned, as
            // the writer's ordering compares).
            if (!a.raw.empty() && !b.raw.empty() && a.raw[0] != b.raw[0])
                return static_cast<unsigned char>(a.raw[0]) < static_cast<unsigned char>(b.raw[0]);
            return a.raw < b.raw;
        }
        return unescape(a.raw) < unescape(b.raw);
    }

    // The text of a string's content in the writer's escapes (checked).
    static std::string unescape(std::string_view raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                out += raw[i];
                continue;
            }
            char c = raw[++i];
            switch (c) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    out += static_cast<char>(hex(raw[i + 3]) * 16 + hex(raw[i + 4]));
                    i += 4;
                    break;
                default: out += c; break;  // the quotation mark, the reverse solidus
            }
        }
        return out;
    }

    static int hex(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

    // The bytes of an eight-byte word that need a look, each marked by its
    // high bit: a quotation mark, a reverse solidus, a control character or
    // a byte above 0x7F. No mark falls below the first such byte, so the
    // lowest one says where it is.
    static std::uint64_t special_bytes(const char* p) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
        auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        // Adding 0x60 to the low seven bits sets a byte's high bit exactly
        // when the byte is 0x20 or more, with no carry into the next byte.
        std::uint64_t printable = ((w & ~highs) + ones * 0x60) & highs;
        std::uint64_t special = (w & highs) | (~printable & highs);
        return special | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
    }

    bool string(Key* key) {
        const char* start = ++p_;
        bool escaped = false;
        for (;;) {
            // Plain bytes are passed over eight at a time, up to the first
            // that needs a look.
            while (end_ - p_ >= 8) {
                std::uint64_t special = special_bytes(p_);
                if (special != 0) {
                    p_ += std::countr_zero(special) / 8;
                    break;
                }
                p_ += 8;
            }
            if (p_ == end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
                escaped = true;
            } else if (c >= 0x80) {
                if (!utf8_sequence()) return false;
            } else {
                ++p_;
            }
        }
        if (key) *key = Key{std::string_view(start, static_cast<std::size_t>(p_ - start)), escaped};
        ++p_;
        return true;
    }

    // Only the escapes the writer makes: \" \\ \b \f \n \r \t, and \u00xx in
    // lower-case hex for the other control characters.
    bool escape() {
        if (end_ - p_ < 2) return false;
        switch (p_[1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': p_ += 2; return true;
            case 'u': break;
            default: return false;
        }
        if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
        char hi = p_[4], lo = p_[5];
        bool lo_hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
        if ((hi != '0' && hi != '1') || !lo_hex) return false;
        int code = hex(hi) * 16 + hex(lo);
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
        p_ += 6;
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    bool utf8_sequence() {
        auto at = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
        const std::ptrdiff_t left = end_ - p_;
        unsigned char c = at(0);
        int length;
        unsigned char lo = 0x80, hi = 0xBF;
        if (in(c, 0xC2, 0xDF)) {
            length = 2;
        } else if (in(c, 0xE0, 0xEF)) {
            length = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (in(c, 0xF0, 0xF4)) {
            length = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (left < length || !in(at(1), lo, hi)) return false;
        for (int i = 2; i < length; ++i)
            if (!in(at(i), 0x80, 0xBF)) return false;
        p_ += length;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const char* start = p_;
        bool negative = false;
        if (p_ != end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        const char* digits = p_;
        if (p_ == end_ || !digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        bool fraction = p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E');
        if (!fraction) return integer_written(negative, std::string_view(digits, static_cast<std::size_t>(p_ - digits)));
        if (*p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        return float_written(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    }

    // The reader keeps an integer as one when it fits 64 bits (unsigned, or
    // signed when negative) and the writer gives its digits back; -0 comes
    // back as 0, and a wider one is read as a double.
    static bool integer_written(bool negative, std::string_view digits) {
        if (negative && digits == "0") return false;
        std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
        if (digits.size() != limit.size()) return digits.size() < limit.size();
        return digits <= limit;
    }

    // A number with a fraction or an exponent comes back in the writer's
    // shortest form; the text is kept only when it is that form already.
    static bool float_written(std::string_view token) {
        double value = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (ec != std::errc() || end != token.data() + token.size()) return false;
        return write_json(Json(value)) == token;
    }
};

}  // namespace

// Sixteen bytes per step, each step one 64 x 64 to 128-bit product folded in.
std::uint64_t text_hash(std::string_view text) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
    auto fold = [](std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
        __extension__ typedef unsigned __int128 wide;
        wide product = static_cast<wide>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
        const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32, b_lo = b & 0xffffffffu, b_hi = b >> 32;
        const std::uint64_t p0 = a_lo * b_lo, p1 = a_lo * b_hi, p2 = a_hi * b_lo, p3 = a_hi * b_hi;
        const std::uint64_t mid = (p0 >> 32) + (p1 & 0xffffffffu) + (p2 & 0xffffffffu);
        const std::uint64_t lo = (p0 & 0xffffffffu) | (mid << 32);
        const std::uint64_t hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
        return lo ^ hi;
#endif
    };
    auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    };
    const char* p = text.data();
    std::size_t left = text.size();
    std::uint64_t h = k0 ^ fold(text.size() ^ k1, k2);
    for (; left >= 16; p += 16, left -= 16) h = fold(word(p) ^ k1 ^ h, word(p + 8) ^ k2);
    std::uint64_t tail[2] = {0, 0};
    std::memcpy(tail, p, left);
    return fold(fold(tail[0] ^ k1 ^ h, tail[1] ^ k2), left ^ k0);
}

bool is_written_json(std::string_view text) { return WrittenForm(text).check(); }

void append_json_string(std::string& out, std::string_view text) {
    bool plain = true;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (!plain) {
        out += write_json(Json(std::string(text)));
        return;
    }
    out += '"';
    out.append(text);
    out += '"';
}

namespace {

// Buffers shorter than this are cheap to make afresh and are not kept.
constexpr std::size_t kKeptBufferMinimum = 1 << 20;

// Whether a buffer is not far longer than a text, so that it may be kept for
// texts like it.
bool about_as_long(std::size_t capacity, std::size_t text) { return capacity / 2 <= text; }

std::mutex kept_lock;
std::string kept_buffer;
std::atomic<std::size_t> faulted_in{0};

}  // namespace

// Memory the system has not given the process yet is faulted in page by
// page as it is first written: about 18,000 faults for the first whole
// answer of a year's history, most of the time its writing takes. Asked
// for at once on a few threads, it takes a third of that.
void fault_in_text_room(std::string& buffer, std::size_t from, std::size_t to) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::size_t kLong = 8u << 20;
    constexpr std::size_t kThreads = 4;
    to = std::min(to, buffer.capacity());
    if (buffer.capacity() < kLong || to <= from) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    std::uintptr_t first = (start + from + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + to) & ~(page - 1);
    if (last <= first) return;
    // Asking for pages in use costs a walk of their tables: those before the
    // first one not in use are passed over.
    std::vector<unsigned char> in_use((last - first) / page);
    if (mincore(reinterpret_cast<void*>(first), last - first, in_use.data()) == 0) {
        const auto fresh = std::find_if(in_use.begin(), in_use.end(), [](unsigned char c) { return (c & 1) == 0; });
        first += static_cast<std::uintptr_t>(fresh - in_use.begin()) * page;
        if (first >= last) return;
    }
    faulted_in += last - first;
    const std::uintptr_t share = ((last - first) / kThreads + page - 1) & ~(page - 1);
    // What is written stays as it is: the pages are only made present.
    auto fault_in = [](std::uintptr_t a, std::uintptr_t b) {
        if (b > a) (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
    };
    std::vector<std::jthread> helpers;
    try {
        for (std::size_t k = 1; k < kThreads; ++k)
            helpers.emplace_back(fault_in, std::min(last, first + k * share), std::min(last, first + (k + 1) * share));
    } catch (const std::system_error&) {
        // Fewer threads: the pages they would have asked for come as written.
    }
    fault_in(first, std::min(last, first + share));
#else
    (void)buffer;
    (void)from;
    (void)to;
#endif
}

std::string lend_text_buffer(std::size_t capacity, std::size_t room) {
    std::string buffer;
    if (capacity >= kKeptBufferMinimum) {
        std::lock_guard guard(kept_lock);
        buffer.swap(kept_buffer);
    }
    // One far longer than the text is freed rather than kept on: the texts
    // it suited are done with, and each shorter one would be written into a
    // buffer of its own beside it.
    if (!about_as_long(buffer.capacity(), capacity)) std::string().swap(buffer);
    buffer.clear();
    if (buffer.capacity() < capacity) {
        // Too short: freed before the longer one is made.
        std::string().swap(buffer);
        buffer.reserve(capacity + room);
    }
    return buffer;
}

void give_back_text_buffer(std::string buffer) {
    if (buffer.capacity() < kKeptBufferMinimum || !about_as_long(buffer.capacity(), buffer.size())) return;
    std::lock_guard guard(kept_lock);
    if (buffer.capacity() > kept_buffer.capacity()) kept_buffer.swap(buffer);
    // The smaller of the two is freed on return, once the lock is released.
}

// The C library's allocator takes each block of up to 32 MiB that it had
// from the system and was freed as the length of the blocks to come, and
// makes those in the heap of the thread that asks for them, keeping up to
// twice that free there: a long row read whole, a long answer's parts, a
// reply shaped for the page, each made on whichever thread served the call
// and kept by that thread's heap once freed. Answers are written on a few
// threads and their parts made on the page host's many, so each kept its
// own: nine answers over five rows of 20 MiB left some 220 MiB more
// resident. A length set once stays as it is: blocks from 4 MiB on (past the
// page's parts of 2 MiB, which are made again and again and stay with their
// threads' heaps) come from the system and go back to it when freed; the
// one long buffer worth keeping is kept, in use, by lend_text_buffer. (From
// 1 MiB on, the parts too are faulted in afresh for every answer: repeated
// answers two to four times as slow. One heap shared by every thread would
// keep as little, with every thread's memory behind one lock.)
void give_long_blocks_back() {
#if defined(__GLIBC__)
    constexpr int kOwnBlockFrom = 4 << 20;
    (void)mallopt(M_MMAP_THRESHOLD, kOwnBlockFrom);
    // Setting that length also fixes how much free memory a heap may keep at
    // its top before handing it back, at 128 KiB: a small answer's memory
    // then went back after each call and was faulted in again by the next
    // (state over 1,000 sales took half as long again). 2 MiB keeps a call's
    // working memory and still lets a heap give back what long rows left.
    constexpr int kKeptAtTop = 2 << 20;
    (void)mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
#endif
}

std::size_t kept_text_buffer_capacity() {
    std::lock_guard guard(kept_lock);
    return kept_buffer.capacity() < kKeptBufferMinimum ? 0 : kept_buffer.capacity();
}

std::size_t text_bytes_faulted_in() { return faulted_in.load(); }

void grow_text(std::string& text, std::size_t coming) {
    std::string bigger =
        lend_text_buffer(std::max(text.capacity() + text.capacity() / 2, text.size() + coming) + kTextSlack);
    // The copy writes its pages at once.
    fault_in_text_room(bigger, 0, text.size());
    bigger.append(text);
    text.swap(bigger);
    // The shorter one is freed: the text it held is no longer to be written.
}

void JsonArrayText::keep_ahead() {
    if (out_.data() != memory_) {
        memory_ = out_.data();
        ahead_ = out_.size();
    }
    const std::size_t to = out_.size() + kTextFaultedAhead;
    fault_in_text_room(out_, std::max(ahead_, out_.size()), to);
    // Up to the end of the buffer: nothing more is asked for while it stays.
    ahead_ = to < out_.capacity() ? to : std::numeric_limits<std::size_t>::max();
}

JsonText::JsonText(std::string text, std::size_t start) : buffer_(std::move(text)), start_(std::min(start, buffer_.size())) {}

JsonText::JsonText(JsonText&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      start_(std::exchange(other.start_, 0)),
      revision_(std::move(other.revision_)),
      seams_(std::move(other.seams_)),
      part_of_(std::move(other.part_of_)) {
    other.buffer_.clear();
    other.revision_.reset();
    other.seams_.clear();
    other.part_of_.reset();
}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
    if (this != &other) {
        give_back_text_buffer(std::move(buffer_));
        buffer_ = std::move(other.buffer_);
        other.buffer_.clear();
        start_ = std::exchange(other.start_, 0);
        revision_ = std::move(other.revision_);
        other.revision_.reset();
        seams_ = std::move(other.seams_);
        other.seams_.clear();
        part_of_ = std::move(other.part_of_);
        other.part_of_.reset();
    }
    return *this;
}

JsonText::~JsonText() { give_back_text_buffer(std::move(buffer_)); }

std::string JsonText::str() && {
    if (start_ > 0) buffer_.erase(0, start_);
    start_ = 0;
    return std::move(buffer_);
}

JsonText JsonText::wrapped(std::string_view open, std::string_view close) && {
    // The wrapper is another text: the seams and parts of this one are not its.
    seams_.clear();
    part_of_.reset();
    if (start_ >= open.size() && buffer_.capacity() - buffer_.size() >= close.size()) {
        start_ -= open.size();
        buffer_.replace(start_, open.size(), open);
        buffer_.append(close);
        return std::move(*this);
    }
    std::string out = lend_text_buffer(open.size() + size() + close.size());
    out.append(open);
    out.append(view());
    out.append(close);
    JsonText text(std::move(out));
    text.revision_ = std::move(revision_);
    return text;
}

}  // namespace ledora
