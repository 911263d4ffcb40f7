/*
 * Holds the table that ties each command name to the code that carries it out, together with a
 * Runs value and an interruption sentence. A body that takes named arguments reads them through
 * Args in a fixed order and stops at the first one that is missing or of the wrong type. Only then
 * does it call the function that does the work, whose result becomes the answer. The bodies check
 * kinds of value, not their meaning: a limit such as the length of a device name is left to the
 * called function.
 */
#include "engine/commands.h"

#include "assistant/ask.h"
#include "catalog/search.h"
#include "core/enrollment.h"
#include "engine/engine.h"
#include "engine/state.h"
#include "sales/drafts.h"
#include "sales/payment.h"
#include "sales/receipts.h"
#include "sales/register.h"
#include "sales/sync.h"
#include "workspace/acknowledge.h"
#include "workspace/action.h"
#include "workspace/local.h"
#include "workspace/queue.h"
#include "workspace/read.h"

#include <vector>

namespace ledora::engine {

std::span<const CommandRow> command_table() {
    // Built once, on the first call, and const from then on, so the span handed out stays valid.
    // The bodies capture nothing: what they use comes in through their parameters, which lets
    // calls share one table.
    static const std::vector<CommandRow> table = {
        {"pay", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             // LEDORA_ARG expands to several statements with a return among them, so it belongs
             // directly in the body's block and not under an if without braces. Called with no
             // arguments, pay reports only that draftId is missing; cash is not looked at.
             LEDORA_ARG(draft_id, a.text("draftId"));
             LEDORA_ARG(cash, a.text("cash"));
             return sales::pay(s, draft_id, cash);
         },
         "Workspace interrupted."},
        {"sync", Runs::Task, [](const Args&, AppState& s, const CommandCall&) -> Result<Json> { return sales::sync(s); },
         "Workspace interrupted."},
        {"state", Runs::TaskBlocking,
         [](const Args&, AppState& s, const CommandCall& call) -> Result<Answer> {
             // The one body that gives an Answer and not a Json. It passes the path and services
             // alone, so the snapshot code gets neither store_lock nor sync_running from here, and
             // since comes from the call itself, not from the named arguments.
             return build_state_snapshot(s.database_path, s.services, call.since);
         },
         "Workspace interrupted."},
        {"save_draft", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(id, a.optional_text("id"));
             LEDORA_ARG(lines, a.json("lines"));
             // The key must be there, but null or any other kind of value passes. The variable
             // refers to the value inside the call, so it is good only while the call lives.
             LEDORA_ARG(customer, a.json("customer"));
             LEDORA_ARG(held, a.boolean("held"));
             // A missing discount and a null one look the same to save_draft, while a null
             // customer reaches it as a JSON null.
             LEDORA_ARG(discount, a.optional_json("discount"));
             return sales::save_draft(s, id, lines, customer, held, discount);
         },
         "Workspace interrupted."},
        {"cancel_draft", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(id, a.text("id"));
             return sales::cancel_draft(s, id);
         },
         "Workspace interrupted."},
        {"final_invoice", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(sale_id, a.text("saleId"));
             return sales::final_invoice(s, sale_id);
         },
         "Workspace interrupted."},
        {"print_receipt", Runs::Window,
         [](const Args&, AppState&, const CommandCall& call) -> Result<Json> {
             return sales::print_receipt(call.window.get());
         },
         "Workspace interrupted."},
        {"open_register", Runs::Task,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(opening, a.text("opening"));
             // A number, while opening is text: "12" is refused here, just as 12 is for opening.
             LEDORA_ARG(account, a.integer("account"));
             return sales::open_register(s, opening, account);
         },
         "Workspace interrupted."},
        {"workspace_read", Runs::Task,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(resource, a.text("resource"));
             LEDORA_ARG(params, a.json("params"));
             return workspace::read_workspace_view(s, resource, params);
         },
         "Workspace interrupted."},
        {"workspace_action", Runs::Task,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(kind, a.text("kind"));
             LEDORA_ARG(id, a.text("id"));
             LEDORA_ARG(payload, a.json("payload"));
             // There is no default: leaving preview out is an error and run_workspace_action is
             // not reached, so an omission is never taken for false.
             LEDORA_ARG(preview, a.boolean("preview"));
             return workspace::run_workspace_action(s, kind, id, payload, preview);
         },
         "Workspace interrupted."},
        {"workspace_acknowledge", Runs::Task,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(id, a.text("id"));
             LEDORA_ARG(reason, a.text("reason"));
             return workspace::acknowledge_rejection(s, id, reason);
         },
         "Workspace interrupted."},
        {"close_register", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(counted, a.text("counted"));
             LEDORA_ARG(note, a.text("note"));
             return sales::close_register(s, counted, note);
         },
         "Workspace interrupted."},
        {"workspace_profile", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(server, a.text("server"));
             // Gets the services without the rest of the state, so no database path or store_lock
             // reaches it from here.
             return workspace_profile(s.services, server);
         },
         "Workspace interrupted."},
        {"workspace_queue", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(kind, a.text("kind"));
             LEDORA_ARG(id, a.text("id"));
             LEDORA_ARG(input, a.json("input"));
             LEDORA_ARG(source, a.optional_json("source"));
             return workspace::queue_workspace_command(s, kind, id, input, source);
         },
         "Workspace interrupted."},
        {"workspace_draft", Runs::Window,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(id, a.text("id"));
             LEDORA_ARG(payload, a.json("payload"));
             return workspace::save_workspace_draft(s, id, payload);
         },
         "Workspace interrupted."},
        {"workspace_local", Runs::Window,
         [](const Args&, AppState& s, const CommandCall&) -> Result<Json> { return workspace::list_workspace_local(s); },
         "Workspace interrupted."},
        {"search_products", Runs::TaskBlocking,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(query, a.text("query"));
             // Absent or null gives an empty optional, but an empty string arrives as a category
             // text.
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
             // The first of two steps: this saves the record and opens the sign-in page, and
             // finish_enrollment, a row of its own, fetches the authorization once the device is
             // registered in the browser. Between the two, a newly made record has no identity and
             // the offline check refuses it.
             return enroll(s, server, name);
         },
         "Workspace interrupted."},
        {"ask_ledora", Runs::Task,
         [](const Args& a, AppState& s, const CommandCall&) -> Result<Json> {
             LEDORA_ARG(content, a.text("content"));
             LEDORA_ARG(request_id, a.text("requestId"));
             LEDORA_ARG(conversation_id, a.optional_integer("conversationId"));
             // Read last, so a channel is looked up only once the other arguments are accepted.
             // The body holds this shared handle until ask_ledora returns, which keeps the
             // reference passed below valid for the whole call.
             LEDORA_ARG(on_event, a.channel("onEvent"));
             return assistant::ask_ledora(s, content, request_id, conversation_id, *on_event);
         },
         "Workspace interrupted."},
        {"finish_enrollment", Runs::Task,
         [](const Args&, AppState& s, const CommandCall&) -> Result<Json> { return finish_enrollment(s); },
         "Workspace interrupted."},
    };
    return table;
}

}  // namespace ledora::engine
