// The demo shop that `make run` sells from: a corner market's shelves in
// whole cents, so that a demo day's sales, change and counted drawer add up
// to the cent. Food carries no tax; snacks and hot drinks 10 % on prices in
// tens of cents, everything else 20 % on prices in fives of cents, so that
// every tax is whole cents too.
#include "impl.h"

#include <array>

namespace sim {

namespace {

// The values go out as `category_id`, counting from HotDrinks = 1 to PersonalCare = 8. A new
// category belongs at the end, since one inserted earlier would renumber those after it. The enum
// is unscoped so that it converts to an integer without a cast.
enum Category : int { HotDrinks = 1, Bakery, Dairy, Produce, Snacks, Household, Stationery, PersonalCare };

// Differs from a stock of 0, which would be a stocked item that has run out. products() turns this
// marker into an absent stock.
constexpr std::int64_t kNotStocked = -1;

// One row is one thing that can be sold, so a product with three sizes takes three rows. Rows
// without a size leave out the last value and get a null pointer.
struct Shelf {
    const char* name;
    Category category;
    std::int64_t cents;  // before tax
    // In whole percent: 20 on 215 cents is 43 cents of tax.
    std::int64_t tax_rate;
    std::int64_t stock;  // or kNotStocked
    const char* size = nullptr;  // the sizes of one product follow each other
};

// A row's position fixes its identity: row i gets id i + 1, and the barcode and SKU are built from
// that id. Inserting or reordering rows changes them for the rows that follow, so new ones go at
// the end. The 40 must match the number of rows, because a shorter list still compiles and leaves
// rows with a null name.
constexpr std::array<Shelf, 40> kShelves = {{
    {"Filter Coffee 250 g", HotDrinks, 490, 10, 24},
    {"Green Tea, 20 bags", HotDrinks, 270, 10, 36},
    {"Hot Chocolate 400 g", HotDrinks, 380, 10, 18},
    {"Sourdough Loaf", Bakery, 320, 0, 12},
    {"Butter Croissant", Bakery, 135, 0, 40},
    {"Sesame Bagel", Bakery, 95, 0, 30},
    {"Whole Milk 1 l", Dairy, 115, 0, 48},
    {"Greek Yogurt 500 g", Dairy, 245, 0, 20},
    {"Mature Cheddar 200 g", Dairy, 310, 0, 15},
    {"Salted Butter 250 g", Dairy, 230, 0, 22},
    {"Oat Milk 1 l", Dairy, 185, 0, 30},
    {"Free-Range Eggs, 6", Dairy, 260, 0, 25},
    {"Apples, 1 kg bag", Produce, 240, 0, 30},
    {"Bananas, bunch", Produce, 160, 0, 35},
    {"Cherry Tomatoes 250 g", Produce, 190, 0, 28},
    {"Carrots 1 kg", Produce, 90, 0, 40},
    {"Lemons, 4", Produce, 150, 0, 26},
    {"Sea Salt Crisps 150 g", Snacks, 180, 10, 45},
    {"Trail Mix 200 g", Snacks, 340, 10, 16},
    {"Oat Granola Bar", Snacks, 90, 10, 60},
    {"Dark Chocolate 100 g", Snacks, 220, 10, 32},
    {"Salted Pretzels 200 g", Snacks, 150, 10, 27},
    {"Dish Soap 500 ml", Household, 215, 20, 14},
    {"Paper Towels, 2 rolls", Household, 295, 20, 20},
    {"Kitchen Sponges, 5", Household, 165, 20, 18},
    {"Bin Bags, 20", Household, 325, 20, 12},
    {"Tea Light Candles, 10", Household, 245, 20, 9},
    {"Reusable Shopping Bag", Household, 50, 20, 80},
    {"A5 Notebook", Stationery, 240, 20, 24},
    {"Ballpoint Pens, 4", Stationery, 185, 20, 30},
    {"Sticky Notes", Stationery, 145, 20, 3},
    {"Envelopes, 25", Stationery, 205, 20, 16},
    {"Shampoo 250 ml", PersonalCare, 345, 20, 11},
    {"Toothpaste 75 ml", PersonalCare, 195, 20, 21},
    {"Hand Cream 75 ml", PersonalCare, 375, 20, 7},
    {"Lip Balm", PersonalCare, 165, 20, 19},
    {"Sunscreen SPF 30", PersonalCare, 595, 20, 4},
    {"Café Latte", HotDrinks, 220, 10, kNotStocked, "Small"},
    {"Café Latte", HotDrinks, 260, 10, kNotStocked, "Medium"},
    {"Café Latte", HotDrinks, 300, 10, kNotStocked, "Large"},
}};

// An empty mobile stands for a contact without a number, as with the walk-in customer.
struct Contact {
    const char* name;
    const char* mobile;
};

// Customer 1 is the walk-in customer every sale starts with.
constexpr std::array<Contact, 6> kCustomers = {{
    {"Walk-In Customer", ""},
    {"Ada Okafor", "07700900142"},
    {"Ben Lindqvist", "07700900318"},
    {"Chloé Moreau", "07700900527"},
    {"Dmitri Tanaka", "07700900764"},
    {"Harbour Café", "07700900901"},
}};

constexpr std::array<Contact, 4> kSuppliers = {{
    {"Northern Dairy Co-op", "07700900211"},
    {"Silva Fresh Produce", "07700900436"},
    {"Harbour Bakery Supply", "07700900655"},
    {"Okafor Household Goods", "07700900873"},
}};

std::map<std::int64_t, Json> products() {
    std::map<std::int64_t, Json> items;
    // Carries over from row to row: it holds the id of the first row of the current product.
    std::int64_t product_id = 0;
    for (std::size_t i = 0; i < kShelves.size(); ++i) {
        const Shelf& shelf = kShelves[i];
        const std::int64_t id = static_cast<std::int64_t>(i) + 1;
        // The names are compared through string_view, because comparing the pointers would not
        // compare the text. The i > 0 test guards the access to the row before. Rows 38 to 40 are
        // the three Café Latte sizes: 38 starts a product, 39 and 40 continue it, so all three
        // share product id 38.
        const bool next_size = shelf.size && i > 0 && kShelves[i - 1].size &&
                               std::string_view(kShelves[i - 1].name) == shelf.name;
        if (!next_size) product_id = id;
        // A product without sizes gets the variation name "DUMMY". For the barcode, the five-digit
        // prefix and the id at width 7 make the 12 digits to which EAN-13 adds its check digit.
        items[id] = product_payload({
            .variation_id = id,
            .product_id = product_id,
            .name = shelf.name,
            .variation = shelf.size ? shelf.size : "DUMMY",
            .category_id = shelf.category,
            .cents = shelf.cents,
            .tax_rate = shelf.tax_rate,
            .stock = shelf.stock == kNotStocked ? std::nullopt : std::optional<std::int64_t>(shelf.stock),
            .barcode = ean13(padded("50193", id, 7)),
            .sku = padded("HSM-", id, 4),
        });
    }
    return items;
}

// Ids follow the position in the list, starting at 1, which is how the walk-in customer becomes
// customer 1. The array size is deduced, and `payload` decides whether an entry becomes a customer
// or a supplier.
template <std::size_t N>
std::map<std::int64_t, Json> contacts(const std::array<Contact, N>& list, Json (*payload)(std::int64_t, std::string, std::string)) {
    std::map<std::int64_t, Json> items;
    for (std::size_t i = 0; i < N; ++i) {
        const std::int64_t id = static_cast<std::int64_t>(i) + 1;
        items[id] = payload(id, list[i].name, list[i].mobile);
    }
    return items;
}

}  // namespace

// The maps are built anew for each call, so the caller may change the result freely. An unknown
// group gives an empty map and no error.
std::map<std::int64_t, Json> demo_shop_items(std::string_view group) {
    if (group == "products") return products();
    if (group == "customers") return contacts(kCustomers, customer_payload);
    if (group == "suppliers") return contacts(kSuppliers, supplier_payload);
    return {};
}

}  // namespace sim
