#pragma once
// The whole request pipeline, from a parsed request to its answer:
//   Host check (403) for every request;
//   Stream Deck routes: their own cross-origin layer ("*"; web origins other than ours refused
//     with 403), then the handler;
//   everything else: the allow-list cross-origin layer, then for a guarded path TokenGate (401),
//   the
//     method dispatch (405) and the handler, and for any other path the page archive.
// Every OPTIONS request is a preflight, answered 200 by the cross-origin layer it reaches.

#include "api/api_context.h"
#include "api/http_types.h"

namespace vornell::api {

Response handle_request(ApiContext& ctx, const Request& req);

// Whether answering may wait on the secret store: the destination routes (stream keys, key_set),
// and a guarded request while a token it must be checked against is still to be loaded. The
// server answers those apart, so that a keyring waiting on an unlock prompt never holds up the
// status and control routes.
bool may_wait_on_secret_store(const ApiContext& ctx, const Request& req);

}  // namespace vornell::api
