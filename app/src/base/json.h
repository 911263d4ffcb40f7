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

// Reads exactly one JSON document, with white space allowed around it and
// nothing else. Refuses invalid UTF-8, trailing text and nesting deeper than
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

// Appends what write_json writes for the value read_json reads from `text`:
// the text itself when it is in that form already, otherwise read and
// written again. False, and nothing appended, when read_json refuses it.
bool append_json_text(std::string& out, std::string_view text);

// Appends write_json of the string `text`.
void append_json_string(std::string& out, std::string_view text);

// Writes a JSON array onto a text element by element: next() gives the text
// to append the next element to, close() ends the array.
class JsonArrayText {
public:
    explicit JsonArrayText(std::string& out) : out_(out) { out_ += '['; }
    std::string& next() {
        if (count_++ > 0) out_ += ',';
        return out_;
    }
    void close() { out_ += ']'; }

private:
    std::string& out_;
    std::size_t count_ = 0;
};

// A JSON text in write_json's form, made by code that wrote it so, handed on
// as it stands. It may be held as pieces of one buffer, listed in order, so
// that a writer that reads in one order and lists in another moves nothing.
class JsonText {
public:
    struct Piece {
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    JsonText() = default;
    explicit JsonText(std::string text);
    JsonText(std::string buffer, std::vector<Piece> pieces);

    std::size_t size() const;
    void append_to(std::string& out) const;
    // The whole text (the buffer itself when it is one piece from the start).
    std::string str() &&;

private:
    std::string buffer_;
    std::vector<Piece> pieces_;
};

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
