// The catalog behind POST /continuity/api/v1/catalog-batch: products,
// customers and suppliers made on demand from their ids (so a catalog of
// hundreds of thousands costs nothing until it is read), edits on top of
// them, a change log for the changes feeds, scopes, and reconcile pages.
#include "impl.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace sim {

namespace {

// The order matters: reset() pairs these names by position with its table of default sizes.
constexpr std::array<const char*, 3> kGroups = {"products", "customers", "suppliers"};

// Scrambles an id into 64 well-spread bits. The result depends on nothing but the input, so a
// generated item comes out the same at each read and needs no storage. The arithmetic is unsigned,
// so overflow simply wraps.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// An amount in ten-thousandths as "12.3400".
std::string amount(std::int64_t ten_thousandths) { return detail::format_amount(ten_thousandths); }

// product_payload() looks the name up from category_id, and generated_product() picks a noun with
// a fixed modulus of 6, which must match this array's length.
struct Category {
    const char* name;
    std::array<const char*, 6> nouns;
};

// A category_id is the position here plus one, so "Bakery" is 2. Reordering or adding rows changes
// the generated products, and with them their hashes.
constexpr std::array<Category, 8> kCategories = {{
    {"Hot Drinks", {"Espresso Beans", "Café Latte", "Green Tea", "Hot Chocolate", "Chai Blend", "Filter Coffee"}},
    {"Bakery", {"Sourdough Loaf", "Croissant", "Bagel", "Rye Bread", "Crème Brûlée Tart", "Muffin"}},
    {"Dairy", {"Whole Milk", "Greek Yogurt", "Cheddar", "Butter", "Crème Fraîche", "Oat Milk"}},
    {"Produce", {"Apples", "Bananas", "Tomatoes", "Jalapeño Peppers", "Carrots", "Lemons"}},
    {"Snacks", {"Potato Chips", "Trail Mix", "Granola Bar", "Pretzels", "Dark Chocolate", "Popcorn"}},
    {"Household", {"Dish Soap", "Paper Towels", "Sponges", "Laundry Pods", "Trash Bags", "Candles"}},
    {"Stationery", {"Notebook", "Ballpoint Pens", "Sticky Notes", "Envelopes", "Marker Set", "Stapler"}},
    {"Personal Care", {"Shampoo", "Toothpaste", "Hand Cream", "Lip Balm", "Body Wash", "Sunscreen"}},
}};

}  // namespace

// ---- the items' payloads ---------------------------------------------------------

std::string padded(const char* prefix, std::int64_t n, int width) {
    // The width is a minimum: padded("CO", 7, 4) gives "CO0007", while a longer number keeps all
    // its digits. The text is cut at 47 characters.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%0*lld", prefix, width, static_cast<long long>(n));
    return buf;
}

// Appends the check digit to a body that must already hold at least 12 digits; the length is not
// checked. For "200000000001" the weighted sum is 2*1 + 1*3 = 5, so the digit is 5. The outer % 10
// turns a result of 10 into 0 when the sum is a multiple of ten.
std::string ean13(std::string body) {
    int sum = 0;
    for (int i = 0; i < 12; ++i) sum += (body[i] - '0') * (i % 2 == 0 ? 1 : 3);
    body.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
    return body;
}

// Builds the JSON from exact integers. With 1250 cents and 10 percent tax, price is 125000 and tax
// 12500 ten-thousandths, which read 12.5000 and 1.2500, or 13.7500 together. price is a multiple
// of 100, so the division loses nothing. Untracked stock is sent as enable_stock false with a zero
// amount.
Json product_payload(const ProductFacts& p) {
    // category_id must lie between 1 and the number of categories; there is no range check before
    // the lookup.
    const Category& cat = kCategories[static_cast<std::size_t>(p.category_id - 1)];
    std::int64_t price = p.cents * 100;
    std::int64_t tax = price * p.tax_rate / 100;
    return Json{
        {"allow_decimal", p.weighed},
        {"barcode", p.barcode},
        {"category_id", p.category_id},
        {"category_name", cat.name},
        {"enable_stock", p.stock.has_value()},
        {"item_tax", amount(tax)},
        {"name", p.name},
        {"product_id", p.product_id},
        {"sku", p.sku},
        {"stock", amount(p.stock.value_or(0) * 10000)},
        {"tax_name", p.tax_rate == 0 ? "No tax" : "VAT " + std::to_string(p.tax_rate) + "%"},
        {"tax_rate", amount(p.tax_rate * 10000)},
        {"unit", p.weighed ? "kg" : "pcs"},
        {"unit_price", amount(price)},
        {"unit_price_inc_tax", amount(price + tax)},
        {"variation", p.variation},
        {"variation_id", p.variation_id},
    };
}

// Customer 1 is marked as the default, which fits generated_customer(), where id 1 is the walk-in
// customer.
Json customer_payload(std::int64_t id, std::string name, std::string mobile) {
    return Json{{"contact_id", padded("CO", id, 4)}, {"id", id},          {"is_default", id == 1},
                {"mobile", std::move(mobile)},       {"name", std::move(name)}};
}

Json supplier_payload(std::int64_t id, std::string name, std::string mobile) {
    return Json{{"contact_id", padded("SU", id, 4)}, {"id", id}, {"mobile", std::move(mobile)}, {"name", std::move(name)}};
}

namespace {

// The lengths of these name tables serve as moduli, so adding or removing an entry renames
// generated items and changes their hashes.
constexpr std::array<const char*, 12> kAdjectives = {"Golden", "Organic", "Classic", "Harbour", "Fresh",   "Smoky",
                                                     "Alpine", "Sunny",   "Rustic",  "Velvet",  "Northern", "Little"};
constexpr std::array<const char*, 3> kSizes = {"Small", "Medium", "Large"};
constexpr std::array<std::int64_t, 4> kTaxRates = {0, 5, 10, 20};  // percent

constexpr std::array<const char*, 16> kFirst = {"Ada",   "Ben",  "Chloé", "Dmitri", "Elena", "Farid", "Grace", "Hugo",
                                                "Ingrid", "José", "Kara",  "Liam",   "Mei",   "Noor",  "Oskar", "Priya"};
constexpr std::array<const char*, 12> kLast = {"Okafor", "Lindqvist", "Moreau", "Tanaka", "Novak",  "Haddad",
                                               "Silva",  "Brennan",   "Kowalski", "Singh", "Duarte", "Fischer"};
constexpr std::array<const char*, 10> kTrade = {"Wholesale", "Foods", "Supply Co.", "Traders", "Distributors",
                                                "Imports",   "Farms", "Packaging",  "Goods",   "Provisions"};

// Separate bit ranges of one hash choose the name, price, tax and stock, so these vary
// independently of each other while staying fixed for an id.
Json generated_product(std::int64_t id) {
    // Ids come in blocks of ten: six single products, one product in three
    // sizes (ids ending in 7, 8, 9), and one sold by weight (ending in 0).
    std::int64_t slot = id % 10;
    // The three sizes share the id of the first one and are hashed by it, so they agree in name,
    // category, tax and stock. Id 18 has slot 8, hence product_id 17 and size "Medium".
    std::int64_t product_id = (slot >= 7) ? id - (slot - 7) : id;
    std::uint64_t h = mix(static_cast<std::uint64_t>(product_id));
    const std::size_t category = h % kCategories.size();
    std::int64_t cents = 50 + static_cast<std::int64_t>((h >> 24) % 24950);  // 0.50 to 249.99
    // Each size step costs 1.00 more: Medium adds 100 cents and Large 200, on top of the shared
    // base price.
    if (slot >= 7) cents += (slot - 7) * 100;
    // About one product in seven has no stock tracking; its stock is then passed on as nullopt
    // rather than zero.
    bool tracked = (h >> 44) % 7 != 0;
    // The barcode takes the id modulo ten digits, so that "20" plus the padded id is exactly the
    // 12 digits ean13() expects.
    return product_payload({
        .variation_id = id,
        .product_id = product_id,
        .name = std::string(kAdjectives[(h >> 8) % kAdjectives.size()]) + " " +
                kCategories[category].nouns[(h >> 16) % 6],
        .variation = slot >= 7 ? kSizes[slot - 7] : "DUMMY",
        .category_id = static_cast<int>(category) + 1,
        .cents = cents,
        .tax_rate = kTaxRates[(h >> 40) % kTaxRates.size()],
        .stock = tracked ? std::optional<std::int64_t>(static_cast<std::int64_t>((h >> 48) % 120)) : std::nullopt,
        .weighed = slot == 0,
        .barcode = ean13(padded("20", id % 10'000'000'000LL, 10)),
        .sku = padded("SKU-", id, 6),
    });
}

// Gives "07" and nine digits; the modulo keeps the number from outgrowing its padding.
std::string phone(std::uint64_t h) { return padded("07", static_cast<std::int64_t>(h % 1'000'000'000ULL), 9); }

Json generated_customer(std::int64_t id) {
    if (id == 1) return customer_payload(1, "Walk-In Customer", "");
    // The id is scaled and shifted before mixing, with other factors than for suppliers, so
    // customer 5 and supplier 5 do not draw from the same hash.
    std::uint64_t h = mix(static_cast<std::uint64_t>(id) * 31 + 7);
    return customer_payload(id, std::string(kFirst[h % kFirst.size()]) + " " + kLast[(h >> 8) % kLast.size()],
                            phone(h >> 16));
}

Json generated_supplier(std::int64_t id) {
    std::uint64_t h = mix(static_cast<std::uint64_t>(id) * 131 + 3);
    return supplier_payload(id, std::string(kLast[h % kLast.size()]) + " " + kTrade[(h >> 8) % kTrade.size()],
                            phone(h >> 16));
}

// Any name other than the first two falls through to suppliers, so callers pass the name of an
// existing group.
Json generated(const std::string& group, std::int64_t id) {
    if (group == "products") return generated_product(id);
    if (group == "customers") return generated_customer(id);
    return generated_supplier(id);
}

// The member that names an item inside its own payload.
const char* id_key(const std::string& group) { return group == "products" ? "variation_id" : "id"; }

// Accepts a whole decimal number with an optional leading minus. Empty text, a lone "-", a plus
// sign, spaces or trailing characters give nullopt; leading zeros are accepted, so "007" reads as
// 7.
std::optional<std::int64_t> parse_id(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -v : v;
}

// Cursors we hand out: "id:<last id>" in a full copy, "seq:<last change>"
// in a changes run; the number 0 starts a run.
std::optional<std::int64_t> read_cursor(const Json& cursor, const char* prefix) {
    // A missing cursor arrives here as null and is refused: a run has to start with an explicit 0.
    if (cursor.is_number_integer() && cursor.get<std::int64_t>() == 0) return 0;
    if (!cursor.is_string()) return std::nullopt;
    std::string s = cursor;
    std::string p = std::string(prefix) + ":";
    // The prefix keeps the two kinds of cursor apart: "seq:5" sent with a full copy is refused
    // instead of being read as item id 5.
    if (s.rfind(p, 0) != 0) return std::nullopt;
    return parse_id(std::string_view(s).substr(p.size()));
}

}  // namespace

// ---- the catalog ---------------------------------------------------------------

bool CatalogGroup::exists(std::int64_t id) const {
    // A removal outranks everything else, since a generated id still lies within 1..size after its
    // deletion.
    if (removed.contains(id)) return false;
    return custom.contains(id) || (id >= 1 && id <= size);
}

// An edited or added item is stored whole and replaces the generated one. This does not check that
// the item exists: a removed id in range would still yield a payload, so callers test exists()
// first.
Json CatalogGroup::payload(std::int64_t id) const {
    if (auto it = custom.find(id); it != custom.end()) return it->second;
    return generated(name, id);
}

// Finds the smallest living id above the given one by comparing two candidates: the next generated
// id and the next custom id. With size 240 and an added item 245, next_after(240) is 245 and
// next_after(245) is nullopt.
std::optional<std::int64_t> CatalogGroup::next_after(std::int64_t after) const {
    std::optional<std::int64_t> best;
    std::int64_t g = std::max<std::int64_t>(after + 1, 1);
    while (g <= size && removed.contains(g)) ++g;
    if (g <= size) best = g;
    // The map is in id order, so the first custom id that is not removed is the smallest and the
    // search can stop there.
    for (auto it = custom.upper_bound(after); it != custom.end(); ++it) {
        if (removed.contains(it->first)) continue;
        if (!best || it->first < *best) best = it->first;
        break;
    }
    return best;
}

// Starts from the generated range and corrects it. Edits of generated items are already counted,
// so custom ids count when outside the range. Size 240 with 241 added and 5 deleted gives 240 + 1
// - 1 = 240.
std::int64_t CatalogGroup::count() const {
    std::int64_t n = size;
    for (const auto& [id, _] : custom)
        if (id < 1 || id > size) ++n;
    for (std::int64_t id : removed)
        if ((id >= 1 && id <= size) || custom.contains(id)) --n;
    return n;
}

// Removed ids count too, so a deleted id is not handed to a new item, which exists() would then
// report as gone. If 241 was added to 240 items and deleted, the next id is 242.
std::int64_t CatalogGroup::next_new_id() const {
    std::int64_t top = size;
    if (!custom.empty()) top = std::max(top, custom.rbegin()->first);
    if (!removed.empty()) top = std::max(top, *removed.rbegin());
    return top + 1;
}

// Returns a pointer into groups, or null for an unknown name. reset() clears groups, so the
// pointer must not be kept across it.
CatalogGroup* Catalog::group(std::string_view name) {
    for (auto& g : groups)
        if (g.name == name) return &g;
    return nullptr;
}

// Reuses the lookup above; the cast is sound because that lookup modifies nothing.
const CatalogGroup* Catalog::group(std::string_view name) const {
    return const_cast<Catalog*>(this)->group(name);
}

// Keeps one log entry per item, at its latest change. If item 5 changes, then 9, then 5 again, the
// log holds 2 for item 9 and 3 for item 5. The entry does not say what happened; the reader finds
// out from the item's present state. Numbers are shared by all groups, so one number marks a point
// in every group's log.
void Catalog::log_change(CatalogGroup& g, std::int64_t id) {
    if (auto it = g.last_change.find(id); it != g.last_change.end()) g.changes.erase(it->second);
    std::uint64_t seq = ++change_seq;
    g.last_change[id] = seq;
    g.changes[seq] = id;
}

// A null version asks for a generated one, made of the epoch, the group name and the counter. The
// counter also advances for a version given by the caller.
void Catalog::new_scope(CatalogGroup& g, Json version) {
    ++g.scope_counter;
    g.scope_version = version.is_null() ? Json(epoch + "-" + g.name + "-" + std::to_string(g.scope_counter))
                                        : std::move(version);
}

// Drops all edits and the change log, and treats a negative size as zero. The emptied log can no
// longer describe the difference, so the group gets a new scope version. change_seq runs on, so
// later changes still get higher numbers.
void Catalog::regenerate(CatalogGroup& g, std::int64_t n) {
    g.size = std::max<std::int64_t>(0, n);
    g.custom.clear();
    g.removed.clear();
    g.changes.clear();
    g.last_change.clear();
    new_scope(g, nullptr);
}

// Change numbers restart at zero, so the issued times that refer to them must go as well. The new
// epoch is set before the groups are rebuilt because their scope versions contain it. demo_shop
// and last_time survive.
void Catalog::reset() {
    epoch = detail::random_hex(4);
    change_seq = 0;
    issued_times.clear();
    batch_limit = 500;
    groups.clear();
    const std::int64_t sizes[] = {240, 40, 12};
    for (std::size_t i = 0; i < kGroups.size(); ++i) {
        groups.push_back({});
        groups.back().name = kGroups[i];
        regenerate(groups.back(), demo_shop ? 0 : sizes[i]);
        // Must follow regenerate(), which clears custom. The demo shop has size 0, so its items
        // are all custom entries.
        if (demo_shop) groups.back().custom = demo_shop_items(kGroups[i]);
    }
    // A reset also discards whatever set_policy() or patch_policy() had put here.
    policy = Json{
        {"business", {{"id", 1}, {"name", "Harbour Street Market"}}},
        {"cash_accounts", Json::array({Json{{"id", 1}, {"name", "Main till"}}, Json{{"id", 2}, {"name", "Back office safe"}}})},
        {"currency", "$"},
        {"location", {{"id", 1}, {"name", "Main Counter"}}},
        {"offline_purchase", "AVAILABLE"},
        {"offline_return", "AVAILABLE"},
        {"pos",
         {{"allow_mode_switch", true},
          {"default_mode", "touch"},
          {"discount_edit", true},
          {"max_discount_percent", "20"},
          {"minimum_selling_price", false},
          {"price_edit", true},
          {"price_reason_required", true}}},
        {"version", 3},
    };
}

// Hashes the serialized text, so any change in how a payload is dumped alters the hashes and makes
// known items look changed in a reconcile.
std::string Catalog::hash(const Json& payload) { return detail::sha256_hex(detail::dump(payload)); }

std::string Catalog::server_time() {
    // A clock in milliseconds that never gives the same time twice, so each
    // time we hand out names exactly one point of the change log.
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Covers two calls within one millisecond and a system clock that was set back: the new time
    // is then one millisecond after the last.
    if (now <= last_time) now = last_time + std::chrono::milliseconds{1};
    last_time = now;
    std::string t = detail::rfc3339_ms(now);
    // Remembers how far the change log had come at this time. A changes run that later sends this
    // exact text as since starts from that number.
    issued_times.emplace(t, change_seq);
    return t;
}

namespace {

// versions and changed get the same key, and the hash is taken before the payload is moved away.
void add_item(Json& changed, Json& versions, const CatalogGroup& g, std::int64_t id) {
    Json p = g.payload(id);
    std::string key = std::to_string(id);
    versions[key] = Catalog::hash(p);
    changed[key] = std::move(p);
}

// Answers one page for one group. Each mode fills changed, versions and deleted in its own way,
// and all share the reply at the end. The catalog's items are not altered; the one thing recorded
// is the time handed out.
void catalog_batch(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorize(req, res)) return;
    Json body = detail::parse_json(req.body);
    if (!body.is_object()) return detail::answer_error(res, 400, "The request is not a JSON object.");
    Catalog& cat = impl.catalog;
    // Presence and type are tested first because get<std::string>() throws on a value that is not
    // a string.
    CatalogGroup* g = body.contains("group") && body["group"].is_string() ? cat.group(body["group"].get<std::string>())
                                                                           : nullptr;
    if (!g) return detail::answer_error(res, 400, "Unknown catalog group.");
    std::string mode = body.contains("mode") && body["mode"].is_string() ? body["mode"].get<std::string>() : "";

    Json changed = Json::object(), versions = Json::object(), deleted = Json::array();
    Json next_cursor = nullptr;
    bool more = false;
    // Taken before any item is read, so the change number stored with it cannot cover a change
    // made after this page was collected.
    std::string now = cat.server_time();
    // A limit of zero would return empty pages with more set and a cursor that stays put, so a
    // client would loop.
    const std::size_t limit = std::max<std::size_t>(1, cat.batch_limit);

    if (mode == "initial") {
        auto after = read_cursor(body.value("cursor", Json(nullptr)), "id");
        if (!after) return detail::answer_error(res, 400, "Unknown cursor.");
        std::int64_t last = *after;
        std::size_t n = 0;
        // Pages continue from the last id sent, not from an offset, so deletions between pages
        // shift nothing. With 1200 products and a limit of 500, the cursors are id:500, id:1000
        // and id:1200.
        for (auto id = g->next_after(last); id && n < limit; id = g->next_after(last), ++n) {
            add_item(changed, versions, *g, *id);
            last = *id;
        }
        // Looks one item ahead, so a last page that is exactly full still reports more as false.
        more = g->next_after(last).has_value();
        next_cursor = "id:" + std::to_string(last);
    } else if (mode == "changes") {
        auto after = read_cursor(body.value("cursor", Json(nullptr)), "seq");
        if (!after) return detail::answer_error(res, 400, "Unknown cursor.");
        std::uint64_t from = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *after));
        // since matters just at the start of a run; later pages carry their position in the
        // cursor.
        if (*after == 0) {
            const Json since = body.value("since", Json(nullptr));
            if (since.is_string()) {
                auto it = cat.issued_times.find(since.get<std::string>());
                // A time we never gave: every change we know of.
                from = it != cat.issued_times.end() ? it->second : 0;
            }
        }
        std::uint64_t last = from;
        std::size_t n = 0;
        // Strictly after from, since the change with that number was already covered. From 2, a
        // log holding 2 and 3 yields the entry at 3.
        auto it = g->changes.upper_bound(from);
        for (; it != g->changes.end() && n < limit; ++it, ++n) {
            // The item's state now decides, not its state when logged: an item added and then
            // deleted shows up just as deleted.
            if (g->exists(it->second))
                add_item(changed, versions, *g, it->second);
            else
                deleted.push_back(std::to_string(it->second));
            last = it->first;
        }
        more = it != g->changes.end();
        next_cursor = "seq:" + std::to_string(last);
    } else if (mode == "reconcile") {
        const Json known = body.value("known", Json(nullptr));
        if (!known.is_object()) return detail::answer_error(res, 400, "known must be an object.");
        std::optional<std::int64_t> low, high;
        // Ordered by number, so the first and last entries bound the page. As JSON text, "10"
        // would sort before "9".
        std::map<std::int64_t, std::string> held;
        for (const auto& [key, hash] : known.items()) {
            auto id = parse_id(key);
            if (!id || !hash.is_string()) return detail::answer_error(res, 400, "known holds an invalid entry.");
            held[*id] = hash.get<std::string>();
        }
        // Compares what the device holds: ids that are gone are listed as deleted, a different
        // hash sends the item anew, and an equal hash sends nothing.
        for (const auto& [id, hash] : held) {
            if (!g->exists(id)) {
                deleted.push_back(std::to_string(id));
                continue;
            }
            Json p = g->payload(id);
            std::string h = Catalog::hash(p);
            if (h != hash) {
                versions[std::to_string(id)] = h;
                changed[std::to_string(id)] = std::move(p);
            }
        }
        // With no ids held there is no range to search, and begin() and rbegin() would have
        // nothing to point at.
        if (!held.empty()) {
            // Items of the page's range that the device lacks; past the end
            // of a short (last) page, everything after it too.
            low = held.begin()->first;
            high = held.rbegin()->first;
            // The page size assumed here is a fixed 500, independent of batch_limit.
            bool last_page = held.size() < 500;
            std::size_t n = 0;
            // Starting at low - 1 makes low itself the first candidate. If 5, 7 and 9 are held on
            // a short page, this adds 6 and 8, then 10 onwards. n counts items sent, so the held
            // ones do not use up the limit.
            for (auto id = g->next_after(*low - 1); id && n < limit && (last_page || *id <= *high);
                 id = g->next_after(*id)) {
                if (held.contains(*id)) continue;
                add_item(changed, versions, *g, *id);
                ++n;
            }
        }
    } else {
        return detail::answer_error(res, 400, "Unknown mode.");
    }

    detail::answer_json(res, 200,
                        Json{{"changed", std::move(changed)},
                             {"deleted", std::move(deleted)},
                             {"group", g->name},
                             {"more", more},
                             {"next_cursor", next_cursor},
                             {"policy", cat.policy},
                             {"scope_version", g->scope_version},
                             {"server_time", now},
                             {"versions", std::move(versions)}});
}

}  // namespace

void add_catalog_routes(Server::Impl& impl) {
    impl.routes.push_back({"POST", "/continuity/api/v1/catalog-batch", catalog_batch});
}

// ---- the public calls ----------------------------------------------------------------

bool Server::set_catalog_size(std::string_view group, std::int64_t count) {
    std::lock_guard lock(impl_->mu);
    CatalogGroup* g = impl_->catalog.group(group);
    if (!g) return false;
    impl_->catalog.regenerate(*g, count);
    return true;
}

std::int64_t Server::catalog_count(std::string_view group) const {
    std::lock_guard lock(impl_->mu);
    const CatalogGroup* g = impl_->catalog.group(group);
    return g ? g->count() : 0;
}

// Starts from the generated payload for the new id and lays the given members over it; null
// members leave it as generated. A null value inside members is stored as null here, whereas
// update_item() would remove that member.
std::optional<std::int64_t> Server::add_item(std::string_view group, Json members) {
    std::lock_guard lock(impl_->mu);
    CatalogGroup* g = impl_->catalog.group(group);
    if (!g || !(members.is_object() || members.is_null())) return std::nullopt;
    std::int64_t id = g->next_new_id();
    Json p = generated(g->name, id);
    if (members.is_object())
        for (auto& [k, v] : members.items()) p[k] = v;
    // Set after the members are copied, so a caller cannot give the item an id that differs from
    // its key.
    p[id_key(g->name)] = id;
    g->custom[id] = std::move(p);
    impl_->catalog.log_change(*g, id);
    return id;
}

// Copies the current payload, applies the members and stores the whole as a custom item; a null
// member removes that field. Even an empty object logs a change, though the hash stays the same.
bool Server::update_item(std::string_view group, std::int64_t id, Json members) {
    std::lock_guard lock(impl_->mu);
    CatalogGroup* g = impl_->catalog.group(group);
    if (!g || !g->exists(id) || !members.is_object()) return false;
    Json p = g->payload(id);
    for (auto& [k, v] : members.items()) {
        if (v.is_null())
            p.erase(k);
        else
            p[k] = v;
    }
    g->custom[id] = std::move(p);
    impl_->catalog.log_change(*g, id);
    return true;
}

// Takes no lock of its own, because update_item() locks the same mutex.
bool Server::rename_item(std::string_view group, std::int64_t id, std::string name) {
    return update_item(group, id, Json{{"name", std::move(name)}});
}

bool Server::delete_item(std::string_view group, std::int64_t id) {
    std::lock_guard lock(impl_->mu);
    CatalogGroup* g = impl_->catalog.group(group);
    if (!g || !g->exists(id)) return false;
    // Both steps are needed: erasing drops an added or edited payload and keeps count() right,
    // while the removed entry hides an id that would otherwise be generated again.
    g->custom.erase(id);
    g->removed.insert(id);
    impl_->catalog.log_change(*g, id);
    return true;
}

std::optional<Json> Server::item(std::string_view group, std::int64_t id) const {
    std::lock_guard lock(impl_->mu);
    const CatalogGroup* g = impl_->catalog.group(group);
    if (!g || !g->exists(id)) return std::nullopt;
    return g->payload(id);
}

// item() locks and returns a copy, so the hashing runs after the lock is released.
std::optional<std::string> Server::item_hash(std::string_view group, std::int64_t id) const {
    auto p = item(group, id);
    if (!p) return std::nullopt;
    return Catalog::hash(*p);
}

// Changes just the version; the items and the change log stay as they are. A null version gets a
// generated one.
bool Server::change_scope(std::string_view group, Json version) {
    std::lock_guard lock(impl_->mu);
    CatalogGroup* g = impl_->catalog.group(group);
    if (!g) return false;
    impl_->catalog.new_scope(*g, std::move(version));
    return true;
}

Json Server::scope_version(std::string_view group) const {
    std::lock_guard lock(impl_->mu);
    const CatalogGroup* g = impl_->catalog.group(group);
    return g ? g->scope_version : Json(nullptr);
}

void Server::set_policy(Json policy) {
    std::lock_guard lock(impl_->mu);
    impl_->catalog.policy = std::move(policy);
}

// Merges nested objects member by member, and null removes a member. Patching pos with price_edit
// false leaves the other pos settings alone. The policy's version number moves only if the patch
// sets it.
void Server::patch_policy(Json members) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->catalog.policy.is_object()) impl_->catalog.policy = Json::object();
    impl_->catalog.policy.merge_patch(members);
}

Json Server::policy() const {
    std::lock_guard lock(impl_->mu);
    return impl_->catalog.policy;
}

void Server::use_demo_shop() {
    std::lock_guard lock(impl_->mu);
    // reset() reads this flag, so it must be set first. The reset discards earlier sizes and
    // edits, which is why catalog sizes have to be set after this call.
    impl_->catalog.demo_shop = true;
    impl_->catalog.reset();
}

// Holds until the next catalog reset, which restores 500.
void Server::set_batch_limit(std::size_t items) {
    std::lock_guard lock(impl_->mu);
    impl_->catalog.batch_limit = std::max<std::size_t>(1, items);
}

}  // namespace sim
