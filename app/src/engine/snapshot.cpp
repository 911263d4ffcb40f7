#include "engine/snapshot.h"

#include "base/uuid.h"
#include "store/schema.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ledora::engine {

const char* listing_key(Listing listing) {
    switch (listing) {
        case Listing::Commands: return "commands";
        case Listing::Drafts: return "drafts";
        case Listing::Sales: return "sales";
    }
    return "sales";
}

namespace {

constexpr std::array<Listing, kListings> kAll = {Listing::Commands, Listing::Drafts, Listing::Sales};

std::size_t index_of(Listing listing) { return static_cast<std::size_t>(listing); }

// One row as the last listing found it: its row id, a hash of what it was
// read from, and which of its texts were in the writer's form (those are
// copied unchecked while the hash stays the same).
struct Row {
    std::int64_t id = 0;
    std::uint64_t hash = 0;
    std::uint8_t written = 0;
};

// The rows of a listing as remembered: shared, never changed once kept, by
// the snapshots that work from them (a history's rows are megabytes, and
// memory taken afresh for each copy costs a page fault per page touched).
using Rows = std::shared_ptr<std::vector<Row>>;

// What a database's latest delivered snapshot listed, and where its change
// log stood then.
struct Remembered {
    std::string revision;
    std::int64_t origin = 0;
    std::int64_t seq = -1;  // -1: no log to follow
    std::array<Listed, kListings> listed{};
    std::array<Rows, kListings> rows;
};

// The remembered snapshots of a few databases, the two latest of each (a
// second page, or a caller that holds none, leaves the page's own known). A
// snapshot works from a copy of the one its page holds, else of the latest,
// so that calls running side by side that quote the same revision are each
// answered with what changed; the one it delivers becomes the latest.
class Shelf {
public:
    std::optional<Remembered> copy(const std::filesystem::path& database, std::string_view since) {
        std::lock_guard guard(lock_);
        auto found = shelf_.find(database);
        if (found == shelf_.end() || found->second.empty()) return std::nullopt;
        for (const auto& kept : found->second)
            if (!since.empty() && kept.revision == since) return kept;
        return found->second.front();
    }
    void put(const std::filesystem::path& database, Remembered delivered) {
        std::lock_guard guard(lock_);
        constexpr std::size_t kDatabases = 4, kEach = 2;
        if (shelf_.size() >= kDatabases && !shelf_.contains(database)) shelf_.clear();
        auto& kept = shelf_[database];
        kept.insert(kept.begin(), std::move(delivered));
        while (kept.size() > kEach) {
            for (std::size_t i = 0; i < kListings; ++i) spare(i, std::move(kept.back().rows[i]));
            kept.pop_back();
        }
    }
    // Room for the rows of a listing: what a snapshot let go of, emptied
    // (its memory is already in use by the process), else new.
    Rows room(std::size_t listing) {
        std::lock_guard guard(lock_);
        Rows rows = std::move(spare_[listing]);
        if (!rows) return std::make_shared<std::vector<Row>>();
        rows->clear();
        return rows;
    }

private:
    // Kept for the next snapshot when no one else holds them (a copy handed
    // out is made under the lock, so nobody can take one meanwhile).
    void spare(std::size_t listing, Rows rows) {
        if (rows && rows.use_count() == 1 && (!spare_[listing] || spare_[listing]->capacity() < rows->capacity()))
            spare_[listing] = std::move(rows);
    }

    std::mutex lock_;
    std::map<std::filesystem::path, std::vector<Remembered>> shelf_;
    std::array<Rows, kListings> spare_;
};

Shelf shelf;

const std::vector<Row> kNoRows;

const std::vector<Row>& rows_of(const Remembered& remembered, std::size_t listing) {
    return remembered.rows[listing] ? *remembered.rows[listing] : kNoRows;
}

// The size of the latest whole snapshot: the next one is about as long, and
// a buffer reserved for it at once is never moved while it grows.
std::atomic<std::size_t> latest_size{0};

// ---- the rows ----

const char* listing_sql(Listing listing) {
    switch (listing) {
        case Listing::Commands: return "SELECT payload,status,server_result,rowid FROM offline_commands";
        case Listing::Drafts: return "SELECT payload,rowid FROM sale_drafts";
        case Listing::Sales: return "SELECT payload,rowid FROM sales";
    }
    return "";
}

const char* table_of(Listing listing) {
    switch (listing) {
        case Listing::Commands: return "offline_commands";
        case Listing::Drafts: return "sale_drafts";
        case Listing::Sales: return "sales";
    }
    return "";
}

const char* unavailable(Listing listing) {
    return listing == Listing::Commands ? "Queue unavailable." : "Local list unavailable.";
}

// Appends the text as write_json writes the value read from it: copied when
// the last listing found it in that form and it is unchanged, or when it is
// in that form now. False when it is not JSON; `written` tells whether it
// was copied as it stands.
bool append_text(std::string& out, std::string_view text, bool known, bool& written) {
    written = known || is_written_json(text);
    if (written) {
        out.append(text);
        return true;
    }
    auto value = read_json(text);
    if (!value) return false;
    out += write_json(*value);
    return true;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t more) { return (h ^ more) * 0x9e3779b97f4a7c15ull + (h >> 29); }

// Writes the statement's current row of the listing onto `out` (nothing on
// `out` when null: the row is checked only) and tells what was found.
// `last` is the row as the last listing found it, when it had the same id.
Status write_row(Listing listing, const store::Statement& row, std::string* out, const Row* last, Row& found) {
    std::string scratch;
    std::string& text_out = out ? *out : scratch;
    if (listing != Listing::Commands) {
        auto payload = row.column_text_view(0);
        if (!payload) return fail(unavailable(listing));
        auto id = row.column_int(1);
        if (!id) return fail(unavailable(listing));
        found.id = *id;
        found.hash = text_hash(*payload);
        const bool known = last && last->hash == found.hash && (last->written & 1);
        bool written = false;
        if (!out && known) {
            found.written = 1;
            return {};
        }
        if (!append_text(text_out, *payload, known, written)) return fail("Local record is damaged.");
        found.written = written ? 1 : 0;
        return {};
    }
    auto payload = row.column_text_view(0);
    auto status = row.column_text_view(1);
    auto result = row.column_optional_text_view(2);
    if (!payload || !status || !result) return fail(unavailable(listing));
    auto id = row.column_int(3);
    if (!id) return fail(unavailable(listing));
    found.id = *id;
    found.hash = mix(mix(text_hash(*payload), *result ? text_hash(**result) : 0x5bd1e995u), text_hash(*status));
    const bool same = last && last->hash == found.hash;
    if (!out && same) {
        found.written = last->written;
        return {};
    }
    bool written = false;
    text_out += "{\"command\":";
    if (!append_text(text_out, *payload, same && (last->written & 1), written)) text_out += "null";
    found.written = written ? 1 : 0;
    text_out += ",\"server_result\":";
    if (!*result || !append_text(text_out, **result, same && (last->written & 2), written)) {
        text_out += "null";
    } else if (written) {
        found.written |= 2;
    }
    text_out += ",\"status\":";
    append_json_string(text_out, *status);
    text_out += '}';
    return {};
}

// ---- the change log ----

struct LogPosition {
    std::int64_t origin = 0;
    std::int64_t seq = -1;  // -1: no log
    std::int64_t first = 0;  // the oldest entry kept (0: none)
};

std::optional<std::int64_t> single_int(store::Connection& db, const char* sql) {
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    if (stmt->column_type(0) == SQLITE_NULL) return 0;
    auto value = stmt->column_int(0);
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

LogPosition log_position(store::Connection& db) {
    LogPosition at;
    auto origin = single_int(db, "SELECT token FROM listing_log_origin WHERE id=1");
    auto last = single_int(db, "SELECT max(seq) FROM listing_changes");
    auto first = single_int(db, "SELECT min(seq) FROM listing_changes");
    if (!origin || !last || !first) return at;
    at.origin = *origin;
    at.seq = *last;
    at.first = *first;
    return at;
}

// The rows changed after `since`, by listing, in row order, each once.
std::optional<std::array<std::vector<std::int64_t>, kListings>> changes_after(store::Connection& db,
                                                                              std::int64_t since) {
    auto stmt = store::Statement::prepare(db, "SELECT listing,row FROM listing_changes WHERE seq>?");
    if (!stmt || !stmt->bind_int(1, since)) return std::nullopt;
    std::array<std::vector<std::int64_t>, kListings> changed;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        auto logged = stmt->column_int(0);
        auto row_id = stmt->column_int(1);
        if (!logged || !row_id) return std::nullopt;
        const std::int64_t listing = *logged, row = *row_id;
        for (Listing l : kAll)
            if (listing == static_cast<std::int64_t>(store::LoggedListing::Commands) + static_cast<std::int64_t>(l))
                changed[index_of(l)].push_back(row);
    }
    for (auto& rows : changed) {
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    }
    return changed;
}

// ---- the whole answer ----

// The answer's text, written in its final order into one buffer, behind
// room kept for the reply's opening.
class WholeText {
public:
    WholeText() {
        std::size_t expected = latest_size.load(std::memory_order_relaxed);
        buffer_ = lend_text_buffer(kJsonTextRoom + expected + expected / 8 + 4096);
        buffer_.append(kJsonTextRoom, ' ');
        buffer_ += '{';
    }
    std::string& member(std::string_view key) {
        if (buffer_.size() > kJsonTextRoom + 1) buffer_ += ',';
        buffer_ += '"';
        buffer_.append(key);
        buffer_ += "\":";
        return buffer_;
    }
    // Where the rows of the listing at `key` start, as they are written:
    // the places a text too long for one message is cut at.
    std::vector<std::size_t>& seams(std::string_view key) {
        seams_.push_back({std::string(key), {}});
        return seams_.back().at;
    }
    JsonText finish() {
        buffer_ += '}';
        for (auto& seams : seams_)
            for (auto& at : seams.at) at -= kJsonTextRoom;
        JsonText text(std::move(buffer_), kJsonTextRoom);
        text.set_seams(std::move(seams_));
        latest_size.store(text.size(), std::memory_order_relaxed);
        return text;
    }

private:
    std::string buffer_;
    std::vector<JsonText::Seams> seams_;
};

// Reads the whole listing in row order, written onto `out` (or checked only
// when null) with where each row starts noted in `starts`, and remembers its
// rows.
Status read_listing(store::Connection& db, Listing listing, std::string* out, std::vector<std::size_t>* starts,
                    const std::vector<Row>& last, std::vector<Row>& found) {
    auto stmt = store::Statement::prepare(db, std::string(listing_sql(listing)) + " ORDER BY rowid");
    if (!stmt) return fail(unavailable(listing));
    found.clear();
    found.reserve(last.size() + 16);
    if (starts) starts->reserve(last.size() + 16);
    std::optional<JsonArrayText> list;
    if (out) list.emplace(*out);
    std::size_t next = 0;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(unavailable(listing));
        if (!*more) break;
        auto column = stmt->column_int(listing == Listing::Commands ? 3 : 1);
        if (!column) return fail(unavailable(listing));
        const std::int64_t id = *column;
        while (next < last.size() && last[next].id < id) ++next;
        const Row* before = next < last.size() && last[next].id == id ? &last[next] : nullptr;
        Row row;
        std::string* text = list ? &list->next() : nullptr;
        if (text && starts) starts->push_back(text->size());
        if (auto rc = write_row(listing, *stmt, text, before, row); !rc) return rc;
        found.push_back(row);
    }
    if (list) list->close();
    return {};
}

// ---- what changed ----

// A listing brought up to date from the rows it had: the runs that rebuild
// it, and its rows now. Answers nullopt when the table does not hold what
// the log says it should (a change the log missed): the caller answers
// whole.
struct Brought {
    std::string runs;
    Rows rows;
};

std::optional<Brought> bring_up_to_date(store::Connection& db, Listing listing, bool write,
                                        const std::vector<Row>& last, const std::vector<std::int64_t>& changed) {
    auto stmt = store::Statement::prepare(db, std::string(listing_sql(listing)) + " WHERE rowid=?");
    if (!stmt) return std::nullopt;
    Brought out;
    out.rows = shelf.room(index_of(listing));
    std::vector<Row>& rows = *out.rows;
    rows.reserve(last.size() + changed.size());
    std::string& runs = out.runs;
    runs += '[';
    std::string pending;  // the open run's new rows
    // The open run: held rows [start, end) and the new rows after them.
    std::size_t start = 0, end = 0, added = 0, pos = 0, closed = 0;
    auto close_run = [&] {
        if (end == start && added == 0) return;
        if (closed++ > 0) runs += ',';
        runs += '[' + std::to_string(start) + ',' + std::to_string(end) + ",[";
        runs.append(pending);
        runs += "]]";
        pending.clear();
        added = 0;
    };
    auto keep_until = [&](std::size_t j) {
        if (j == pos) return;
        if (added == 0 && end == pos) {
            end = j;
        } else {
            close_run();
            start = pos;
            end = j;
        }
        rows.insert(rows.end(), last.begin() + static_cast<std::ptrdiff_t>(pos),
                    last.begin() + static_cast<std::ptrdiff_t>(j));
        pos = j;
    };
    for (std::int64_t id : changed) {
        auto at = std::lower_bound(last.begin(), last.end(), id, [](const Row& r, std::int64_t v) { return r.id < v; });
        const auto j = static_cast<std::size_t>(at - last.begin());
        const bool held = j < last.size() && last[j].id == id;
        if (!stmt->reset()) return std::nullopt;
        if (!stmt->bind_int(1, id)) return std::nullopt;
        auto more = stmt->step();
        if (!more) return std::nullopt;
        if (*more) {
            Row row;
            std::string text;
            if (!write_row(listing, *stmt, write ? &text : nullptr, held ? &last[j] : nullptr, row)) return std::nullopt;
            if (held && row.hash == last[j].hash) continue;  // written again as it was
            keep_until(j);
            if (write) {
                if (added > 0) pending += ',';
                pending.append(text);
            }
            ++added;
            rows.push_back(row);
        } else {
            if (!held) continue;  // added and removed since
            keep_until(j);
        }
        // A held row changed or removed is left out: the held rows after it
        // start a new run.
        if (held) pos = j + 1;
    }
    keep_until(last.size());
    close_run();
    runs += ']';
    if (!write) runs = "[]";
    // The log misses what renumbers rows (VACUUM gives a table without an
    // integer key new row ids): the table's last row id tells. (What REPLACE
    // deletes is logged by the triggers before the statement writes.)
    auto highest = single_int(db, (std::string("SELECT max(rowid) FROM ") + table_of(listing)).c_str());
    if (!highest || *highest != (rows.empty() ? 0 : rows.back().id)) return std::nullopt;
    return out;
}

}  // namespace

std::variant<JsonText, SnapshotFailure> write_snapshot(const std::filesystem::path& database, store::Connection& db,
                                                       const SnapshotRequest& request) {
    std::optional<Remembered> last = shelf.copy(database, request.since);
    const LogPosition at = log_position(db);
    Remembered now;
    now.revision = process_unique_number();
    now.origin = at.origin;
    now.seq = at.seq;
    now.listed = request.listed;

    // The snapshot worked from is let go of first: when it is the one the
    // shelf now drops, its rows are then free for the next snapshot.
    auto keep = [&](std::optional<Remembered> delivered) {
        last.reset();
        if (delivered) shelf.put(database, std::move(*delivered));
    };

    // What changed since the page's snapshot, when the log still covers it.
    if (request.answer && last && !request.since.empty() && request.since == last->revision && at.seq >= 0 &&
        last->seq >= 0 && at.origin == last->origin && at.seq >= last->seq && last->listed == request.listed &&
        (at.seq == last->seq || (at.first > 0 && at.first <= last->seq + 1))) {
        if (auto changed = changes_after(db, last->seq)) {
            std::string lists = "{";
            bool whole = false;
            for (Listing l : kAll) {
                const auto i = index_of(l);
                if (request.listed[i] == Listed::Empty) {
                    if (i > 0) lists += ',';
                    lists += std::string("\"") + listing_key(l) + "\":[]";
                    continue;
                }
                auto brought = bring_up_to_date(db, l, request.listed[i] == Listed::Rows, rows_of(*last, i), (*changed)[i]);
                if (!brought) {
                    whole = true;
                    break;
                }
                if (i > 0) lists += ',';
                lists += std::string("\"") + listing_key(l) + "\":";
                lists += brought->runs;
                now.rows[i] = std::move(brought->rows);
            }
            if (!whole) {
                std::string text(kJsonTextRoom, ' ');
                text += "{\"base\":";
                append_json_string(text, last->revision);
                text += ",\"lists\":";
                text += lists;
                text += "},\"members\":";
                text += write_json(request.members);
                text += '}';
                JsonText answer(std::move(text), kJsonTextRoom);
                answer.set_revision({now.revision, true});
                keep(std::move(now));
                return answer;
            }
        }
        now.rows = {};
    }

    // The whole answer: the members in key order, each listing at its key.
    WholeText whole;
    std::size_t next = 0;
    auto write_listing = [&](Listing l) -> std::optional<SnapshotFailure> {
        const auto i = index_of(l);
        std::string& out = whole.member(listing_key(l));
        if (request.listed[i] == Listed::Empty) {
            out += "[]";
            return std::nullopt;
        }
        const bool rows = request.listed[i] == Listed::Rows && request.answer;
        const auto& before = last && last->listed[i] != Listed::Empty ? rows_of(*last, i) : kNoRows;
        now.rows[i] = shelf.room(i);
        if (auto rc = read_listing(db, l, rows ? &out : nullptr, rows ? &whole.seams(listing_key(l)) : nullptr, before,
                                   *now.rows[i]);
            !rc)
            return SnapshotFailure{l, rc.error()};
        if (!rows) out += "[]";
        return std::nullopt;
    };
    for (const auto& [key, value] : request.members.items()) {
        while (next < kListings && std::string_view(listing_key(kAll[next])) < key) {
            if (auto failed = write_listing(kAll[next++])) {
                keep(std::nullopt);
                return *failed;
            }
        }
        whole.member(key) += write_json(value);
    }
    while (next < kListings) {
        if (auto failed = write_listing(kAll[next++])) {
            keep(std::nullopt);
            return *failed;
        }
    }
    JsonText answer = whole.finish();
    if (!request.answer) {
        keep(std::nullopt);
        return answer;
    }
    answer.set_revision({now.revision, false});
    keep(std::move(now));
    return answer;
}

}  // namespace ledora::engine
