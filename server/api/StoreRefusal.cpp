/*
 * Maps each kind of store error to the HTTP status of the RequestError a client receives, keeping
 * the store's message.
 */
#include "server/api/StoreRefusal.h"

namespace wh::server {

namespace {

int StatusOf(StoreError::Kind kind)
{
    switch (kind) {
    case StoreError::Kind::Invalid:
        return 400;
    case StoreError::Kind::Conflict:
        return 409;
    case StoreError::Kind::LimitReached:
        return 429;
    case StoreError::Kind::Unavailable:
    case StoreError::Kind::TimedOut:
        return 503;
    }
    // Reached only by a Kind value outside the cases above.
    return 500;
}

} // namespace

RequestError RefusalOf(const StoreError& error)
{
    return RequestError(StatusOf(error.ErrorKind()), error.what());
}

} // namespace wh::server
