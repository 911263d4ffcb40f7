/*
 * Prints the page through its window, or finds a stored sale, takes the invoice address the server
 * gave it and opens that in the browser after checking where it points.
 */
#include "sales/receipts.h"

#include "core/credential.h"
#include "store/store.h"

namespace ledora::sales {

Result<Json> print_receipt(PageWindow* window) {
    if (!window || !window->print_page()) return fail("Printer could not be opened.");
    return Json(nullptr);
}

Result<Json> final_invoice(AppState& s, const std::string& sale_id) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto credential = check_offline_access(s, *db);
    if (!credential) return fail(credential.error());
    auto sales = store::list_payloads(*db, store::PayloadTable::Sales);
    if (!sales) return fail(sales.error());

    const Json* sale = nullptr;
    for (const Json& record : *sales) {
        if (json_string(record, "sale_uuid") == sale_id) {
            sale = &record;
            break;
        }
    }
    if (!sale) return fail("Sale unavailable.");
    // The sync pass stores `canonical` only with a SYNCED answer, so a sale still in the queue has
    // no address here.
    auto url = json_string(json_member(*sale, "canonical"), "final_invoice_url");
    if (!url) return fail("This sale is waiting to synchronize.");
    // The added slash ends the server's name; without it, a longer host name that merely begins
    // the same way would match.
    if (!url->starts_with(credential->server + "/"))
        return fail("Invoice destination is outside this server.");
    if (!s.services.urls.get().open(*url)) return fail("Invoice could not be opened.");
    return Json(nullptr);
}

}  // namespace ledora::sales
