#include "sales/drafts.h"

#include "core/credential.h"
#include "platform/platform.h"
#include "sales/pricing.h"
#include "sales/values.h"
#include "store/store.h"

#include <algorithm>

namespace ledora::sales {

namespace {

// The stored line a new line is carried forward from: the first element of
// the stored draft's lines with the same variation id.
const Json* stored_line(const std::optional<Json>& stored, std::int64_t variation_id) {
    if (!stored || !stored->is_object()) return nullptr;
    auto it = stored->find("lines");
    if (it == stored->end() || !it->is_array()) return nullptr;
    for (const Json& line : *it) {
        if (!line.is_object()) continue;
        if (as_int64(json_member(line, "variation_id")) == variation_id) return &line;
    }
    return nullptr;
}

// One line of the new draft, from the page's input, the cached product and
// the stored draft.
Result<Json> build_line(store::Connection& db, const Json& input, const std::optional<Json>& stored, const Json& pos,
                        const Json& identity, const Clock& clock) {
    auto variation_id = as_int64(json_member(input, "variation_id"));
    if (!variation_id) return fail("Choose a product.");
    auto product = store::query_product_payload(db, std::to_string(*variation_id));
    if (!product || !*product) return fail("This product is not cached.");
    auto parsed = read_json(**product);
    // The catalog stores objects only; anything else cannot take a line's keys.
    if (!parsed || !parsed->is_object()) return fail("Invalid cached product.");

    const Json* carried = stored_line(stored, *variation_id);
    Json line = carried ? *carried : std::move(*parsed);
    line["quantity"] = json_member(input, "quantity");
    if (json_member(line, "catalog_unit_price").is_null()) line["catalog_unit_price"] = json_member(line, "unit_price");

    const Json edit_price = json_member(input, "edit_price");
    const Json edit_discount = json_member(input, "edit_discount");
    if (!edit_price.is_null()) {
        if (auto rc = apply_price_edit(line, edit_price, pos, identity, clock); !rc) return fail(rc.error());
    }
    if (!edit_discount.is_null()) apply_discount_edit(line, edit_discount);
    if (!edit_price.is_null() || !edit_discount.is_null()) {
        if (auto rc = reprice_line(line, pos); !rc) return fail(rc.error());
    }
    return line;
}

}  // namespace

std::optional<Json> parse_stored_draft(std::string_view text) { return read_json(text); }

Json default_sale_discount() { return Json{{"discount_type", "fixed"}, {"discount_amount", "0"}}; }

Result<Json> save_draft(AppState& s, const std::optional<std::string>& id, const Json& lines, const Json& customer,
                        bool held, const std::optional<Json>& discount) {
    auto guard = s.store_lock.lock();
    if (!guard) return fail(guard.error());
    auto db = open_store(s);
    if (!db) return fail(db.error());
    if (auto access = check_offline_access(s, *db); !access) return fail(access.error());

    std::string draft_id = id ? *id : platform::new_uuid();

    auto credential = check_offline_access(s, *db);
    if (!credential) return fail(credential.error());
    auto policy = store::read_metadata(*db, "policy");
    if (!policy) return fail(policy.error());
    const Json pos = json_member(*policy, "pos");

    auto stored_text = store::load_sale_draft(*db, draft_id);
    if (!stored_text) return fail("Draft unavailable.");
    std::optional<Json> stored = *stored_text ? parse_stored_draft(**stored_text) : std::nullopt;

    if (!lines.is_array()) return fail("Invalid sale lines.");
    // One line past the most a sale holds is enough for the count check of
    // the pricing to refuse the list, so no more are read: a page never has
    // more than one line past the limit (the line it is adding), and for it
    // each line's own failure still comes first, in the order of the lines.
    const std::size_t read = std::min(lines.size(), kMaxSaleLines + 1);
    Json new_lines = Json::array();
    for (std::size_t i = 0; i < read; ++i) {
        auto line = build_line(*db, lines[i], stored, pos, credential->identity, s.services.clock.get());
        if (!line) return fail(line.error());
        new_lines.push_back(std::move(*line));
    }

    const Json sale_discount = discount ? *discount : default_sale_discount();
    auto total = price_lines(new_lines, sale_discount, pos);
    if (!total) return fail(total.error());

    auto notes = json_string(sale_discount, "notes");
    Json draft{
        {"id", draft_id},
        {"lines", std::move(new_lines)},
        {"customer_id", customer},
        {"held", held},
        {"total", format_amount(*total)},
        {"discount_type", json_member(sale_discount, "discount_type")},
        {"discount_amount", json_member(sale_discount, "discount_amount")},
        {"notes", notes ? first_code_points(*notes, kMaxNotesCodePoints) : std::string()},
    };

    auto stmt = store::Statement::prepare(
        *db, "INSERT INTO sale_drafts(id,payload) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload");
    if (!stmt || !stmt->bind_text(1, draft_id) || !stmt->bind_text(2, write_json(draft)) || !stmt->run())
        return fail("Draft could not be saved.");
    return draft;
}

Result<Json> cancel_draft(AppState& s, const std::string& id) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    if (auto access = check_offline_access(s, *db); !access) return fail(access.error());
    if (!store::delete_sale_draft(*db, id)) return fail("Draft could not be cancelled.");
    return Json(nullptr);
}

}  // namespace ledora::sales
