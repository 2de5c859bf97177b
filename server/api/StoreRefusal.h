#pragma once

#include "server/http/RequestError.h"
#include "server/store/StoreError.h"

namespace wh::server {

// The refusal a client gets for an error of the store: the store says what went wrong, this is
// the one place that picks the HTTP status for it. The message goes to the client as it is.
//   Invalid       400  (a text with NUL, an unknown date kind of a search)
//   Conflict      409  (only the account commands meet it today, which print the message)
//   LimitReached  429  (the company holds too many unused claim ids)
//   Unavailable   503  (the claim id sequence is exhausted)
//   TimedOut      503  (a search ran past its time budget)
RequestError RefusalOf(const StoreError& error);

} // namespace wh::server
