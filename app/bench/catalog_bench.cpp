// The local catalog under load: product and customer search through the
// command bodies, catalog batch application, and the search index rebuild
// at start-up. Each figure stands beside the same statements run bare on
// SQLite in the same run, interleaved call by call.
//
// Search kinds run at N = 10k, 100k and 500k generated products (and N/10
// customers). Every search benchmark reports, in milliseconds per call:
//   p50, p99               the command body (own connection, offline access
//                          check with the in-memory credential store,
//                          normalisation, both statements, JSON rows)
//   bare_p50, bare_p99     the same statements on a connection of their own
//                          opened for the call, rows read as text
//   warm_p50, warm_p99     the same statements on one open connection with
//                          the statements already prepared (after the rest)
//   x_bare, x_warm         p50 of the command over p50 of each bare form
// Batch benchmarks report items per second, the apply time, how long the
// write lock was held (seen at the WAL write lock itself), and the bare
// transaction doing the same writes.
#include "bench_support.h"

#include "base/json.h"
#include "base/thread_pool.h"
#include "catalog/batch.h"
#include "catalog/connection.h"
#include "catalog/search.h"
#include "catalog/search_sql.h"
#include "core/app_state.h"
#include "core/credential.h"
#include "engine/engine.h"
#include "platform/recording.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ledora;
using namespace ledora::bench;

namespace {

// ---- the write lock, seen from a VFS shim -----------------------------------

// Every file goes through this shim, which forwards everything to the default
// VFS and notes when the WAL write lock (shared-memory lock 0, exclusive) is
// taken and released, by any connection of the process.
struct LockWatch {
    // Nanoseconds summed over finished holds. It only grows and is not reset, so a reader takes
    // its value before and after the work and subtracts.
    std::atomic<std::int64_t> held_ns{0};
    // Steady-clock time of the current hold, 0 while none is noted. There is one slot for the
    // whole process, which suits one database being written at a time.
    std::atomic<std::int64_t> taken_at{0};
};
LockWatch g_watch;

// Counted from the steady clock's own epoch, so only the difference of two values means anything.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock_::now().time_since_epoch()).count();
}

// Set by install_lock_watch before the shim is registered; shim_open passes it on so that the real
// open sees its own VFS object and not the copy.
sqlite3_vfs* g_real_vfs = nullptr;
sqlite3_vfs g_shim_vfs;
sqlite3_io_methods g_shim_methods;

// SQLite allocates this struct and hands it back as a sqlite3_file*, so `base` has to stay the
// first member for the casts to hold. The real VFS's file object lies directly behind the struct
// in the same allocation.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

// Closes the real file only. The memory of both file objects belongs to SQLite, so nothing is
// freed here.
int shim_close(sqlite3_file* f) {
    int rc = real_of(f)->pMethods->xClose(real_of(f));
    return rc;
}
// Like every forward below, this passes the real file as the first argument too: the real methods
// cast it to their own struct and would misread a ShimFile.
int shim_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int shim_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int shim_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int shim_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
int shim_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int shim_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int shim_reserved(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int shim_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int shim_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int shim_shm_map(sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, ext, p);
}
// Adds up how long the WAL write lock is held. The result of the real call is returned untouched,
// so locking behaves as it does without the shim.
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    // The real call goes first: a hold starts once the lock has been granted, and it ends after
    // the release has been carried out. Time spent waiting for the lock is therefore not counted.
    int rc = real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
    // Requests for shared locks, for other slots or for several slots at once pass through without
    // being noted.
    if (offset == 0 && n == 1 && (flags & SQLITE_SHM_EXCLUSIVE)) {
        // A refused attempt, such as SQLITE_BUSY, must not set the start time, or it would
        // overwrite that of the connection holding the lock.
        if ((flags & SQLITE_SHM_LOCK) && rc == SQLITE_OK) {
            g_watch.taken_at.store(now_ns());
        } else if (flags & SQLITE_SHM_UNLOCK) {
            // Taking the start time and clearing it in one step means a hold is added once; an
            // unlock with no noted start finds 0 and adds nothing.
            std::int64_t at = g_watch.taken_at.exchange(0);
            if (at) g_watch.held_ns.fetch_add(now_ns() - at);
        }
    }
    return rc;
}
void shim_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int shim_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); }
int shim_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

// Called by SQLite for each file it opens through the shim, with `file` pointing at szOsFile bytes
// that hold the ShimFile and the real file object.
int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* shim = reinterpret_cast<ShimFile*>(file);
    // `shim + 1` is the first byte after the ShimFile, where install_lock_watch has reserved room
    // for the real VFS's struct.
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    int rc = g_real_vfs->xOpen(g_real_vfs, name, shim->real, flags, out_flags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. Copying the null
    // keeps it from closing a file the real VFS never set up.
    shim->base.pMethods = shim->real->pMethods ? &g_shim_methods : nullptr;
    return rc;
}

// Has to run before the first connection is opened, since files opened earlier would bypass the
// shim. The VFS and its method table are globals because SQLite keeps pointers to them.
void install_lock_watch() {
    g_real_vfs = sqlite3_vfs_find(nullptr);
    // Starting from a copy keeps the default VFS's remaining methods, such as delete and access,
    // and its limits; only the fields set below differ.
    g_shim_vfs = *g_real_vfs;
    g_shim_vfs.zName = "lockwatch";
    // SQLite allocates this many bytes per file, so it must cover both structs. With a 16-byte
    // ShimFile and a real struct of 120 bytes it would be 136.
    g_shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real_vfs->szOsFile;
    g_shim_vfs.xOpen = shim_open;
    g_shim_vfs.pAppData = nullptr;
    // The leading 3 is the interface version: it tells SQLite that the shared-memory and the fetch
    // methods are present. The entries are positional and must follow the order of
    // sqlite3_io_methods; the real files must offer the same methods, as the forwards call them
    // unchecked.
    g_shim_methods = {3,           shim_close,  shim_read,    shim_write,     shim_truncate,    shim_sync,
                      shim_size,   shim_lock,   shim_unlock,  shim_reserved,  shim_control,     shim_sector,
                      shim_device, shim_shm_map, shim_shm_lock, shim_shm_barrier, shim_shm_unmap, shim_fetch,
                      shim_unfetch};
    // The 1 makes the shim the default VFS, so connections that name no VFS go through it.
    sqlite3_vfs_register(&g_shim_vfs, 1);
}

// ---- generated data ------------------------------------------------------

const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "za", "be", "do", "fi", "gu",
                                  "ha", "je", "ko", "lu", "ma", "ni", "po", "qu", "ra", "se", "to", "ul", "ve",
                                  "wa", "xi", "yo", "ze", "an", "el", "is", "on", "ur", "caf", "t\u00e9", "cr\u00e8"};

// Words and category names drawn with a fixed seed, so each run generates the same data. Words are
// not checked for duplicates.
struct Vocabulary {
    std::vector<std::string> words;
    std::vector<std::string> categories;

    Vocabulary() {
        std::mt19937 rng(7);
        // Both bounds of the distribution are inclusive, hence the minus one.
        std::uniform_int_distribution<std::size_t> syl(0, std::size(kSyllables) - 1);
        std::uniform_int_distribution<int> len(2, 4);
        while (words.size() < 3000) {
            std::string w;
            for (int i = 0, n = len(rng); i < n; ++i) w += kSyllables[syl(rng)];
            words.push_back(w);
        }
        for (int i = 0; i < 40; ++i) {
            // Takes every seventh word; the last index is 39 * 7 = 273, well inside the 3000
            // words.
            std::string c = words[i * 7];
            // Subtracting 32 turns an ASCII lower-case letter into its capital. No check is needed
            // because every syllable starts with such a letter.
            c[0] = static_cast<char>(c[0] - 32);
            categories.push_back(c + " Goods");
        }
    }
};

// Built on first use and only read afterwards, so references into it stay valid while the
// benchmarks run.
const Vocabulary& vocab() {
    static Vocabulary v;
    return v;
}

// Changes the first byte only if it is an ASCII lower-case letter: "kalo" becomes "Kalo", while an
// empty string or another first byte comes back as it was.
std::string capitalised(std::string w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    return w;
}

// The prefix 400 and the id padded to ten digits: id 42 gives 4000000000042. Those 13 characters
// and the terminator fit the buffer. make_query uses the same function, so a barcode it asks for
// belongs to a stored product.
std::string barcode_of(std::int64_t id) {
    char b[16];
    std::snprintf(b, sizeof b, "400%010lld", static_cast<long long>(id));
    return b;
}

// The words of a product's name: two to four, the same for an id every time.
std::vector<std::string> name_words(std::int64_t id) {
    const auto& v = vocab();
    // The generator is seeded from the id alone, multiplied to spread neighbouring ids apart and
    // cut to 32 bits. That lets make_query recompute the words of a stored product without reading
    // the database.
    std::mt19937 rng(static_cast<unsigned>(id * 2654435761u));
    std::uniform_int_distribution<std::size_t> word(0, v.words.size() - 1);
    // Words are drawn independently, so a name can hold the same word twice.
    std::uniform_int_distribution<int> count(2, 4);
    std::vector<std::string> out;
    for (int i = 0, n = count(rng); i < n; ++i) out.push_back(v.words[word(rng)]);
    return out;
}

// Version 0 gives the plain name; any other version appends it, so version 1 ends in " Mk1". The
// renamed phase of BM_Apply relies on this to get a changed payload for the same id.
Json product_payload(std::int64_t id, int version = 0) {
    const auto& v = vocab();
    std::string name;
    for (const auto& w : name_words(id)) name += (name.empty() ? "" : " ") + capitalised(w);
    if (version) name += " Mk" + std::to_string(version);
    char sku[24];
    // Padded to seven digits: id 42 gives SKU-0000042.
    std::snprintf(sku, sizeof sku, "SKU-%07lld", static_cast<long long>(id));
    return {{"variation_id", id},
            {"product_id", id},
            {"sku", sku},
            {"barcode", barcode_of(id)},
            {"name", name},
            {"category_name", v.categories[static_cast<std::size_t>(id) % v.categories.size()]},
            {"variation", "DUMMY"},
            {"unit_price_inc_tax", "12.5000"},
            {"unit", "pc"},
            {"enable_stock", true},
            {"stock", "10.0000"}};
}

// The name comes from the shared generator, so it depends on the order of the calls, unlike a
// product's. Mobile and code follow from the id.
Json customer_payload(std::int64_t id, std::mt19937& rng) {
    const auto& v = vocab();
    std::uniform_int_distribution<std::size_t> word(0, v.words.size() - 1);
    char mobile[16], code[16];
    // 7919 shares no factor with 100000000, so ids below that limit get distinct numbers that are
    // still scattered. Id 3 gives 3 * 7919 = 23757, written 0700023757.
    std::snprintf(mobile, sizeof mobile, "07%08lld", static_cast<long long>(id * 7919 % 100000000));
    std::snprintf(code, sizeof code, "CO%06lld", static_cast<long long>(id));
    return {{"id", id},
            {"name", capitalised(v.words[word(rng)]) + " " + capitalised(v.words[word(rng)])},
            {"mobile", mobile},
            {"contact_id", code},
            {"is_default", id == 1}};
}

// Inside this namespace the name hides the shared one-argument connect, because lookup stops at
// the nearer scope. It takes a busy timeout, and a failed open is thrown, so callers need not test
// the connection.
store::Connection connect(const std::filesystem::path& path, int busy_ms = 10'000) {
    auto db = store::open_connection(path, busy_ms);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
}

// Stores ids `first` to `first + count - 1` in one transaction. `table` is pasted into the SQL,
// since a table name cannot be bound, so it must be a literal from this code.
void insert_rows(store::Connection& db, const char* table, std::int64_t first, std::int64_t count,
                 Json (*make)(std::int64_t, std::mt19937&), std::mt19937& rng) {
    // One transaction for all rows avoids a commit, with its sync, for each row.
    check(db.exec("BEGIN IMMEDIATE"), "begin");
    auto stmt = store::Statement::prepare(db, std::string("INSERT INTO ") + table + "(id,payload) VALUES(?,?)");
    if (!stmt) throw std::runtime_error(stmt.error());
    for (std::int64_t id = first; id < first + count; ++id) {
        // A statement that has been stepped refuses new bindings until it is reset. On the first
        // pass the reset does nothing.
        sqlite3_reset(stmt->get());
        check(stmt->bind_text(1, std::to_string(id)), "bind");
        check(stmt->bind_text(2, write_json(make(id, rng))), "bind");
        check(stmt->run(), "insert");
    }
    check(db.exec("COMMIT"), "commit");
}

// Gives product_payload the signature insert_rows expects. The generator is ignored, since a
// product's name follows from its id.
Json product_row(std::int64_t id, std::mt19937&) { return product_payload(id); }

// An enrolled device on a database with the full schema.
struct Device {
    // Members are built in this order and destroyed in reverse: `state` uses the directory, the
    // platform's services and the pool, so it has to stay last.
    test::TempDir dir;
    test::RecordingPlatform desktop;
    // Refers to the store inside `desktop`, so a credential put here is the one the services see.
    platform::MemoryCredentialStore& credentials = desktop.credentials;
    ThreadPool pool{2};
    AppState state{dir / "continuity.sqlite3", Services{desktop.services(), pool}};

    Device() {
        auto db = connect(state.database_path, 5'000);
        check(store::apply_schema(db), "schema");
        // The same id goes into the metadata, the credential's identity and the key it is stored
        // under; the three must agree for the device to count as enrolled.
        const std::string device = "6a0f3c1e-2b4d-4c8e-9f10-7d2e5b8a9c01";
        check(store::write_metadata(db, "device_uuid", device), "device");
        // Says that the search rows are in place. That holds for the empty tables, and the
        // schema's triggers add the search rows for what is inserted later.
        check(db.exec("INSERT OR REPLACE INTO metadata VALUES('search_v2_ready','true')"), "marker");
        Credential c;
        c.secret = std::string(64, 'c');
        c.server = "https://ledora.test";
        c.last_clock = unix_seconds(system_clock().now());
        // 30 * 24 * 3600 = 2,592,000 seconds, so the credential runs for thirty days from now and
        // does not lapse during a run.
        c.until = c.last_clock + 30 * 24 * 3600;
        c.identity = {{"access", {"pos"}}, {"device_uuid", device}};
        credentials.put(kCredentialService, device, write_credential(c));
    }
};

// A Device filled with products 1 to n and a tenth as many customers; the searches only read it,
// so one instance can serve them all.
struct Catalog : Device {
    std::int64_t products = 0;
    explicit Catalog(std::int64_t n) : products(n) {
        auto db = connect(state.database_path);
        std::mt19937 rng(42);
        auto started = Clock_::now();
        insert_rows(db, "products", 1, n, product_row, rng);
        // Ten thousand products give 1,000 customers; the floor of 100 takes effect below 1,000
        // products.
        insert_rows(db, "customers", 1, std::max<std::int64_t>(n / 10, 100), customer_payload, rng);
        // Moves the rows from the WAL into the database file and empties the WAL, so the searches
        // do not have to read through a log as large as the catalog.
        check(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
        std::chrono::duration<double> took = Clock_::now() - started;
        // Goes to stderr to keep the benchmark results on stdout free of it.
        std::fprintf(stderr, "catalog of %lld products built in %.1f s\n", static_cast<long long>(n), took.count());
    }
};

// Builds the catalog for a size when it is first asked for and keeps it until the process ends, so
// all kinds of search at one size share the same data. The unique_ptr keeps the object in place,
// as its members refer to one another.
Catalog& catalog(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<Catalog>> made;
    auto& slot = made[n];
    if (!slot) slot = std::make_unique<Catalog>(n);
    return *slot;
}

// ---- searches -------------------------------------------------------------

struct Sample {
    // Entry i of each list belongs to the i-th query; `warm` is filled in a second pass over the
    // same queries.
    std::vector<double> command, bare, warm;
};

void report(benchmark::State& state, const Sample& s) {
    // With 400 samples the p50 is the sorted sample at index 0.5 * 399 + 0.5 = 200, and the p99
    // the one at index 395.
    double p50 = percentile(s.command, 0.5), bare50 = percentile(s.bare, 0.5), warm50 = percentile(s.warm, 0.5);
    state.counters["p50"] = p50;
    state.counters["p99"] = percentile(s.command, 0.99);
    state.counters["bare_p50"] = bare50;
    state.counters["bare_p99"] = percentile(s.bare, 0.99);
    state.counters["warm_p50"] = warm50;
    state.counters["warm_p99"] = percentile(s.warm, 0.99);
    // The ratio falls back to 0 where there is no bare time to divide by.
    state.counters["x_bare"] = bare50 > 0 ? p50 / bare50 : 0;
    state.counters["x_warm"] = warm50 > 0 ? p50 / warm50 : 0;
}

// The statements of one search with their texts bound, run bare: every row
// stepped and column 0 read as text.
struct BareQuery {
    // The SQL is held as a bare pointer, so it has to point at text that outlives the query, such
    // as the constants used by bare_for.
    std::vector<std::pair<const char*, std::vector<std::string>>> statements;

    // Without a cache each statement is prepared for the call and dropped afterwards. With one,
    // the first run fills it and later runs reuse entry k for statement k, so a cache may serve
    // only queries with the same list of statements.
    std::size_t run(store::Connection& db, std::vector<store::Statement>* cache) const {
        std::size_t rows = 0;
        for (std::size_t k = 0; k < statements.size(); ++k) {
            store::Statement local;
            store::Statement* stmt;
            if (cache && k < cache->size()) {
                stmt = &(*cache)[k];
                // Puts a reused statement back at its start so that it accepts new texts and runs
                // again.
                sqlite3_reset(stmt->get());
            } else {
                auto prepared = store::Statement::prepare(db, statements[k].first);
                if (!prepared) throw std::runtime_error(prepared.error());
                local = std::move(*prepared);
                stmt = &local;
            }
            // SQLite numbers its parameters from 1.
            int i = 1;
            for (const auto& p : statements[k].second) (void)stmt->bind_text(i++, p);
            while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
                // Keeps the compiler from dropping the read, so that the bare time includes
                // fetching the text.
                benchmark::DoNotOptimize(sqlite3_column_text(stmt->get(), 0));
                ++rows;
            }
            // Statements are added in order, so the new one lands at index k. It is moved only
            // after its rows have been read, as `stmt` still points at `local` until then.
            if (cache && k >= cache->size()) cache->push_back(std::move(local));
        }
        return rows;
    }
};

// The numeric value is part of the seed in BM_Search, so reordering the kinds changes which
// queries are drawn.
enum class Kind { Barcode, Prefix1, Prefix2, Prefix4, ThreeWords, Punctuation, Browse, CustomerName, CustomerMobile, CustomerDefault };

// `customers` chooses the command to call, and `category` and `browse` are passed on to the
// product search only.
struct Query {
    std::string text;
    std::optional<std::string> category;
    bool browse = false;
    bool customers = false;
};

// Ids are drawn from 1 to n, the range the catalog was filled with, so `n` must be the size of the
// catalog searched.
Query make_query(Kind kind, std::int64_t n, std::mt19937& rng) {
    const auto& v = vocab();
    std::uniform_int_distribution<std::int64_t> id(1, n);
    std::uniform_int_distribution<std::size_t> word(0, v.words.size() - 1);
    switch (kind) {
        case Kind::Barcode: return {barcode_of(id(rng))};
        // Maps a word index onto a letter: index 27 gives 27 % 26 = 1, the letter b.
        case Kind::Prefix1: return {std::string(1, "abcdefghijklmnopqrstuvwxyz"[word(rng) % 26])};
        case Kind::Prefix2: return {v.words[word(rng)].substr(0, 2)};
        case Kind::Prefix4: return {v.words[word(rng)].substr(0, 4)};
        case Kind::ThreeWords: {
            // Three words of some product's name as a cashier types them:
            // in another order, the last one unfinished.
            for (;;) {
                // Draws products until one has at least three words. A name of kalo, mine, rusa
                // becomes "Rusa kalo min".
                auto words = name_words(id(rng));
                if (words.size() < 3) continue;
                return {capitalised(words[2]) + " " + words[0] + " " + words[1].substr(0, 3)};
            }
        }
        case Kind::Punctuation: return {"-/."};
        case Kind::Browse: return {"", v.categories[word(rng) % v.categories.size()], true};
        case Kind::CustomerName: return {v.words[word(rng)].substr(0, 3), std::nullopt, false, true};
        // One or two digits after the 07 that every generated mobile starts with: 5 gives 075, and
        // 42 gives 0742.
        case Kind::CustomerMobile: return {"07" + std::to_string(word(rng) % 100), std::nullopt, false, true};
        case Kind::CustomerDefault: return {"", std::nullopt, false, true};
    }
    // Every kind returns above; this gives the function a value on the path the compiler still
    // considers possible.
    return {};
}

// Picks the statements and texts for a query from the same SQL constants and helpers the catalog
// provides, so both sides of the comparison do the same search. The normalised text is used
// without a check, so the query must be one that normalisation accepts.
BareQuery bare_for(const Query& q) {
    auto normalized = *catalog::normalize_search_query(q.text);
    BareQuery b;
    if (q.customers) {
        if (normalized.empty())
            b.statements.push_back({catalog::sql::kCustomersDefault, {}});
        else
            b.statements.push_back({catalog::sql::kCustomersPrefix, {normalized, catalog::upper_prefix_bound(normalized)}});
    } else if (normalized.empty()) {
        if (q.category.value_or("").empty())
            b.statements.push_back({catalog::sql::kBrowseAll, {}});
        else
            b.statements.push_back({catalog::sql::kBrowseCategory, {*q.category}});
    } else {
        // A product search with text runs two statements, the exact match and then the ranked one.
        // The ranked one has a parameter for the category, which gets an empty text when there is
        // none.
        b.statements.push_back({catalog::sql::kExact, {normalized}});
        b.statements.push_back({catalog::sql::kRanked,
                                {normalized, catalog::upper_prefix_bound(normalized),
                                 catalog::build_match_expression(normalized), q.category.value_or("")}});
    }
    return b;
}

// Times each query through the command and then bare, so that both meet the same state of the
// machine, and replays all queries on a warm connection at the end.
void BM_Search(benchmark::State& state, Kind kind, std::int64_t n) {
    // The first benchmark of a size builds the catalog here, before the loop, so the building is
    // in no sample.
    Catalog& cat = catalog(n);
    // The seed depends on size and kind alone, so repeated runs ask the same queries in the same
    // order.
    std::mt19937 rng(static_cast<unsigned>(n) + static_cast<unsigned>(kind));
    Sample s;
    std::vector<Query> queries;
    std::size_t items = 0;
    // The command and the bare statements on a connection of their own,
    // call by call, with no other connection open: as on the counter, each
    // search's connection is usually the only one.
    for (auto _ : state) {
        Query q = make_query(kind, n, rng);
        BareQuery bare = bare_for(q);
        queries.push_back(q);

        auto t = Clock_::now();
        Result<Json> answer = q.customers ? catalog::run_customer_search(cat.state, q.text)
                                          : catalog::run_product_search(cat.state, q.text, q.category, q.browse);
        // Read before the answer is checked or counted, so that work stays out of the sample.
        double command = ms_since(t);
        if (!answer) throw std::runtime_error(answer.error());
        // A customer search answers with the array itself, a product search with an object that
        // has the rows under "items".
        items += q.customers ? answer->size() : (*answer)["items"].size();
        // The library expects seconds: 2.5 ms is passed as 0.0025.
        state.SetIterationTime(command / 1000.0);
        s.command.push_back(command);

        t = Clock_::now();
        {
            // Opened inside the timed block and gone at its closing brace, before the clock is
            // read, so the sample covers opening and closing the connection, as the command has to
            // do both.
            auto db = connect(cat.state.database_path, catalog::kProductSearchBusyMs);
            benchmark::DoNotOptimize(bare.run(db, nullptr));
        }
        s.bare.push_back(ms_since(t));
    }
    // The same queries once more on one open connection with the statements
    // prepared: the statements' own cost.
    {
        auto warm_db = connect(cat.state.database_path, catalog::kProductSearchBusyMs);
        std::map<std::string, std::vector<store::Statement>> cache;
        for (const auto& q : queries) {
            BareQuery bare = bare_for(q);
            // The joined SQL texts name the list of statements. Queries of one kind can need
            // different lists, and each list gets a cache of its own, as BareQuery::run requires.
            // The key is built before the clock starts.
            std::string key;
            for (const auto& st : bare.statements) key += st.first;
            auto t = Clock_::now();
            benchmark::DoNotOptimize(bare.run(warm_db, &cache[key]));
            s.warm.push_back(ms_since(t));
        }
    }
    report(state, s);
    // Average number of rows per command call, which helps tell a fast search from one that finds
    // nothing.
    state.counters["rows"] = static_cast<double>(items) / static_cast<double>(state.iterations());
}

// ---- batch application ------------------------------------------------------

enum class Phase { Fresh, Unchanged, Renamed, Deleted };

// Both the payload and the hash carry the version: id 7 has the hash h0-7 at version 0 and h1-7 at
// version 1. The same ids at another version are therefore a change, and at the same version a
// repeat.
Json make_batch(std::int64_t first, std::int64_t count, int version) {
    Json changed = Json::object(), versions = Json::object();
    for (std::int64_t id = first; id < first + count; ++id) {
        std::string key = std::to_string(id);
        changed[key] = product_payload(id, version);
        versions[key] = "h" + std::to_string(version) + "-" + key;
    }
    return {{"group", "products"},
            {"changed", std::move(changed)},
            {"versions", std::move(versions)},
            {"deleted", Json::array()},
            {"policy", {{"version", 3}}},
            {"server_time", "2026-12-16T09:00:00+00:00"}};
}

// Has neither "changed" nor "versions", so code that takes a batch must ask whether they are
// there, as bare_apply does.
Json delete_batch(std::int64_t first, std::int64_t count) {
    Json ids = Json::array();
    for (std::int64_t id = first; id < first + count; ++id) ids.push_back(std::to_string(id));
    return {{"group", "products"}, {"deleted", std::move(ids)}, {"policy", {{"version", 3}}}};
}

// The same writes as apply_catalog_batch, with prepared statements and the
// payload texts ready: what SQLite itself needs for the batch.
double bare_apply(const std::filesystem::path& path, const Json& batch) {
    // All JSON is written out before the clock starts, so the bare time holds SQLite's work and
    // none of the serialisation.
    std::vector<std::tuple<std::string, std::string, std::string>> items;  // id, payload, hash
    if (batch.contains("changed"))
        for (auto& [id, item] : batch["changed"].items())
            items.emplace_back(id, write_json(item), batch["versions"][id].get<std::string>());
    std::vector<std::string> removed;
    if (batch.contains("deleted"))
        for (const auto& id : batch["deleted"]) removed.push_back(id.get<std::string>());
    std::string policy = write_json(batch["policy"]);

    // The clock covers opening the connection, because apply_catalog_batch is likewise given a
    // path and not an open connection.
    auto t = Clock_::now();
    auto db = connect(path, catalog::kBatchBusyMs);
    check(db.exec("PRAGMA temp_store=MEMORY"), "temp store");
    check(db.exec("BEGIN IMMEDIATE"), "begin");
    // The statements are declared after `db`, so they are destroyed before the connection they
    // belong to.
    auto lookup = *store::Statement::prepare(db, "SELECT hash FROM catalog_versions WHERE group_name=? AND item_id=?");
    auto write = *store::Statement::prepare(
        db, "INSERT INTO products(id,payload) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload");
    auto hash = *store::Statement::prepare(
        db, "INSERT INTO catalog_versions VALUES(?,?,?) ON CONFLICT(group_name,item_id) DO UPDATE SET hash=excluded.hash");
    auto remove = *store::Statement::prepare(db, "DELETE FROM products WHERE id=?");
    auto unhash = *store::Statement::prepare(db, "DELETE FROM catalog_versions WHERE group_name=? AND item_id=?");
    for (const auto& [id, payload, h] : items) {
        sqlite3_reset(lookup.get());
        (void)lookup.bind_text(1, "products");
        (void)lookup.bind_text(2, id);
        // An item whose stored hash equals the new one is skipped before any write. A repeated
        // batch thus costs one lookup per item and the policy row.
        if (sqlite3_step(lookup.get()) == SQLITE_ROW &&
            reinterpret_cast<const char*>(sqlite3_column_text(lookup.get(), 0)) == h)
            continue;
        sqlite3_reset(write.get());
        (void)write.bind_text(1, id);
        (void)write.bind_text(2, payload);
        check(write.run(), "write");
        sqlite3_reset(hash.get());
        (void)hash.bind_text(1, "products");
        (void)hash.bind_text(2, id);
        (void)hash.bind_text(3, h);
        check(hash.run(), "hash");
    }
    for (const auto& id : removed) {
        sqlite3_reset(remove.get());
        (void)remove.bind_text(1, id);
        check(remove.run(), "remove");
        // The hash goes with the product; if it stayed, the same item sent again would match it
        // and be skipped.
        sqlite3_reset(unhash.get());
        (void)unhash.bind_text(1, "products");
        (void)unhash.bind_text(2, id);
        check(unhash.run(), "unhash");
    }
    // The policy is written for every batch, even when no item has changed.
    auto meta = *store::Statement::prepare(db, "INSERT OR REPLACE INTO metadata VALUES(?,?)");
    (void)meta.bind_text(1, "policy");
    (void)meta.bind_text(2, policy);
    check(meta.run(), "policy");
    check(db.exec("COMMIT"), "commit");
    // The time is read before the locals are destroyed, so finalising the statements and closing
    // the connection are not in it.
    return ms_since(t);
}

void BM_Apply(benchmark::State& state, Phase phase, std::int64_t size) {
    // Two stores side by side: one for the engine, one for the bare writes.
    Device engine_store, bare_store;
    // Each iteration takes ids of its own: with a size of 1,000 the first uses 1 to 1000 and the
    // second 1001 to 2000. No iteration meets rows left by an earlier one, though the stores grow
    // as the run goes on.
    std::int64_t next = 1;
    std::vector<double> apply_ms, lock_ms, bare_ms;
    for (auto _ : state) {
        std::int64_t first = next;
        next += size;
        Json prepared;
        // Each phase starts from what the phase before it leaves.
        auto setup = [&](const Json& b) {
            // Setup goes to both stores, so that the engine and the bare writes start from the
            // same contents.
            check(catalog::apply_catalog_batch(engine_store.state.database_path, b), "setup");
            bare_apply(bare_store.state.database_path, b);
        };
        // Unchanged sends the same batch a second time, renamed sends the same ids at version 1,
        // and deleted removes what setup stored. Fresh needs no setup, since its ids are new.
        switch (phase) {
            case Phase::Fresh: prepared = make_batch(first, size, 0); break;
            case Phase::Unchanged:
                prepared = make_batch(first, size, 0);
                setup(prepared);
                break;
            case Phase::Renamed:
                setup(make_batch(first, size, 0));
                prepared = make_batch(first, size, 1);
                break;
            case Phase::Deleted:
                setup(make_batch(first, size, 0));
                prepared = delete_batch(first, size);
                break;
        }
        // Read after the setup, whose own locks would otherwise count towards the sample.
        std::int64_t held_before = g_watch.held_ns.load();
        auto t = Clock_::now();
        check(catalog::apply_catalog_batch(engine_store.state.database_path, prepared), "apply");
        double took = ms_since(t);
        // Has to be read before bare_apply runs, because the watch counts the locks of every
        // connection in the process. Nanoseconds over 1e6 are milliseconds: 3,500,000 becomes 3.5.
        lock_ms.push_back(static_cast<double>(g_watch.held_ns.load() - held_before) / 1e6);
        apply_ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
        bare_ms.push_back(bare_apply(bare_store.state.database_path, prepared));
    }
    double apply50 = percentile(apply_ms, 0.5), bare50 = percentile(bare_ms, 0.5);
    // Items over the median time in seconds: 1,000 items in 20 ms make 50,000 per second.
    state.counters["items_per_s"] = static_cast<double>(size) / (apply50 / 1000.0);
    state.counters["apply_p50"] = apply50;
    state.counters["lock_p50"] = percentile(lock_ms, 0.5);
    state.counters["bare_p50"] = bare50;
    state.counters["bare_items_per_s"] = static_cast<double>(size) / (bare50 / 1000.0);
    state.counters["x_bare"] = bare50 > 0 ? apply50 / bare50 : 0;
}

// ---- start-up with search rows to rebuild ---------------------------------

void BM_StartupRebuild(benchmark::State& state, std::int64_t n) {
    // A database whose products and customers were stored before the search
    // triggers existed: no search rows, no marker.
    test::TempDir dir;
    // Built once and copied for each round, as setting up the application changes the database it
    // works on.
    auto template_path = dir / "template.sqlite3";
    {
        auto db = connect(template_path);
        check(store::apply_schema(db), "schema");
        // Without these triggers the inserts below leave no search rows behind, which is the state
        // the rebuild has to start from.
        check(db.exec("DROP TRIGGER catalog_insert; DROP TRIGGER customer_insert;"), "triggers");
        std::mt19937 rng(9);
        insert_rows(db, "products", 1, n, product_row, rng);
        insert_rows(db, "customers", 1, n / 10, customer_payload, rng);
        // copy_file takes the main database file alone, so the rows must have left the WAL before
        // the copy is made.
        check(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    std::vector<double> runs;
    int round = 0;
    for (auto _ : state) {
        auto app_data = dir / ("app" + std::to_string(round++));
        std::filesystem::create_directories(app_data);
        std::filesystem::copy_file(template_path, app_data / "continuity.sqlite3");
        test::RecordingPlatform desktop;
        // Built before the clock starts, so only setup_application is timed. It is declared after
        // `desktop`, whose services it uses, and so is destroyed first.
        engine::Engine engine(desktop.services());
        auto t = Clock_::now();
        check(engine.setup_application(app_data, {"ledora-desktop"}), "setup");
        double took = ms_since(t);
        state.SetIterationTime(took / 1000.0);
        runs.push_back(took);
        // Opened after the time is taken. The check requires one search row per product by the
        // time setup_application has returned; otherwise the figure would describe a start-up that
        // skipped the work.
        auto db = connect(app_data / "continuity.sqlite3");
        auto count = store::count_search_products(db);
        if (!count || *count != n) throw std::runtime_error("search rows not rebuilt");
        std::filesystem::remove_all(app_data);
    }
    // With two rounds the index is 0.5 * 1 + 0.5 = 1, so the figure is the slower of the two.
    state.counters["startup_ms"] = percentile(runs, 0.5);
    // Products and customers together: 100,000 products make 110,000 rows.
    state.counters["rows_per_s"] = static_cast<double>(n + n / 10) / (percentile(runs, 0.5) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before anything can open a database, so that every connection of the run is watched.
    install_lock_watch();
    struct Named {
        const char* name;
        Kind kind;
    };
    const Named kinds[] = {{"barcode", Kind::Barcode},
                           {"prefix_1", Kind::Prefix1},
                           {"prefix_2", Kind::Prefix2},
                           {"prefix_4", Kind::Prefix4},
                           {"three_words", Kind::ThreeWords},
                           {"punctuation", Kind::Punctuation},
                           {"browse_category", Kind::Browse},
                           {"customer_name", Kind::CustomerName},
                           {"customer_mobile", Kind::CustomerMobile},
                           {"customer_default", Kind::CustomerDefault}};
    for (std::int64_t n : {10'000, 100'000, 500'000}) {
        for (const auto& k : kinds) {
            std::string name = std::string("search/") + k.name + "/" + std::to_string(n / 1000) + "k";
            // The largest catalog gets half the iterations. Registering only stores the arguments;
            // the catalog is built when one of its benchmarks runs, so sizes filtered out on the
            // command line cost nothing.
            register_timed(name, n >= 500'000 ? 200 : 400, BM_Search, k.kind, n);
        }
    }
    const std::pair<const char*, Phase> phases[] = {
        {"fresh", Phase::Fresh}, {"unchanged", Phase::Unchanged}, {"renamed", Phase::Renamed}, {"deleted", Phase::Deleted}};
    for (std::int64_t size : {1'000, 20'000}) {
        for (const auto& [pname, phase] : phases) {
            std::string name = std::string("apply/") + pname + "/" + std::to_string(size / 1000) + "k";
            // Large batches run three times and small ones fifteen. Each iteration adds its own
            // ids, so the count also sets how large the stores become.
            register_timed(name, size >= 20'000 ? 3 : 15, BM_Apply, phase, size);
        }
    }
    register_timed("startup_rebuild/100k", 2, BM_StartupRebuild, 100'000);
    return run_registered(argc, argv);
}
