#include "engine/snapshot.h"

#include "base/uuid.h"
#include "store/schema.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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
    std::int64_t mark = 0;  // the mark of the log's entry at seq
    std::int64_t schema = 0;  // the file's schema version then
    std::array<Listed, kListings> listed{};
    std::array<Rows, kListings> rows;
    // The length of the latest whole answer for the database: the next one
    // is about as long.
    std::size_t size = 0;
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

// ---- the rows ----

const char* listing_table(Listing listing) {
    switch (listing) {
        case Listing::Commands: return "offline_commands";
        case Listing::Drafts: return "sale_drafts";
        case Listing::Sales: return "sales";
    }
    return "sales";
}

std::string listing_sql(Listing listing) {
    const char* columns = listing == Listing::Commands ? "payload,status,server_result,rowid" : "payload,rowid";
    return std::string("SELECT ") + columns + " FROM " + listing_table(listing);
}

const char* unavailable(Listing listing) {
    return listing == Listing::Commands ? "Queue unavailable." : "Local list unavailable.";
}

constexpr const char* damaged = "Local record is damaged.";

// A text copied into the answer as it stands before it was checked: the
// row it belongs to, where it is, and which of the row's texts it is.
struct Unchecked {
    std::size_t row = 0;
    std::size_t at = 0;
    std::size_t size = 0;
    std::uint8_t text = 0;
};

// The texts of a listing's rows copied unchecked, while the listing is read,
// to be checked together once it is (on a few threads, when they are many).
struct CopiedUnchecked {
    std::vector<Unchecked> texts;
    std::size_t row = 0;  // the row being written
};

// Appends the text as write_json writes the value read from it: copied when
// the last listing found it in that form and it is unchanged, or when it is
// in that form now. False when it is not JSON; `written` tells whether it
// was copied as it stands. With `later`, a text not known is copied as it
// stands and noted there, to be checked (and put right) afterwards.
bool append_text(std::string& out, std::string_view text, bool known, bool& written, CopiedUnchecked* later,
                 std::uint8_t which) {
    if (!known && later) {
        later->texts.push_back({later->row, out.size(), text.size(), which});
        known = true;
    }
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
// With `later`, the texts not known are copied unchecked and noted there.
Status write_row(Listing listing, const store::Statement& row, std::string* out, const Row* last, Row& found,
                 CopiedUnchecked* later = nullptr) {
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
        if (!append_text(text_out, *payload, known, written, later, 1)) return fail(damaged);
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
    if (!append_text(text_out, *payload, same && (last->written & 1), written, later, 1)) text_out += "null";
    found.written = written ? 1 : 0;
    text_out += ",\"server_result\":";
    if (!*result || !append_text(text_out, **result, same && (last->written & 2), written, later, 2)) {
        text_out += "null";
    } else if (written) {
        found.written |= 2;
    }
    text_out += ",\"status\":";
    append_json_string(text_out, *status);
    text_out += '}';
    return {};
}

// About how long the statement's current row of the listing is as written:
// the lengths of its texts, read without their bytes.
std::size_t row_length(Listing listing, const store::Statement& row) {
    auto text_length = [&](int column) -> std::size_t {
        if (row.column_type(column) != SQLITE_TEXT) return 0;
        return static_cast<std::size_t>(sqlite3_column_bytes(row.get(), column));
    };
    return listing == Listing::Commands ? text_length(0) + text_length(2) + 64 : text_length(0);
}

// ---- the change log ----

struct LogPosition {
    std::int64_t origin = 0;
    std::int64_t seq = -1;  // -1: no log to follow
    std::int64_t mark = 0;  // the mark of the entry at seq (none at 0)
    std::int64_t schema = 0;
};

// The statement's single row's integer columns, or nullopt when it has no
// row or a column holds no integer.
template <std::size_t N>
std::optional<std::array<std::int64_t, N>> single_row(store::Statement& stmt) {
    auto row = stmt.step();
    if (!row || !*row) return std::nullopt;
    std::array<std::int64_t, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
        auto value = stmt.column_int(static_cast<int>(i));
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return values;
}

template <std::size_t N>
std::optional<std::array<std::int64_t, N>> single_row(store::Connection& db, const char* sql) {
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt) return std::nullopt;
    return single_row<N>(*stmt);
}

// Where the log stands. An origin whose row lost the id it was written at
// (renumbered) is no origin, and a log that some of its triggers no longer
// feed (a listed table rebuilt, a trigger dropped or made again with another
// text) misses changes: nothing is followed in either. The schema's version
// tells whether the triggers seen now are the ones there were at a revision:
// any change to the schema moves it.
LogPosition log_position(store::Connection& db) {
    LogPosition at;
    auto origin = single_row<2>(db, "SELECT rowid,token FROM listing_log_origin");
    if (!origin || (*origin)[0] != (*origin)[1]) return at;
    auto schema = single_row<1>(db, "SELECT schema_version FROM pragma_schema_version");
    auto sound = store::listing_log_triggers_sound(db);
    if (!schema || !sound || !*sound) return at;
    at.schema = (*schema)[0];
    auto stmt = store::Statement::prepare(db, "SELECT seq,mark FROM listing_changes ORDER BY seq DESC LIMIT 1");
    if (!stmt) return at;
    auto more = stmt->step();
    if (!more) return at;
    at.origin = (*origin)[0];
    at.seq = 0;
    if (!*more) return at;
    auto seq = stmt->column_int(0);
    auto mark = stmt->column_int(1);
    if (!seq || !mark) return LogPosition{};
    at.seq = *seq;
    at.mark = *mark;
    return at;
}

// Whether the log, standing at `at`, goes on from the one the remembered
// snapshot saw: the same origin, and its entry at the remembered sequence is
// the one that snapshot saw last (its mark), so every change since is
// logged after it. One read by the log's key.
bool log_goes_on(store::Connection& db, const LogPosition& at, const Remembered& last) {
    if (at.seq < 0 || last.seq <= 0 || at.origin != last.origin || at.schema != last.schema || at.seq < last.seq)
        return false;
    auto stmt = store::Statement::prepare(db, "SELECT mark FROM listing_changes WHERE seq=?");
    if (!stmt || !stmt->bind_int(1, last.seq)) return false;
    auto mark = single_row<1>(*stmt);
    return mark && (*mark)[0] == last.mark;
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
    // A buffer made for `expected` bytes has an eighth more besides, for a
    // history that grows a little from one answer to the next.
    explicit WholeText(std::size_t expected) {
        buffer_ = lend_text_buffer(kJsonTextRoom + expected + 4096, expected / 8);
        buffer_.append(kJsonTextRoom, ' ');
        buffer_ += '{';
    }
    // The text to write the member at `key` onto, with room for `coming`
    // bytes of it.
    std::string& member(std::string_view key, std::size_t coming = 0) {
        if (buffer_.capacity() - buffer_.size() < key.size() + coming + 8) grow_text(buffer_, key.size() + coming + 8);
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
        // Room for the reply's closing too, so that it is wrapped in place.
        if (buffer_.capacity() - buffer_.size() < kJsonPartRoom) grow_text(buffer_, kJsonPartRoom);
        buffer_ += '}';
        for (auto& seams : seams_)
            for (auto& at : seams.at) at -= kJsonTextRoom;
        JsonText text(std::move(buffer_), kJsonTextRoom);
        text.set_seams(std::move(seams_));
        return text;
    }

private:
    std::string buffer_;
    std::vector<JsonText::Seams> seams_;
};

// The threads that check a long listing, the one that read it among them.
// The page has nothing to do until the answer leaves, so they may take most
// of the machine for that while. (A share of kCheckedTogether is enough text
// that handing it out costs nothing beside its check, and little enough that
// the threads finish about together.)
constexpr std::size_t kCheckingThreads = 6;

// Whether each text is in the writer's form. A text left unchecked (its
// thread could not go on) counts as not in it, and is read and written again.
std::vector<std::uint8_t> check_texts(std::string_view out, const std::vector<Unchecked>& texts) {
    std::vector<std::uint8_t> ok(texts.size());
    // Each share is the texts [shares[k], shares[k + 1]).
    std::vector<std::size_t> shares{0};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        bytes += texts[i].size;
        if (bytes >= kCheckedTogether && i + 1 < texts.size()) {
            shares.push_back(i + 1);
            bytes = 0;
        }
    }
    shares.push_back(texts.size());
    std::atomic<std::size_t> next{0};
    auto check = [&] {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) + 1 < shares.size();)
            for (std::size_t i = shares[k]; i < shares[k + 1]; ++i)
                ok[i] = is_written_json(out.substr(texts[i].at, texts[i].size)) ? 1 : 0;
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t k = 1; k < std::min(kCheckingThreads, shares.size() - 1); ++k)
                helpers.emplace_back([&] {
                    try {
                        check();
                    } catch (...) {
                        // Out of memory, say: the texts it left count as not
                        // written, and are read again where a failure is seen.
                    }
                });
        } catch (const std::system_error&) {
            // Fewer threads: the shares left are checked by those there are.
        }
        check();
    }
    return ok;
}

// Checks the texts the listing copied unchecked, at `out` from `from` on,
// and writes again those not in the writer's form as they would have been
// written had they been checked when copied (a draft or a sale the reader
// refuses fails the listing), moving the row starts after them. Their rows
// are told which texts were copied as they stand.
Status settle(Listing listing, std::string& out, std::vector<std::size_t>* starts, const CopiedUnchecked& copied,
              std::vector<Row>& found) {
    const auto& texts = copied.texts;
    const std::vector<std::uint8_t> ok = check_texts(out, texts);
    const auto first = std::find(ok.begin(), ok.end(), 0);
    if (first == ok.end()) return {};
    const auto from = texts[static_cast<std::size_t>(first - ok.begin())].at;
    const std::string old = out.substr(from);
    out.resize(from);
    // Copies the old text from `cursor` up to `to`, with the row starts in it.
    std::size_t cursor = from;
    auto start = starts ? std::lower_bound(starts->begin(), starts->end(), from) : std::vector<std::size_t>::iterator{};
    auto copy_to = [&](std::size_t to) {
        for (; starts && start != starts->end() && *start <= to; ++start) *start = out.size() + (*start - cursor);
        out.append(old, cursor - from, to - cursor);
        cursor = to;
    };
    for (auto i = static_cast<std::size_t>(first - ok.begin()); i < texts.size(); ++i) {
        const Unchecked& text = texts[i];
        copy_to(text.at);
        const std::string_view as_copied = std::string_view(old).substr(text.at - from, text.size);
        cursor += text.size;
        if (ok[i]) {
            out.append(as_copied);
            continue;
        }
        found[text.row].written &= static_cast<std::uint8_t>(~text.text);
        if (auto value = read_json(as_copied)) {
            out += write_json(*value);
        } else if (listing == Listing::Commands) {
            out += "null";
        } else {
            return fail(damaged);
        }
    }
    copy_to(from + old.size());
    return {};
}

// How many points spread evenly over a listing's row ids its rows are read
// at, for the length of its rows.
constexpr int kSampled = 64;

// About how long the listed rows of a whole answer are now, erring short
// rather than long (a buffer too short grows as it is written; one far too
// long is memory taken for nothing): each listing's rows read at points
// spread evenly over its row ids, so over its whole history rather than its
// latest rows, which may be far longer or shorter than the rest, each
// standing for its share of the rows. A row read far longer than most (four
// times their median) stands for the rows about it only when a row read next
// to it is as long too, as in a run of long rows: one alone counts once, the
// rows about it as long as most. Zero when it cannot tell.
std::size_t rows_size(store::Connection& db, const std::array<Listed, kListings>& listed) {
    std::size_t size = 0;
    for (Listing l : kAll) {
        if (listed[index_of(l)] != Listed::Rows) continue;
        // A command's row is its texts in an object with the status.
        const std::string row = l == Listing::Commands
                                    ? "length(CAST(payload AS BLOB))+coalesce(length(CAST(server_result AS BLOB)),4)+64"
                                    : "length(CAST(payload AS BLOB))+1";
        const std::string table = listing_table(l);
        auto count = single_row<1>(db, ("SELECT count(*) FROM " + table).c_str());
        if (!count || (*count)[0] <= 0) continue;
        // Each row once, however many points fall before it (rows removed
        // leave gaps in the row ids). The ends of the row ids are two reads
        // of their own: asked for together they are found by a scan.
        const std::string last = std::to_string(kSampled - 1);
        const std::string sql = "WITH RECURSIVE span(low,high) AS (SELECT (SELECT min(rowid) FROM " + table +
                                "),(SELECT max(rowid) FROM " + table + ")), step(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM step WHERE i<" + last +
                                ") SELECT " + row + " FROM " + table + " WHERE rowid IN (SELECT (SELECT rowid FROM " +
                                table + " WHERE rowid>=low+(high-low)*i/" + last +
                                " ORDER BY rowid LIMIT 1) FROM span,step) ORDER BY rowid";
        auto stmt = store::Statement::prepare(db, sql);
        if (!stmt) continue;
        std::vector<std::int64_t> lengths;
        for (auto more = stmt->step(); more && *more; more = stmt->step())
            if (auto length = stmt->column_int(0); length && *length > 0) lengths.push_back(*length);
        if (lengths.empty()) continue;
        std::vector<std::int64_t> sorted = lengths;
        const auto median = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
        std::nth_element(sorted.begin(), median, sorted.end());
        const std::int64_t most = 4 * *median;
        const double each = static_cast<double>((*count)[0]) / static_cast<double>(lengths.size());
        auto long_at = [&](std::size_t i) { return i < lengths.size() && lengths[i] > most; };
        double listing = 0;
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            listing += static_cast<double>(std::min(lengths[i], most)) * each;
            const bool in_a_run = (i > 0 && long_at(i - 1)) || long_at(i + 1);
            if (long_at(i)) listing += static_cast<double>(lengths[i] - most) * (in_a_run ? each : 1);
        }
        size += static_cast<std::size_t>(listing);
    }
    return size;
}

// Reads the whole listing in row order, written onto `out` (or checked only
// when null) with where each row starts noted in `starts`, and remembers its
// rows. The texts written are copied unchecked and checked once the listing
// is read, so that a long one is checked on a few threads.
Status read_listing(store::Connection& db, Listing listing, std::string* out, std::vector<std::size_t>* starts,
                    const std::vector<Row>& last, std::vector<Row>& found) {
    auto stmt = store::Statement::prepare(db, listing_sql(listing) + " ORDER BY rowid");
    if (!stmt) return fail(unavailable(listing));
    found.clear();
    found.reserve(last.size() + 16);
    if (starts) starts->reserve(last.size() + 16);
    std::optional<JsonArrayText> list;
    if (out) list.emplace(*out);
    CopiedUnchecked copied;
    CopiedUnchecked* later = out ? &copied : nullptr;
    // A row that cannot be read fails the listing only when no row before it
    // is damaged, as when each is checked in turn.
    auto failed = [&](Status rc) {
        if (!out) return rc;
        if (auto settled = settle(listing, *out, starts, copied, found); !settled) return settled;
        return rc;
    };
    std::size_t next = 0;
    for (;;) {
        auto more = stmt->step();
        if (!more) return failed(fail(unavailable(listing)));
        if (!*more) break;
        auto column = stmt->column_int(listing == Listing::Commands ? 3 : 1);
        if (!column) return failed(fail(unavailable(listing)));
        const std::int64_t id = *column;
        while (next < last.size() && last[next].id < id) ++next;
        const Row* before = next < last.size() && last[next].id == id ? &last[next] : nullptr;
        Row row;
        std::string* text = list ? &list->next(row_length(listing, *stmt)) : nullptr;
        if (text && starts) starts->push_back(text->size());
        copied.row = found.size();
        if (auto rc = write_row(listing, *stmt, text, before, row, later); !rc) return failed(rc);
        found.push_back(row);
    }
    if (!list) return {};
    list->close();
    return settle(listing, *out, starts, copied, found);
}

// ---- what changed ----

// The new rows of a delta, of every listing in turn, and where each starts
// in their text (the places a delta too long for one message is cut at).
struct NewRows {
    std::string text;
    std::vector<std::size_t> starts;
};

// A listing brought up to date from the rows it had: the runs that rebuild
// it, each [start, end, count] (the held rows [start, end), then the next
// `count` of the new rows, which are written onto `added`), and its rows
// now. Answers nullopt when a row cannot be read: the caller answers whole.
struct Brought {
    std::string runs;
    Rows rows;
};

std::optional<Brought> bring_up_to_date(store::Connection& db, Listing listing, bool write,
                                        const std::vector<Row>& last, const std::vector<std::int64_t>& changed,
                                        NewRows& added) {
    auto stmt = store::Statement::prepare(db, listing_sql(listing) + " WHERE rowid=?");
    if (!stmt) return std::nullopt;
    Brought out;
    out.rows = shelf.room(index_of(listing));
    std::vector<Row>& rows = *out.rows;
    rows.reserve(last.size() + changed.size());
    std::string& runs = out.runs;
    runs += '[';
    // The open run: held rows [start, end) and `count` new rows after them.
    std::size_t start = 0, end = 0, count = 0, pos = 0, closed = 0;
    auto close_run = [&] {
        if (end == start && count == 0) return;
        if (closed++ > 0) runs += ',';
        runs += '[' + std::to_string(start) + ',' + std::to_string(end) + ',' + std::to_string(count) + ']';
        count = 0;
    };
    auto keep_until = [&](std::size_t j) {
        if (j == pos) return;
        if (count == 0 && end == pos) {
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
            // Written where it goes, and taken back if it is as it was.
            const std::size_t before = added.text.size();
            if (write) {
                if (!added.starts.empty()) added.text += ',';
                added.starts.push_back(added.text.size());
            }
            if (!write_row(listing, *stmt, write ? &added.text : nullptr, held ? &last[j] : nullptr, row))
                return std::nullopt;
            if (held && row.hash == last[j].hash) {  // written again as it was
                if (write) {
                    added.text.resize(before);
                    added.starts.pop_back();
                }
                continue;
            }
            keep_until(j);
            ++count;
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
    return out;
}

// The listings as the page's own revision left them, for a snapshot that
// works from it (none when nothing is remembered).
const std::vector<Row>& held_rows(const std::optional<Remembered>& last, std::size_t listing) {
    return last && last->listed[listing] != Listed::Empty ? rows_of(*last, listing) : kNoRows;
}

}  // namespace

std::optional<SnapshotFailure> check_listings(const std::filesystem::path& database, store::Connection& db,
                                              const std::array<Listed, kListings>& listed, std::string_view since) {
    // The rows remembered spare the rows they know from being read again.
    const std::optional<Remembered> last = shelf.copy(database, since);
    std::vector<Row> found;
    for (Listing l : kAll) {
        const auto i = index_of(l);
        if (listed[i] == Listed::Empty) continue;
        if (auto rc = read_listing(db, l, nullptr, nullptr, held_rows(last, i), found); !rc)
            return SnapshotFailure{l, rc.error()};
    }
    return std::nullopt;
}

std::variant<JsonText, SnapshotFailure> write_snapshot(const std::filesystem::path& database, store::Connection& db,
                                                       const SnapshotRequest& request) {
    std::optional<Remembered> last = shelf.copy(database, request.since);
    const LogPosition at = log_position(db);
    Remembered now;
    now.revision = process_unique_number();
    now.origin = at.origin;
    now.seq = at.seq;
    now.mark = at.mark;
    now.schema = at.schema;
    now.listed = request.listed;

    // The snapshot worked from is let go of first: when it is the one the
    // shelf now drops, its rows are then free for the next snapshot.
    auto keep = [&](std::optional<Remembered> delivered) {
        last.reset();
        if (delivered) shelf.put(database, std::move(*delivered));
    };

    // What changed since the page's snapshot, when the log goes on from it.
    if (last && !request.since.empty() && request.since == last->revision && last->listed == request.listed &&
        log_goes_on(db, at, *last)) {
        if (auto changed = changes_after(db, last->seq)) {
            std::string lists = "{";
            NewRows added;
            bool whole = false;
            for (Listing l : kAll) {
                const auto i = index_of(l);
                if (i > 0) lists += ',';
                lists += std::string("\"") + listing_key(l) + "\":";
                if (request.listed[i] == Listed::Empty) {
                    lists += "[]";
                    continue;
                }
                auto brought = bring_up_to_date(db, l, request.listed[i] == Listed::Rows, rows_of(*last, i),
                                                (*changed)[i], added);
                if (!brought) {
                    whole = true;
                    break;
                }
                lists += brought->runs;
                now.rows[i] = std::move(brought->rows);
            }
            if (!whole) {
                lists += '}';
                const std::string members = write_json(request.members);
                // Room for the keys and the reply's closing, so it is wrapped in place.
                std::string text =
                    lend_text_buffer(kJsonTextRoom + lists.size() + members.size() + added.text.size() + 192);
                text.append(kJsonTextRoom, ' ');
                text += "{\"base\":";
                append_json_string(text, last->revision);
                text += ",\"lists\":";
                text += lists;
                text += ",\"members\":";
                text += members;
                text += ",\"rows\":[";
                const std::size_t rows_at = text.size() - kJsonTextRoom;
                text += added.text;
                text += "]}";
                for (auto& start : added.starts) start += rows_at;
                JsonText answer(std::move(text), kJsonTextRoom);
                answer.set_seams({{"rows", std::move(added.starts)}});
                answer.set_revision({now.revision, true});
                now.size = last->size;
                keep(std::move(now));
                return answer;
            }
        }
        now.rows = {};
    }

    // The whole answer: the members in key order, each listing at its key.
    // Its buffer is taken at once as long as the longer of the latest whole
    // answer for this database and what the rows take now: a buffer that
    // has to move while the answer grows copies what is written into memory
    // taken afresh, and the latest answer may be far shorter (a history
    // grown while the page was away, or the first answer for this database).
    std::vector<std::string> members;
    std::size_t members_size = 0;
    for (const auto& [key, value] : request.members.items()) {
        members.push_back(write_json(value));
        members_size += key.size() + members.back().size() + 4;
    }
    const std::size_t expected = std::max(last ? last->size : 0, members_size + rows_size(db, request.listed));
    WholeText whole(expected);
    std::size_t next = 0;
    auto write_listing = [&](Listing l) -> std::optional<SnapshotFailure> {
        const auto i = index_of(l);
        std::string& out = whole.member(listing_key(l));
        if (request.listed[i] == Listed::Empty) {
            out += "[]";
            return std::nullopt;
        }
        const bool rows = request.listed[i] == Listed::Rows;
        now.rows[i] = shelf.room(i);
        if (auto rc = read_listing(db, l, rows ? &out : nullptr, rows ? &whole.seams(listing_key(l)) : nullptr,
                                   held_rows(last, i), *now.rows[i]);
            !rc)
            return SnapshotFailure{l, rc.error()};
        if (!rows) out += "[]";
        return std::nullopt;
    };
    std::size_t member = 0;
    for (const auto& [key, value] : request.members.items()) {
        while (next < kListings && std::string_view(listing_key(kAll[next])) < key) {
            if (auto failed = write_listing(kAll[next++])) {
                keep(std::nullopt);
                return *failed;
            }
        }
        const std::string& text = members[member++];
        whole.member(key, text.size()) += text;
    }
    while (next < kListings) {
        if (auto failed = write_listing(kAll[next++])) {
            keep(std::nullopt);
            return *failed;
        }
    }
    JsonText answer = whole.finish();
    answer.set_revision({now.revision, false});
    now.size = answer.size();
    keep(std::move(now));
    return answer;
}

}  // namespace ledora::engine
