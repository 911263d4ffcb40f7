// The back office's reads, GET /continuity/api/v1/workspace/<resource>: a
// small answer for each view, made from what the server already keeps (the
// catalog, the policy, the register sessions, the decided commands and the
// accepted sales). Every read needs the device's bearer.
#include "impl.h"

#include <algorithm>
#include <cctype>

namespace sim {

namespace {

// Registers the wildcard route and also gives the length cut from a request path to get the
// resource name, so both uses stay in step when the path changes.
constexpr const char* kWorkspacePath = "/continuity/api/v1/workspace/";
// The most rows one page carries. page_of needs one more matching row than this before it reports
// a further page.
constexpr std::size_t kPage = 25;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// of a UTF-8 name can be. The text is changed byte by byte, so multi-byte letters are not folded
// as letters.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An absent parameter and an empty one look the same to callers, which read both as "not given".
std::string param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// The `after` cursor: a decimal id, 0 when absent or not a number.
std::int64_t after_id(const httplib::Request& req) {
    // std::stoll throws for "abc" and for a number too large for 64 bits, and both start again at
    // the first page. It stops at the first character that is no digit, so "12abc" reads as 12.
    try {
        return req.has_param("after") ? std::stoll(req.get_param_value("after")) : 0;
    } catch (...) {
        return 0;
    }
}

// One page of rows (each with a numeric `id`, in id order) after the
// cursor whose `field` holds `q` (any case); {data, next_cursor}.
Json page_of(const std::vector<Json>& rows, const httplib::Request& req, const char* field = "name") {
    const std::string q = lower(param(req, "q"));
    const std::int64_t after = after_id(req);
    Json data = Json::array();
    bool more = false;
    for (const auto& row : rows) {
        // A row whose id is missing, null or not an integer is left out, because the cursor could
        // not step past it.
        const Json id = row.value("id", Json(nullptr));
        if (!id.is_number_integer() || id.get<std::int64_t>() <= after) continue;
        const Json text = row.value(field, Json(""));
        // With a search text, a row whose field is no string is dropped; without one the field is
        // not looked at.
        if (!q.empty() && (!text.is_string() || lower(text.get<std::string>()).find(q) == std::string::npos)) continue;
        // Tested before the push, so `more` needs a 26th matching row. With exactly 25 matches the
        // cursor is null; with 26 it is the id of the 25th, and the next request resumes after
        // that one.
        if (data.size() == kPage) {
            more = true;
            break;
        }
        data.push_back(row);
    }
    // When `more` is set the page is full, so back() has a row to read. The id is copied here,
    // before `data` is moved into the answer.
    Json next = more ? data.back()["id"] : Json(nullptr);
    return Json{{"data", std::move(data)}, {"next_cursor", std::move(next)}};
}

// Steps through the group with next_after, starting from 0, until it yields no id. A group the
// catalog does not have gives an empty list, which page_of answers as no data and a null cursor.
std::vector<Json> group_rows(const Server::Impl& impl, const char* name) {
    std::vector<Json> rows;
    const CatalogGroup* g = impl.catalog.group(name);
    if (!g) return rows;
    for (auto id = g->next_after(0); id; id = g->next_after(*id)) rows.push_back(g->payload(*id));
    return rows;
}

// The device's accepted sales as history rows, newest id last.
std::vector<Json> sale_rows(const Server::Impl& impl) {
    std::vector<Json> rows;
    for (const auto& s : impl.sales.sales) {
        const Json& c = s.canonical;
        // `name` repeats the invoice number because page_of searches `name` by default, so q finds
        // a sale by its invoice. The record is read through a const reference, where operator[]
        // cannot add a missing key: the canonical sale must hold the keys read here.
        rows.push_back(Json{{"customer_id", c["customer_id"]},
                            {"date", c["accepted_at"]},
                            {"id", c["transaction_id"]},
                            {"invoice_no", c["invoice_no"]},
                            {"name", c["invoice_no"]},
                            {"offline_reference", c["offline_reference"]},
                            {"sale_uuid", c["sale_uuid"]},
                            {"total", c["total"]},
                            {"type", "sell"}});
    }
    return rows;
}

// The accepted offline cash purchases as history rows.
std::vector<Json> purchase_rows(const Server::Impl& impl) {
    std::vector<Json> rows;
    for (const auto& c : impl.sales.commands) {
        // A missing status reads as null, which differs from "SYNCED", so a command without a
        // decision is skipped like a refused one.
        if (c.command_type != "CREATE_CASH_PURCHASE" || c.answer.value("status", Json()) != "SYNCED") continue;
        const Json& result = c.answer["result"];
        const Json& p = c.envelope["payload"];
        // Members missing from the result or the payload become null instead of stopping the list,
        // though page_of then drops a row without an id. `name` holds the offline reference so
        // that q can search it.
        rows.push_back(Json{{"command_uuid", c.command_uuid},
                            {"date", result.value("accepted_at", Json(nullptr))},
                            {"id", result.value("transaction_id", Json(nullptr))},
                            {"name", p.value("offline_reference", Json(""))},
                            {"offline_reference", p.value("offline_reference", Json(nullptr))},
                            {"total", p.value("total", Json(nullptr))},
                            {"type", "purchase"}});
    }
    return rows;
}

// The sum of the accepted sales' totals.
std::string sales_total(const Server::Impl& impl) {
    // Amounts are added as integers counting ten-thousandths, which avoids floating-point
    // rounding: "12.5000" and "0.2500" are 125000 + 2500 = 127500, written "12.7500". A total that
    // does not parse adds nothing.
    std::int64_t sum = 0;
    for (const auto& s : impl.sales.sales)
        if (auto t = detail::parse_amount(s.canonical.value("total", Json(nullptr)))) sum += *t;
    return detail::format_amount(sum);
}

// The device's register shifts, newest first, and the commands the server
// has counted into their expected cash.
Json register_history(const Server::Impl& impl, const std::string& device_uuid) {
    Json rows = Json::array();
    Json accepted = Json::array();
    for (const auto& s : impl.sales.sessions) {
        // Shifts of other devices are skipped before anything is collected, so neither their rows
        // nor their commands reach this device.
        if (s.device_uuid != device_uuid) continue;
        // An empty text goes out as null, so the reader need not treat "" as a date or an amount.
        auto text_or_null = [](const std::string& t) { return t.empty() ? Json(nullptr) : Json(t); };
        // Inserting at the front turns the stored order round: sessions kept as A, B, C come out
        // as C, B, A. The accepted commands below are appended instead, so they keep the stored
        // order, with all of the device's shifts in one flat list.
        rows.insert(rows.begin(), Json{{"account_id", s.account_id},
                                       {"closed_at", text_or_null(s.closed_at)},
                                       {"counted_cash", text_or_null(s.counted_cash)},
                                       {"expected", s.expected_cash},
                                       {"id", s.server_register_id},
                                       {"opened_at", s.opened_at},
                                       {"opening_cash", s.opening_cash},
                                       {"register_session_uuid", s.register_session_uuid},
                                       {"status", s.open ? "open" : "closed"}});
        for (const auto& id : s.accepted_commands) accepted.push_back(id);
    }
    return Json{{"accepted_commands", std::move(accepted)}, {"data", std::move(rows)}};
}

// Compares a text field directly and an integer field by its decimal form, so id 9001 matches
// "9001" but not "09001". The first match wins. The row is returned as a copy, which lets callers
// pass a temporary list and keep the result.
std::optional<Json> find_by(const std::vector<Json>& rows, const char* field, const std::string& value) {
    for (const auto& row : rows) {
        const Json v = row.value(field, Json(nullptr));
        if ((v.is_string() && v.get<std::string>() == value) || (v.is_number_integer() && std::to_string(v.get<std::int64_t>()) == value))
            return row;
    }
    return std::nullopt;
}

// ---- return sources and invoices ---------------------------------------------------

// A source document as the return dialogs read it, with the fingerprint of
// everything else in it.
Json with_fingerprint(Json doc) {
    // An assignment evaluates its right side first (since C++17), so the dump is taken before the
    // new key exists in `doc`. Adding the key in an earlier statement would put it into its own
    // hash. Callers therefore pass the document complete, as a member added later would not be
    // covered.
    doc["source_fingerprint"] = detail::sha256_hex(detail::dump(doc));
    return doc;
}

// Gives null when the policy is not an object, or when it has no location or the location no id.
Json location_id(const Server::Impl& impl) {
    const Json& policy = impl.catalog.policy;
    return policy.is_object() ? policy.value("location", Json::object()).value("id", Json(nullptr)) : Json(nullptr);
}

// One sample document line of the catalog's product, its price under
// `price_key` taken from the product's `product_key`.
Json sample_line(const Server::Impl& impl, std::int64_t line_id, std::int64_t variation_id, std::int64_t quantity,
                 const char* price_key, const char* product_key, const Json& extra = Json::object()) {
    // Without a products group the line is still built from an empty product: blank name and sku,
    // and a price of "0.0000".
    const CatalogGroup* products = impl.catalog.group("products");
    Json product = products ? products->payload(variation_id) : Json::object();
    // Whole units become ten-thousandths before formatting: 2 gives 20000, written "2.0000".
    const std::string qty = detail::format_amount(quantity * 10000);
    Json line{{"eligible_quantity", qty},
              {"id", line_id},
              {"name", product.value("name", Json(""))},
              {"quantity", qty},
              {"sku", product.value("sku", Json(""))},
              {price_key, product.value(product_key, Json("0.0000"))},
              {"variation_id", variation_id}};
    // Copied last, so a member of `extra` replaces a line member of the same name.
    for (auto& [k, v] : extra.items()) line[k] = v;
    return line;
}

// The sum of quantity x price over the lines, as an amount text.
std::string lines_total(const Json& lines, const char* price_key) {
    std::int64_t sum = 0;
    for (const auto& line : lines) {
        auto q = detail::parse_amount(line.value("quantity", Json(nullptr)));
        auto p = detail::parse_amount(line.value(price_key, Json(nullptr)));
        // Both factors count ten-thousandths, so their product is 10000 times too large and is
        // divided once: 2.0000 x 3.5000 is 20000 * 35000 / 10000 = 70000, written "7.0000". The
        // division drops whatever lies beyond the fourth decimal, line by line. A line lacking a
        // readable quantity or price adds nothing.
        if (q && p) sum += *q * *p / 10000;
    }
    return detail::format_amount(sum);
}

// The business's earlier sales that the demo offers for returns and
// receipts; they were not made on this device. INV-S9002 carries a
// percentage written 10.0, which a page hands back as 10: its offline
// return shows the number-form refusal.
std::vector<Json> sample_sales(const Server::Impl& impl) {
    struct Sample {
        std::int64_t id;
        std::int64_t customer;
        std::vector<std::pair<std::int64_t, std::int64_t>> items;  // variation, quantity
        // On credit the whole total is still due; otherwise the due amount is "0.0000", which
        // keeps the sale out of the invoices offered for a payment.
        bool credit;
        // Members added to every line of this sale by sample_line.
        Json extra;
    } samples[] = {
        {9001, 2, {{1, 2}, {2, 1}}, false, Json::object()},
        {9002, 3, {{3, 1}}, true, Json{{"discount_percent", 10.0}}},
        {9003, 2, {{4, 3}}, true, Json::object()},
    };
    std::vector<Json> out;
    for (const auto& sample : samples) {
        Json lines = Json::array();
        std::int64_t n = 0;
        for (auto [variation, quantity] : sample.items)
            lines.push_back(sample_line(impl, sample.id * 100 + ++n, variation, quantity, "unit_price", "unit_price_inc_tax", sample.extra));
        // Worked out before `lines` is moved into the document below, which would leave nothing to
        // add up.
        const std::string total = lines_total(lines, "unit_price");
        out.push_back(with_fingerprint(Json{{"customer_id", sample.customer},
                                            {"date", "2026-12-01"},
                                            {"due", sample.credit ? total : "0.0000"},
                                            {"id", sample.id},
                                            {"invoice_no", "INV-S" + std::to_string(sample.id)},
                                            {"lines", std::move(lines)},
                                            {"location_id", location_id(impl)},
                                            {"total", total},
                                            {"type", "sell"}}));
    }
    return out;
}

// The earlier purchase bills of the demo, from two suppliers.
std::vector<Json> sample_purchases(const Server::Impl& impl) {
    struct Sample {
        std::int64_t id;
        std::int64_t supplier;
        // Variation and quantity, as in sample_sales: bill 9101 has 12 of variation 5 and 6 of
        // variation 6.
        std::vector<std::pair<std::int64_t, std::int64_t>> items;
        bool credit;
    } samples[] = {
        {9101, 1, {{5, 12}, {6, 6}}, true},
        {9102, 2, {{11, 24}}, false},
    };
    std::vector<Json> out;
    for (const auto& sample : samples) {
        Json lines = Json::array();
        std::int64_t n = 0;
        for (auto [variation, quantity] : sample.items)
            lines.push_back(sample_line(impl, sample.id * 100 + ++n, variation, quantity, "price", "unit_price"));
        // The lines were built with the key `price`, not `unit_price` as on sales, so the sum must
        // ask for that same key. Under another key no price would be found and the total would be
        // zero.
        const std::string total = lines_total(lines, "price");
        out.push_back(with_fingerprint(Json{{"date", "2026-11-20"},
                                            {"due", sample.credit ? total : "0.0000"},
                                            {"id", sample.id},
                                            {"invoice_no", "PB-S" + std::to_string(sample.id)},
                                            {"lines", std::move(lines)},
                                            {"location_id", location_id(impl)},
                                            {"supplier_id", sample.supplier},
                                            {"total", total},
                                            {"type", "purchase"}}));
    }
    return out;
}

// The return source of a sale accepted from a device.
Json device_sale_source(const Server::Impl& impl, const Sales::Sale& sale) {
    // Builds the same shape as sample_sales, so that find_source and invoice_rows can treat both
    // alike. If the record's lines are not an array, the document keeps an empty list.
    const Json& c = sale.canonical;
    Json lines = Json::array();
    std::int64_t n = 0;
    if (c["lines"].is_array())
        for (const auto& line : c["lines"]) {
            const Json quantity = line.value("quantity", Json(nullptr));
            // Lines are numbered 1, 2, 3 in their stored order, so a line keeps its id from one
            // read to the next. The price with tax is preferred, then the plain unit price, then
            // null.
            lines.push_back(Json{{"eligible_quantity", quantity},
                                 {"id", ++n},
                                 {"name", line.value("name", Json(nullptr))},
                                 {"quantity", quantity},
                                 {"unit_price", line.value("unit_price_inc_tax", line.value("unit_price", Json(nullptr)))},
                                 {"variation_id", line.value("variation_id", Json(nullptr))}});
        }
    // The due amount is fixed at zero, so a sale from a device is not listed by invoice_rows when
    // the purpose is a payment.
    return with_fingerprint(Json{{"customer_id", c["customer_id"]},
                                 {"date", c["accepted_at"]},
                                 {"due", "0.0000"},
                                 {"id", c["transaction_id"]},
                                 {"invoice_no", c["invoice_no"]},
                                 {"lines", std::move(lines)},
                                 {"location_id", location_id(impl)},
                                 {"sale_uuid", c["sale_uuid"]},
                                 {"total", c["total"]},
                                 {"type", "sell"}});
}

// The return source of an offline cash purchase accepted from a device.
Json device_purchase_source(const Server::Impl& impl, const ReceivedCommand& c) {
    const Json& p = c.envelope["payload"];
    // `input` comes from the device's own command, so its shape is checked at each use: if it is
    // no object, the lines are empty and location and supplier are null.
    const Json input = p.value("input", Json::object());
    const CatalogGroup* products = impl.catalog.group("products");
    Json lines = Json::array();
    std::int64_t n = 0;
    const Json given = input.is_object() ? input.value("lines", Json::array()) : Json::array();
    if (given.is_array())
        for (const auto& line : given) {
            // An entry that is no object is passed over before `n` is raised, so the ids of the
            // remaining lines have no gaps.
            if (!line.is_object()) continue;
            const Json variation = line.value("variation_id", Json(nullptr));
            Json name = nullptr;
            // The name is looked up in the present catalog by variation id. The exists() test
            // comes before payload(), and a variation that is no integer or is not in the catalog
            // leaves the name null.
            if (products && variation.is_number_integer() && products->exists(variation.get<std::int64_t>()))
                name = products->payload(variation.get<std::int64_t>()).value("name", Json(nullptr));
            lines.push_back(Json{{"eligible_quantity", line.value("quantity", Json(nullptr))},
                                 {"id", ++n},
                                 {"name", name},
                                 {"price", line.value("price", Json(nullptr))},
                                 {"quantity", line.value("quantity", Json(nullptr))},
                                 {"variation_id", variation}});
        }
    // The offline reference serves as the invoice number, so find_source can find the purchase by
    // it. Location and supplier come from the command's input, whereas a sale takes its location
    // from the policy.
    return with_fingerprint(Json{{"command_uuid", c.command_uuid},
                                 {"date", c.answer["result"].value("accepted_at", Json(nullptr))},
                                 {"due", "0.0000"},
                                 {"id", c.answer["result"].value("transaction_id", Json(nullptr))},
                                 {"invoice_no", p.value("offline_reference", Json(nullptr))},
                                 {"lines", std::move(lines)},
                                 {"location_id", input.is_object() ? input.value("location_id", Json(nullptr)) : Json(nullptr)},
                                 {"supplier_id", input.is_object() ? input.value("supplier_id", Json(nullptr)) : Json(nullptr)},
                                 {"total", p.value("total", Json(nullptr))},
                                 {"type", "purchase"}});
}

// Samples come first and find_by takes the first match, so a sample would win over a device's sale
// with the same id. The list is built anew on each call and so includes the latest accepted sales.
std::vector<Json> sale_sources(const Server::Impl& impl) {
    std::vector<Json> out = sample_sales(impl);
    for (const auto& s : impl.sales.sales) out.push_back(device_sale_source(impl, s));
    return out;
}

// Applies the same test as purchase_rows, so a purchase shown in the history also has a return
// source.
std::vector<Json> purchase_sources(const Server::Impl& impl) {
    std::vector<Json> out = sample_purchases(impl);
    for (const auto& c : impl.sales.commands)
        if (c.command_type == "CREATE_CASH_PURCHASE" && c.answer.value("status", Json()) == "SYNCED")
            out.push_back(device_purchase_source(impl, c));
    return out;
}

// The source whose id (or invoice number, or sale UUID) is `id`.
std::optional<Json> find_source(const std::vector<Json>& sources, const std::string& id) {
    // Each field is tried over the whole list before the next, so a match by id anywhere goes
    // before one by invoice number. "9001" is found by id and "INV-S9001" by invoice_no. Purchase
    // documents have no sale_uuid, which find_by reads as null and passes over.
    for (const char* field : {"id", "invoice_no", "sale_uuid"})
        if (auto found = find_by(sources, field, id)) return found;
    return std::nullopt;
}

// A party's invoices as choices {id, name, due}: a customer's sales or a
// supplier's purchase bills; for a payment only those with an amount due.
Json invoice_rows(const Server::Impl& impl, const httplib::Request& req) {
    // A role other than "supplier", even an absent one, lists customer sales.
    const bool supplier = param(req, "role") == "supplier";
    const bool payment = param(req, "purpose") == "payment";
    const std::string contact = param(req, "contact_id");
    Json rows = Json::array();
    for (const auto& doc : supplier ? purchase_sources(impl) : sale_sources(impl)) {
        const Json party = doc.value(supplier ? "supplier_id" : "customer_id", Json(nullptr));
        // Without a contact_id no party is filtered out. For customer 2 this keeps samples 9001
        // and 9003; with purpose=payment the next test drops 9001, which is paid, and keeps 9003
        // if its total is above zero.
        if (!contact.empty() && !(party.is_number_integer() && std::to_string(party.get<std::int64_t>()) == contact))
            continue;
        // Compared as text, not as a number, so a paid document must write its due amount with
        // exactly four decimals.
        if (payment && doc.value("due", Json("0.0000")) == "0.0000") continue;
        rows.push_back(Json{{"due", doc["due"]}, {"id", doc["id"]}, {"name", doc["invoice_no"]}});
    }
    return rows;
}

// Maps a role to the name of its catalog group. The null for an unknown role is what makes
// workspace_read answer 400.
const char* party_group(const std::string& role) {
    if (role == "customer") return "customers";
    if (role == "supplier") return "suppliers";
    return nullptr;
}

// Runs down a chain of resource names in which a match answers and returns, so a new view needs
// its own branch ahead of the final 404.
void workspace_read(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    // On null the response is left as authorize made it; writing here would overwrite that answer.
    DeviceRecord* device = impl.authorize(req, res);
    if (!device) return;
    // Relies on the route pattern for a path that begins with the prefix, as substr throws when
    // the path is shorter. ".../workspace/party" leaves "party".
    const std::string resource = req.path.substr(std::string_view(kWorkspacePath).size());
    const Json& policy = impl.catalog.policy;
    auto ok = [&](Json body) { detail::answer_json(res, 200, body); };
    auto not_found = [&](const char* what) { detail::answer_error(res, 404, what); };
    const Json location = policy.value("location", Json::object());

    if (resource == "bootstrap") {
        Json capabilities = Json::object();
        // These are reported as available whatever the state; the assistant's entry below follows
        // its own flag.
        for (const char* key : {"PAYMENT_IN", "PAYMENT_OUT", "CASH_BANK", "PURCHASE_BILL", "PURCHASE_ORDER", "SALE_RETURN",
                                "PURCHASE_RETURN", "STOCK_TRANSFER", "STOCK_ADJUSTMENT"})
            capabilities[key] = "AVAILABLE";
        capabilities["AI"] = impl.assistant.available ? "AVAILABLE" : "UNAVAILABLE";
        return ok(Json{{"business", policy.value("business", Json(nullptr))},
                       {"capabilities", capabilities},
                       {"location_id", location.value("id", Json(nullptr))},
                       {"locations", Json::array({location, Json{{"id", 2}, {"name", "Back Store"}}})},
                       {"tax_rates", Json::array({Json{{"amount", "0.0000"}, {"id", 1}, {"name", "No tax"}},
                                                  Json{{"amount", "20.0000"}, {"id", 2}, {"name", "VAT 20%"}}})}});
    }
    // The money value is an amount text and the count a plain number; `format` tells the page
    // which one it has.
    if (resource == "dashboard")
        return ok(Json{{"kpis", Json::array({Json{{"format", "money"}, {"label", "Sales"}, {"value", sales_total(impl)}},
                                             Json{{"format", "count"}, {"label", "Transactions"},
                                                  {"value", impl.sales.sales.size()}}})}});
    if (resource == "receivables") return ok(Json{{"label", "Receivables"}, {"value", "0.0000"}});
    if (resource == "payables") return ok(Json{{"label", "Payables"}, {"value", "0.0000"}});
    // Uses the same sum as the dashboard's Sales figure, so the two agree.
    if (resource == "cash_total") return ok(Json{{"label", "Cash"}, {"value", sales_total(impl)}});
    if (resource == "low_stock") return ok(Json{{"label", "Low stock"}, {"value", 0}});
    if (resource == "report")
        return ok(Json{{"end_date", param(req, "end_date")},
                       {"report", param(req, "report")},
                       {"rows", Json::array({Json{{"label", "Sales"}, {"value", sales_total(impl)}}})},
                       {"start_date", param(req, "start_date")}});
    if (resource == "sales") return ok(page_of(sale_rows(impl), req));
    if (resource == "purchases") return ok(page_of(purchase_rows(impl), req));
    // The resource name is also the catalog group's name, so the two must stay spelled alike.
    if (resource == "customers" || resource == "suppliers" || resource == "products")
        return ok(page_of(group_rows(impl, resource.c_str()), req));
    // Narrowed to the asking device by its UUID, while the sales and purchases views take no
    // device into account.
    if (resource == "register") return ok(register_history(impl, device->device.device_uuid));
    if (resource == "money_accounts" || resource == "cash_bank")
        return ok(Json{{"data", policy.value("cash_accounts", Json::array())}});
    if (resource == "invoices") return ok(Json{{"data", invoice_rows(impl, req)}});
    if (resource == "orders") return ok(Json{{"data", Json::array()}});
    if (resource == "receipt") {
        const std::string id = param(req, "id");
        for (const auto& s : impl.sales.sales) {
            const Json& c = s.canonical;
            // Accepts the invoice number, the decimal transaction id or the sale UUID. The
            // transaction id must be an integer, because get<std::int64_t>() throws on text or
            // null. The stored record is answered unchanged.
            if (c["invoice_no"] == id || std::to_string(c["transaction_id"].get<std::int64_t>()) == id || c["sale_uuid"] == id)
                return ok(c);
        }
        return not_found("No such sale.");
    }
    if (resource == "sale_source") {
        if (auto source = find_source(sale_sources(impl), param(req, "id"))) return ok(*source);
        return not_found("No such sale.");
    }
    if (resource == "purchase_source") {
        if (auto source = find_source(purchase_sources(impl), param(req, "id"))) return ok(*source);
        return not_found("No such purchase.");
    }
    if (resource == "command_review") {
        auto it = impl.sales.command_index.find(param(req, "id"));
        if (it == impl.sales.command_index.end()) return not_found("No such command.");
        // The index holds positions in the command list, so entries may not be removed or
        // reordered there without rebuilding it.
        const ReceivedCommand& c = impl.sales.commands[it->second];
        return ok(Json{{"answer", c.answer},
                       {"command_type", c.command_type},
                       {"command_uuid", c.command_uuid},
                       {"received_at", c.received_at},
                       {"status", c.answer.value("status", Json(nullptr))}});
    }
    if (resource == "party" || resource == "party_statement") {
        // The role is settled before the id is looked up: an unknown role gives 400, while a known
        // role with an unknown id gives 404.
        const char* group = party_group(param(req, "role"));
        if (!group) return detail::answer_error(res, 400, "role must be customer or supplier.");
        auto party = find_by(group_rows(impl, group), "id", param(req, "id"));
        if (!party) return not_found("No such party.");
        if (resource == "party")
            return ok(Json{{"balance", "0.0000"}, {"ledger_authorized", true}, {"party", *party}, {"role", param(req, "role")}});
        return ok(Json{{"balance", "0.0000"},
                       {"end_date", param(req, "end_date")},
                       {"lines", Json::array()},
                       {"party", *party},
                       {"start_date", param(req, "start_date")}});
    }
    not_found("No such workspace view.");
}

}  // namespace

void add_workspace_routes(Server::Impl& impl) {
    // One wildcard route serves every view, and workspace_read tells them apart by the rest of the
    // path.
    impl.routes.push_back({"GET", std::string(kWorkspacePath) + "*", workspace_read});
}

}  // namespace sim
