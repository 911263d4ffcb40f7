// Back-office operations: a preview asked of the server, or a submission
// journalled in workspace_operations under the operation's id and sent with
// that id as its Idempotency-Key, again and again with the same body, until
// an answer settles it.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "sales/queue.h"
#include "store/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace ledora::workspace {

// Whether the word is one of the operation kinds (exact, case-sensitive).
bool is_action_kind(std::string_view kind);

// The journal row of an operation id: nullopt for none; SQLite's text on
// failure (a column that is not text included).
Result<std::optional<store::WorkspaceOperationRow>> load_workspace_operation(store::Connection& db,
                                                                              const std::string& id);

// What an answer whose body cannot be read, or is not JSON, counts as.
Json fallback_answer();

// The journal's word for a submission's answer (the HTTP status and the
// answer as read, the fallback included).
sales::CommandStatus settle_status(int http_status, const Json& answer);

// The sentence of a refusal: the answer's `message` when it is a string,
// else the general one.
std::string refusal_message(const Json& answer);

// The workspace_action command: the server's (or the journalled) answer,
// or one sentence.
Result<Json> run_workspace_action(AppState& s, const std::string& kind, const std::string& id, const Json& payload,
                                  bool preview);

}  // namespace ledora::workspace
