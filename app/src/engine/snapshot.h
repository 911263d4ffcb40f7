// The state snapshot's long listings (the queue, the drafts, the sales): how
// they are written into the answer, what is remembered of the answer last
// delivered for a database, and what is sent instead of the whole answer to a
// page that holds that one. The rest of the engine builds the snapshot's
// short members as one JSON value and hands it here.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "store/sqlite.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ledora::engine {

// The long listings, in the order of their keys in the answer.
enum class Listing { Commands, Drafts, Sales };
inline constexpr std::size_t kListings = 3;
const char* listing_key(Listing listing);

// The rows a listing writes without knowing them from the last listing are
// copied as they stand and checked once it is read, in shares of about this
// many bytes of text handed out to a few threads.
inline constexpr std::size_t kCheckedTogether = 256 << 10;

// How a listing stands in one snapshot: its rows; read for its failures only
// and answered as []; or not read at all and answered as [].
enum class Listed { Rows, Checked, Empty };

struct SnapshotRequest {
    // The short members, in a JSON object (no listing key among them).
    Json members = Json::object();
    std::array<Listed, kListings> listed{Listed::Empty, Listed::Empty, Listed::Empty};
    // The revision of the snapshot the page holds ("" for none).
    std::string since;
};

struct SnapshotFailure {
    Listing listing;
    std::string message;
};

// Writes the snapshot in key order, reading the listings on `db` inside the
// caller's read transaction, or answers the first listing that failed (in
// key order). The answer carries a revision. For a page that quotes the
// revision delivered last for this database, when the listings' change log
// provably goes on from the one that revision saw, the text is what changed
// instead:
//   {"base": revision, "lists": {key: runs}, "members": {short members},
//    "rows": [new rows]}
// where a listing is rebuilt from its runs [start, end, count], each the held
// rows [start, end) followed by the next `count` of the new rows (taken in
// the order of the listings' keys and their runs). Anything else gets the
// whole answer, byte for byte as write_json writes its value. Either text
// has the start of each row it carries as its seams (where a text too long
// for one message is cut): the listed rows of the whole answer, the new rows
// of what changed.
std::variant<JsonText, SnapshotFailure> write_snapshot(const std::filesystem::path& database, store::Connection& db,
                                                       const SnapshotRequest& request);

// For a snapshot that fails whatever its listings hold: reads the listings
// not Listed::Empty as Listed::Checked ones, for their failures alone, and
// answers the first (in key order). Nothing is written or remembered.
std::optional<SnapshotFailure> check_listings(const std::filesystem::path& database, store::Connection& db,
                                              const std::array<Listed, kListings>& listed, std::string_view since);

}  // namespace ledora::engine
