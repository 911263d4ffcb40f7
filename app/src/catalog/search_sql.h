// The statements of the local searches, word for word. The searches run
// them; the benchmark runs them bare beside the searches.
#pragma once

namespace ledora::catalog::sql {

// The search tables hold numeric ids while products are matched by text. The cast stands on the
// search side, which leaves p.id bare so that an index on it can serve the join.
inline constexpr const char* kBrowseAll =
    "SELECT p.payload FROM product_search i JOIN products p ON p.id=CAST(i.id AS TEXT) ORDER BY i.name LIMIT 50";
inline constexpr const char* kBrowseCategory =
    "SELECT p.payload FROM product_search i JOIN products p ON p.id=CAST(i.id AS TEXT) WHERE i.category=? ORDER BY "
    "i.name LIMIT 50";
// UNION drops duplicates, so a product whose barcode and sku both equal the text appears once.
inline constexpr const char* kExact =
    "SELECT p.payload FROM product_search i JOIN products p ON p.id=CAST(i.id AS TEXT) WHERE i.id IN (SELECT id FROM "
    "product_search WHERE barcode=?1 UNION SELECT id FROM product_search WHERE sku=?1) LIMIT 51";
// Each branch is wrapped in its own SELECT because SQLite takes LIMIT only at the end of a
// compound one; the caps keep a short prefix to at most 250 candidates. min(rank) leaves each
// product its best match: a sku equal to the text is found with ranks 1 and 2 and keeps 1. An
// empty ?4 switches the category filter off.
inline constexpr const char* kRanked =
    "WITH candidates AS (\n"
    "      SELECT * FROM (SELECT id,0 AS rank FROM product_search WHERE barcode=?1 LIMIT 50)\n"
    "      UNION ALL SELECT * FROM (SELECT id,1 AS rank FROM product_search WHERE sku=?1 LIMIT 50)\n"
    "      UNION ALL SELECT * FROM (SELECT id,2 AS rank FROM product_search WHERE sku>=?1 AND sku<?2 ORDER BY sku "
    "LIMIT 50)\n"
    "      UNION ALL SELECT * FROM (SELECT id,3 AS rank FROM product_search WHERE name>=?1 AND name<?2 ORDER BY name "
    "LIMIT 50)\n"
    "      UNION ALL SELECT * FROM (SELECT rowid,4 AS rank FROM product_fts WHERE product_fts MATCH ?3 LIMIT 50)\n"
    "    ), ranked AS (SELECT id,min(rank) AS rank FROM candidates GROUP BY id)\n"
    "    SELECT p.payload FROM ranked r JOIN product_search i ON i.id=r.id JOIN products p ON p.id=CAST(i.id AS TEXT) "
    "WHERE (?4='' OR i.category=?4) ORDER BY r.rank,i.name,i.id LIMIT 50";

// Rows with the highest is_default come first, then names in order.
inline constexpr const char* kCustomersDefault =
    "SELECT p.payload FROM customer_search i JOIN customers p ON p.id=CAST(i.id AS TEXT) ORDER BY i.is_default "
    "DESC,i.name LIMIT 25";
// Up to 25 ids per column are merged, and UNION keeps a customer who matches by both name and code
// from appearing twice.
inline constexpr const char* kCustomersPrefix =
    "WITH ids AS (SELECT * FROM (SELECT id FROM customer_search WHERE name>=?1 AND name<?2 LIMIT 25) UNION SELECT * "
    "FROM (SELECT id FROM customer_search WHERE mobile>=?1 AND mobile<?2 LIMIT 25) UNION SELECT * FROM (SELECT id "
    "FROM customer_search WHERE code>=?1 AND code<?2 LIMIT 25)) SELECT p.payload FROM ids JOIN customers p ON "
    "p.id=CAST(ids.id AS TEXT) LIMIT 25";

inline constexpr const char* kCategories =
    "SELECT DISTINCT category FROM product_search WHERE category<>'' ORDER BY category LIMIT 100";

}  // namespace ledora::catalog::sql
