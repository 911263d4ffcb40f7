/*
 * Answers product and customer searches and the category list from the local store. The run_
 * functions open a connection, check offline access and only then hand over to a query function
 * that works on an open connection. Search text is normalised first, then bound as an exact value,
 * as a prefix range or as a full-text expression, and rows come back as parsed JSON payloads. A
 * query's SQLite error text is replaced by a fixed sentence before a run_ function answers.
 */
#include "catalog/search.h"

#include "base/unicode.h"
#include "catalog/connection.h"
#include "catalog/search_sql.h"
#include "core/credential.h"
#include "store/store.h"

#include <chrono>

namespace ledora::catalog {

namespace {

constexpr const char* kSearchUnavailable = "Search unavailable. Try a shorter product name.";
constexpr const char* kCustomerSearchUnavailable = "Customer search unavailable.";
constexpr std::size_t kMaxMatchWords = 8;

Json to_array(std::vector<Json> rows) {
    Json out = Json::array();
    for (auto& row : rows) out.push_back(std::move(row));
    return out;
}

}  // namespace

std::optional<std::string> normalize_search_query(std::string_view text) {
    std::u32string lower = to_lower(decode_utf8(trim_unicode_white_space(text)));
    // Measured after lower-casing, which can lengthen a text: the full mapping of U+0130 is two
    // code points, so 100 of them become 200 and are refused.
    if (lower.size() > kMaxSearchLength) return std::nullopt;
    return encode_utf8(lower);
}

std::string upper_prefix_bound(std::string_view normalized) {
    std::string bound(normalized);
    // UTF-8 bytes sort in code point order and U+10FFFF is the highest code point, so "ab" gives a
    // bound above "abz" and below "ac".
    append_utf8(bound, U'\U0010FFFF');
    return bound;
}

// For example, `red t-shirt` becomes `"red"* AND "tshirt"*`. Keeping only letters and digits also
// keeps quotation marks out of a word, so none can end its quoted term early.
std::string build_match_expression(std::string_view normalized) {
    std::string out;
    std::size_t words = 0;
    std::u32string cps = decode_utf8(normalized);
    std::size_t i = 0;
    while (i < cps.size() && words < kMaxMatchWords) {
        while (i < cps.size() && is_unicode_white_space(cps[i])) ++i;
        std::string word;
        for (; i < cps.size() && !is_unicode_white_space(cps[i]); ++i)
            if (is_alphanumeric(cps[i])) append_utf8(word, cps[i]);
        // Trailing white space or a word of punctuation alone adds no term and does not count
        // towards the eight.
        if (word.empty()) continue;
        if (words++) out += " AND ";
        out += '"';
        out += word;
        out += "\"*";
    }
    // A text such as "--" still reaches MATCH in kRanked, so it gets a well-formed term in place
    // of an empty expression.
    if (words == 0) return "\"no_token_available\"";
    return out;
}

Result<Json> map_search_row(const store::Statement& row) {
    auto text = row.column_text(0);
    if (!text) return fail(text.error());
    auto value = read_json(*text);
    // An unreadable payload becomes a null entry and does not fail the rows around it.
    return value ? std::move(*value) : Json(nullptr);
}

Result<std::vector<Json>> query_search_rows(store::Connection& db, std::string_view sql,
                                            std::initializer_list<std::string_view> params) {
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt) return fail(stmt.error());
    // SQLite treats an unbound parameter as NULL, and a comparison with NULL matches no row, so a
    // missing text would look like an empty result. A repeated number counts once: kRanked uses ?1
    // several times and still takes four texts.
    if (stmt->parameter_count() != static_cast<int>(params.size()))
        return fail("statement expects " + std::to_string(stmt->parameter_count()) + " parameters");
    int index = 1;
    for (auto p : params)
        if (auto rc = stmt->bind_text(index++, p); !rc) return fail(rc.error());
    std::vector<Json> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto value = map_search_row(*stmt);
        if (!value) return fail(value.error());
        rows.push_back(std::move(*value));
    }
    return rows;
}

Result<Json> search_products_on(store::Connection& db, std::string_view query,
                                const std::optional<std::string>& category, bool browse) {
    // The clock covers normalising, querying and parsing; run_product_search has opened the
    // connection and checked access before it starts.
    auto started = std::chrono::steady_clock::now();
    auto normalized = normalize_search_query(query);
    if (!normalized) return fail(kSearchUnavailable);
    const std::string cat = category.value_or(std::string());

    std::vector<Json> items, exact;
    // A blank text lists products by name when browsing and finds nothing otherwise; `exact` stays
    // empty either way.
    if (normalized->empty()) {
        if (browse) {
            auto rows = cat.empty() ? query_search_rows(db, sql::kBrowseAll, {}) : query_search_rows(db, sql::kBrowseCategory, {cat});
            if (!rows) return fail(kSearchUnavailable);
            items = std::move(*rows);
        }
    } else {
        // The exact list disregards the category, so a matching barcode or sku is answered under
        // any filter; only the ranked list is narrowed.
        auto exact_rows = query_search_rows(db, sql::kExact, {*normalized});
        if (!exact_rows) return fail(kSearchUnavailable);
        exact = std::move(*exact_rows);
        std::string bound = upper_prefix_bound(*normalized);
        std::string match = build_match_expression(*normalized);
        auto ranked = query_search_rows(db, sql::kRanked, {*normalized, bound, match, cat});
        if (!ranked) return fail(kSearchUnavailable);
        items = std::move(*ranked);
    }

    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    Json answer = Json::object();
    answer["items"] = to_array(std::move(items));
    answer["exact"] = to_array(std::move(exact));
    answer["elapsed_ms"] = elapsed.count();
    return answer;
}

Result<Json> run_product_search(const AppState& s, const std::string& query,
                                const std::optional<std::string>& category, bool browse) {
    auto db = store::open_store_at(s.database_path, kProductSearchBusyMs, "Catalog unavailable.", "Catalog busy.");
    if (!db) return fail(db.error());
    if (auto access = check_offline_access(s, *db); !access) return fail(access.error());
    return search_products_on(*db, query, category, browse);
}

Result<std::vector<Json>> query_customers(store::Connection& db, std::string_view query) {
    auto normalized = normalize_search_query(query);
    if (!normalized) return fail("search text longer than 128 characters");
    if (normalized->empty()) return query_search_rows(db, sql::kCustomersDefault, {});
    // The temporary bound lives until this full expression ends, so the view of it in the list
    // stays valid during the call.
    return query_search_rows(db, sql::kCustomersPrefix, {*normalized, upper_prefix_bound(*normalized)});
}

Result<Json> run_customer_search(const AppState& s, const std::string& query) {
    auto db = store::open_store_at(s.database_path, kCustomerSearchBusyMs, "Customers unavailable.",
                                   "Customers unavailable.");
    if (!db) return fail(db.error());
    if (auto access = check_offline_access(s, *db); !access) return fail(access.error());
    auto rows = query_customers(*db, query);
    if (!rows) return fail(kCustomerSearchUnavailable);
    return to_array(std::move(*rows));
}

Result<std::vector<std::string>> list_categories(store::Connection& db) {
    auto stmt = store::Statement::prepare(db, sql::kCategories);
    if (!stmt) return fail("Categories unavailable.");
    std::vector<std::string> names;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail("Categories unavailable.");
        if (!*more) break;
        auto name = stmt->column_text(0);
        if (!name) return fail("Categories unavailable.");
        names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace ledora::catalog
