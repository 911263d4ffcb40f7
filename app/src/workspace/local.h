// The back office's local evidence: count drafts kept under their
// operation's id, and the listing of the operations journal and the drafts.
// Neither command reaches the server or takes the store lock.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "store/sqlite.h"

#include <cstddef>
#include <string>

namespace ledora::workspace {

// The largest compact JSON text of a draft, in bytes.
inline constexpr std::size_t kMaxDraftBytes = 1'000'000;

// The statements whose rows map_operation_row and map_draft_row read.
inline constexpr const char* kOperationListing =
    "SELECT id,kind,payload,status,result,created_at FROM workspace_operations ORDER BY rowid DESC LIMIT 200";
inline constexpr const char* kDraftListing =
    "SELECT d.id,d.payload,o.status,o.result FROM workspace_drafts d LEFT JOIN workspace_operations o ON o.id=d.id "
    "ORDER BY d.rowid DESC LIMIT 100";
// The queued commands a manager's acknowledgement has released, under the
// queue's own ids (as the register close reads the mark), in queue order.
// It walks the marks, few beside a long queue, and looks each command up.
inline constexpr const char* kAcknowledgedListing =
    "SELECT c.id FROM metadata m JOIN offline_commands c ON c.id=substr(m.key,14) WHERE m.key>='acknowledged:' "
    "AND m.key<'acknowledged;' AND m.value='true' ORDER BY c.rowid";

// One journal row as {id, kind, payload, status, result, created_at}; texts
// that do not parse (and a NULL result) are listed as null. Fails when a
// column is not text (result: text or NULL).
Result<Json> map_operation_row(const store::Statement& row);
// One draft row as {id, payload, operation_status, operation_result}; the
// operation's columns may be NULL (no operation with that id).
Result<Json> map_draft_row(const store::Statement& row);

// The workspace_draft command: {id, payload} as received, or one sentence.
Result<Json> save_workspace_draft(AppState& s, const std::string& id, const Json& payload);

// The workspace_local command: {operations, drafts}, newest first, and
// {acknowledged}, the ids of the acknowledged queued commands.
Result<Json> list_workspace_local(AppState& s);

}  // namespace ledora::workspace
