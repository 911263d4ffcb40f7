// Local product and customer search and the category list, answered from
// the search tables that the catalog's triggers keep in step.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "store/sqlite.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledora::catalog {

// The longest normalised search text, in code points.
inline constexpr std::size_t kMaxSearchLength = 128;

// Trims Unicode white space, lower-cases fully; nullopt when more than 128
// code points remain.
std::optional<std::string> normalize_search_query(std::string_view text);

// The normalised text followed by U+10FFFF: with the text itself, the
// half-open byte range of the values that begin with it.
std::string upper_prefix_bound(std::string_view normalized);

// The full-text query: up to 8 white-space separated words, each kept to its
// letters and digits, written as "word"* and joined with " AND ";
// "no_token_available" (quoted) when no word is left.
std::string build_match_expression(std::string_view normalized);

// Column 0 of a row parsed as JSON (null for text that is not JSON); a value
// that is not text fails.
Result<Json> map_search_row(const store::Statement& row);

// Prepares the statement, binds the texts in order (their number must match
// the statement's), and answers every row through map_search_row. SQLite's
// text (or the mismatch) on failure.
Result<std::vector<Json>> query_search_rows(store::Connection& db, std::string_view sql,
                                            std::initializer_list<std::string_view> params);

// search_products behind the offline access check: opens its own connection
// (3 s busy timeout), checks, then searches. ProductSearchResult or the
// operator's sentence.
Result<Json> run_product_search(const AppState& s, const std::string& query,
                                const std::optional<std::string>& category, bool browse);
// The search itself, on an open connection: {items, exact, elapsed_ms}, or
// "Search unavailable. Try a shorter product name.".
Result<Json> search_products_on(store::Connection& db, std::string_view query,
                                const std::optional<std::string>& category, bool browse);

// search_customers behind the offline access check: its own connection (5 s
// busy timeout), the check, then query_customers.
Result<Json> run_customer_search(const AppState& s, const std::string& query);
// Up to 25 customer payloads: the default list for a blank text, else those
// whose name, mobile or code begins with it. The failure's text is only a
// diagnostic; callers answer "Customer search unavailable.".
Result<std::vector<Json>> query_customers(store::Connection& db, std::string_view query);

// The distinct non-empty product categories in byte order, at most 100, or
// "Categories unavailable.".
Result<std::vector<std::string>> list_categories(store::Connection& db);

}  // namespace ledora::catalog
