#include "engine/commands.h"

#include "catalog/search.h"
#include "core/enrollment.h"
#include "net/server_url.h"

#include <vector>

namespace ledora::engine {

Result<Json> workspace_profile(const Services& services, const std::string& server) {
    auto normalized = net::validate_server_url(server);
    if (!normalized) return fail(normalized.error());
    auto exe = platform::own_executable();
    if (!exe) return fail("Application path unavailable.");
    if (!services.processes || !services.processes->spawn(*exe, {"--server-profile", *normalized}))
        return fail("Server profile could not be opened.");
    return Json(nullptr);
}

std::span<const CommandRow> command_table() {
    static const std::vector<CommandRow> table = {
        {"workspace_profile", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(server, a.text("server"));
             return workspace_profile(s.services, server);
         }},
        {"search_products", Runs::TaskBlocking,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(query, a.text("query"));
             LEDORA_ARG(category, a.optional_text("category"));
             LEDORA_ARG(browse, a.boolean("browse"));
             return catalog::run_product_search(s, query, category, browse);
         },
         "Search interrupted."},
        {"search_customers", Runs::TaskBlocking,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(query, a.text("query"));
             return catalog::run_customer_search(s, query);
         },
         "Customer search interrupted."},
        {"enroll", Runs::Task,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(server, a.text("server"));
             LEDORA_ARG(name, a.text("name"));
             return enroll(s, server, name);
         }},
        {"finish_enrollment", Runs::Task,
         [](const Args&, AppState& s, const CommandCall&) -> Result<Json> { return finish_enrollment(s); }},
    };
    return table;
}

}  // namespace ledora::engine
