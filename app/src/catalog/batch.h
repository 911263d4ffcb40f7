// One exchange with the server's catalog endpoint, and the application of
// its answer to the store in one transaction.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/credential.h"
#include "net/http_client.h"

#include <filesystem>

namespace ledora::catalog {

// Sends one request body to the catalog endpoint, has apply_catalog_batch
// write the answer on the blocking pool, and answers the parsed answer once
// it is committed; or the operator's sentence.
Result<Json> request_catalog_batch(Json body, net::ServerClient& client, const Credential& credential,
                                   const AppState& s);

// Writes one answer to the store: changed items whose hash differs, removed
// items, their hashes, metadata `policy` and `last_sync`; all or nothing.
// Opens and closes a connection of its own.
Status apply_catalog_batch(const std::filesystem::path& database_path, const Json& answer);

}  // namespace ledora::catalog
