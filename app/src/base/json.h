// The engine's one JSON value type and its one reader and writer.
//
// Objects keep their members in ascending byte order of their keys (the
// default std::map of nlohmann::json), so every text the engine writes is
// compact with sorted keys. Strings escape only the quotation mark, the
// reverse solidus and the control characters below U+0020.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledora {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kJsonMaxDepth = 128;

// Reads exactly one JSON document, with white space (space, tab, line feed,
// carriage return; never a byte-order mark) allowed around it and nothing
// else. Refuses invalid UTF-8, trailing text and nesting deeper than
// kJsonMaxDepth. Answers nullopt for anything that is not such a document.
std::optional<Json> read_json(std::string_view text);

// Compact text with sorted keys. Invalid UTF-8 in strings (which the reader
// never lets in) is replaced rather than thrown.
std::string write_json(const Json& value);

// True when the text is one JSON document exactly as write_json writes it:
// read_json accepts it and writing the value read gives the same bytes. A
// check that reads no value; it may answer false for such a text it is not
// sure of, never true for any other.
bool is_written_json(std::string_view text);

// A 64-bit hash of a text (fast, well mixed for texts that differ in a few
// bytes; not meant to stand against chosen inputs).
std::uint64_t text_hash(std::string_view text);

// Appends write_json of the string `text`.
void append_json_string(std::string& out, std::string_view text);

// Room a long text keeps free for its next element; grow_text moves it to a
// buffer half as long again (std::string::reserve would double it), or long
// enough for `coming` more bytes and that room when they are more.
inline constexpr std::size_t kTextSlack = 64 * 1024;
void grow_text(std::string& text, std::size_t coming = 0);

// How far ahead of a long list's writer its memory is faulted in at once
// when it is new to the process (see fault_in_text_room).
inline constexpr std::size_t kTextFaultedAhead = 16u << 20;

// Writes a JSON array onto a text element by element: next() gives the text
// to append the next element to (`coming` about that element's length, when
// known), close() ends the array. A long list grows its text by half again
// rather than doubling it, so that the old and the new memory together stay
// near the text's size; the memory new to the process just ahead of what is
// written is faulted in a window at a time.
class JsonArrayText {
public:
    explicit JsonArrayText(std::string& out) : out_(out) { out_ += '['; }
    std::string& next(std::size_t coming = 0) {
        if (out_.capacity() - out_.size() < coming + kTextSlack) grow_text(out_, coming);
        if (out_.data() != memory_ || out_.size() + kTextFaultedAhead / 2 >= ahead_) keep_ahead();
        if (count_++ > 0) out_ += ',';
        return out_;
    }
    void close() { out_ += ']'; }

private:
    void keep_ahead();

    std::string& out_;
    std::size_t count_ = 0;
    // The buffer written to, and how far into it memory was asked for.
    const char* memory_ = nullptr;
    std::size_t ahead_ = 0;
};

// Memory for long texts written again and again (the state snapshot and its
// reply): one buffer is kept once the text written in it is done with, and
// the next long text is written into it, over pages already in use, rather
// than into fresh memory the system must fault in page by page. lend gives
// an empty string with at least `capacity` reserved: the kept buffer when it
// holds that and is not more than twice as long, else a new one with `room`
// more besides (for a text that is a little longer each time it is written);
// a kept buffer it does not suit is freed then, too short or far too long.
// give_back keeps the larger of the kept buffer and the one given, of those
// not more than twice as long as the text last written in them (short ones
// are not kept): a buffer is kept only for texts about as long as the one it
// held.
std::string lend_text_buffer(std::size_t capacity, std::size_t room = 0);
void give_back_text_buffer(std::string buffer);
// Has every long block of memory the program asks for (4 MiB and more)
// taken from the system for itself and given back to it when freed,
// whichever thread made it. Called once, at the start.
void give_long_blocks_back();
// Has the system back the buffer's room from `from` up to `to` (within its
// capacity; long buffers only) with memory now, on a few threads, rather
// than page by page as it is written; the pages at its start already in use
// (a buffer lent again) are passed over, and what the buffer holds is left
// as it is.
void fault_in_text_room(std::string& buffer, std::size_t from, std::size_t to);
// For tests: the capacity of the buffer kept for the next long text (0 for
// none), and how many bytes of text buffers have been faulted in so far.
std::size_t kept_text_buffer_capacity();
std::size_t text_bytes_faulted_in();

// A JSON text in write_json's form, made by code that wrote it so, handed on
// as it stands: the bytes of its buffer from a start on. Its writer may keep
// room before the text (kJsonTextRoom), where wrapped() writes a wrapper's
// opening instead of copying the text behind it. Its buffer is given back to
// the text buffers when it is done with.
inline constexpr std::size_t kJsonTextRoom = 16;

class JsonText {
public:
    JsonText() = default;
    explicit JsonText(std::string text, std::size_t start = 0);
    JsonText(JsonText&& other) noexcept;
    JsonText& operator=(JsonText&& other) noexcept;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    ~JsonText();

    std::size_t size() const { return buffer_.size() - start_; }
    // The memory the text's buffer holds, its room before the text included.
    std::size_t capacity() const { return buffer_.capacity(); }
    std::string_view view() const { return std::string_view(buffer_).substr(start_); }
    // The text as a string of its own (the buffer itself when it starts it).
    std::string str() &&;
    // `open`, the text, then `close`: in place when the room before the
    // text holds `open` and the buffer has room for `close`, else copied
    // once.
    JsonText wrapped(std::string_view open, std::string_view close) &&;

    // A text the page keeps and may have brought up to date later: the tag
    // it quotes next time, and whether the text holds only what changed
    // since the revision the page quoted rather than the whole value.
    struct Revision {
        std::string tag;
        bool delta = false;
    };
    const std::optional<Revision>& revision() const { return revision_; }
    void set_revision(Revision revision) { revision_ = std::move(revision); }

    // Where a text too long for one message may be cut into texts of their
    // own: in the array that is the member `key` of the top object, where
    // each of its elements starts (offsets into the text, ascending). A text
    // has its seams in the order of their keys in it.
    struct Seams {
        std::string key;
        std::vector<std::size_t> at;
    };
    const std::vector<Seams>& seams() const { return seams_; }
    void set_seams(std::vector<Seams> seams) { seams_ = std::move(seams); }

    // The first part of a text cut at its seams: the reference the other
    // parts are asked for by, and how many parts there are in all.
    struct PartOf {
        std::string ref;
        std::size_t count = 0;
    };
    const std::optional<PartOf>& part_of() const { return part_of_; }
    void set_part_of(PartOf part_of) { part_of_ = std::move(part_of); }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<Revision> revision_;
    std::vector<Seams> seams_;
    std::optional<PartOf> part_of_;
};

// One part of a text cut at its seams: the text's bytes [begin, end), opened
// by {"key":[ when it starts at a seam of `key` (continuing that array) and
// closed by ]} when it ends at one (the comma before that seam left out).
// Each part is one JSON text; their top members, in order, with each
// continued array joined to the one it continues, are the whole text's.
struct TextPart {
    std::size_t begin = 0;
    std::size_t end = 0;
    const std::string* continues = nullptr;  // the key, in the text's seams
    bool closed = false;
};

// Cuts the text at its seams into as few parts as keep each part within
// `limit` bytes where a seam allows it (a part that cannot be cut, such as
// one element longer than the limit, stands alone, longer). One part, the
// whole text, when it fits or has no seams. The first part is kept within
// `first_limit` instead, where that is given.
std::vector<TextPart> plan_parts(const JsonText& text, std::size_t limit, std::size_t first_limit);
inline std::vector<TextPart> plan_parts(const JsonText& text, std::size_t limit) {
    return plan_parts(text, limit, limit);
}

// The text of one part, with room kept before it (kJsonTextRoom) and after
// it (kJsonPartRoom) for a reply's wrapping.
inline constexpr std::size_t kJsonPartRoom = 256;
JsonText part_text(const JsonText& text, const TextPart& part);

// Lenient readers for values that come from outside: a flag counts only when
// it is the literal true; a text counts only when it is a string.
bool json_is_true(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
// The member, or null when the object lacks it (or is not an object).
Json json_member(const Json& object, std::string_view key);
// A JSON integer within the signed 64-bit range; never a number written with
// a fraction or an exponent (12.0 is not one).
std::optional<std::int64_t> json_int64(const Json& value);

// Equality of two values by type and value, stricter than Json's ==: an
// integer (10, -0) never equals a number written with a fraction or an
// exponent (10.0, 1e1), while integers compare by value across the signed
// and unsigned kinds and such numbers by their double value. Objects by key
// set and members, arrays element by element in order.
bool json_equal_strict(const Json& a, const Json& b);

}  // namespace ledora
