// Routing: the route table that maps a request's method and path to its handler, and what is
// decided by the route alone: the refusals from the head, the body a request takes, the checks
// before the body, and the dispatch to the handlers (WarehouseServer.cpp).

#include <algorithm>
#include <iterator>
#include <string_view>
#include <strings.h>

#include "server/api/ClaimRequests.h"
#include "server/api/StoreRefusal.h"
#include "server/api/WarehouseServer.h"

namespace wh::server {
namespace {

// Route ids in the same order as kRoutes; Dispatch and Admit switch on the id, while
// ServerRequest::route holds the row's index in kRoutes.
enum class RouteId {
    Health,
    Status,
    ListClaims,
    NextClaimId,
    SearchClaims,
    GetClaim,
    PutClaim,
    ListAux,
    GetAux,
    PutAux
};

// How a route's path matches: the path itself, the path with or without a closing "/", or the
// path followed by one more non-empty segment.
enum class PathMatch { Exact, OptionalSlash, OneSegment };

// One row of the route table: the method is compared as written, so "get" matches no route.
struct Route
{
    RouteId id;
    const char* method;
    std::string_view path;
    PathMatch match;
    RequestBody::Kind body;
};

using Body = RequestBody::Kind;

// Every request the server answers, as its head is checked against them.
constexpr Route kRoutes[] = {
    { RouteId::Health, "GET", "/health", PathMatch::Exact, Body::None }, // no sign-in
    { RouteId::Status, "GET", "/api/status", PathMatch::Exact, Body::None },
    { RouteId::ListClaims, "GET", "/api/claims", PathMatch::OptionalSlash, Body::None },
    { RouteId::NextClaimId, "POST", "/api/sequences/claims", PathMatch::Exact, Body::Text },
    { RouteId::SearchClaims, "POST", "/api/claims/search", PathMatch::Exact, Body::Text },
    { RouteId::GetClaim, "GET", "/api/claims/", PathMatch::OneSegment, Body::None },
    { RouteId::PutClaim, "PUT", "/api/claims/", PathMatch::OneSegment, Body::File }, // documents: Text
    { RouteId::ListAux, "GET", "/api/aux", PathMatch::OptionalSlash, Body::None },
    { RouteId::GetAux, "GET", "/api/aux/", PathMatch::OneSegment, Body::None },
    { RouteId::PutAux, "PUT", "/api/aux/", PathMatch::OneSegment, Body::File },
};

// Examples for "/api/claims": Exact takes only "/api/claims"; OptionalSlash also takes
// "/api/claims/"; for "/api/claims/", OneSegment takes "/api/claims/12.kvz" but not "/api/claims/"
// or "/api/claims/a/b".
bool Matches(const Route& route, std::string_view path)
{
    switch (route.match) {
    case PathMatch::Exact:
        return path == route.path;
    case PathMatch::OptionalSlash:
        return path == route.path
            || (path.size() == route.path.size() + 1 && path.starts_with(route.path) && path.back() == '/');
    // The segment must be non-empty, so "/api/aux/" matches no OneSegment route and falls to
    // ListAux's OptionalSlash.
    case PathMatch::OneSegment:
        return path.size() > route.path.size() && path.starts_with(route.path)
            && path.find('/', route.path.size()) == std::string_view::npos;
    }
    return false;
}

// The first row that matches wins, so the order of kRoutes matters: POST "/api/claims/search" hits
// SearchClaims before PutClaim is tried, while GET "/api/claims/search" reaches GetClaim with the
// segment "search".
const Route* FindRoute(const HttpRequest& request)
{
    const auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& candidate) {
        return request.method == candidate.method && Matches(candidate, request.path);
    });
    return route == std::end(kRoutes) ? nullptr : route;
}

// A claim document goes up on the archive's route but is JSON, and held to JSON's limit.
bool IsDocumentUpload(const Route& route, const std::string& path)
{
    // The size check keeps the pointer inside the string; the suffix compares case-insensitively,
    // so "12.JSON" is a document upload too.
    return route.id == RouteId::PutClaim && path.size() >= 5
        && strcasecmp(path.c_str() + path.size() - 5, ".json") == 0;
}

} // namespace

// Runs on the head alone, before any byte of the body is read; a route that matches nothing gets
// 404 here.
std::optional<RequestError> WarehouseServer::RefusalBeforeBody(const HttpRequest& request) const
{
    const Route* route = FindRoute(request);
    if (!route) {
        return RequestError(404, "No such request: " + request.method + " " + request.path);
    }
    const std::size_t lengths = request.HeaderCount("Content-Length");
    const std::size_t encodings = request.HeaderCount("Transfer-Encoding");
    // Two Content-Length headers, two Transfer-Encoding headers, or one of each leave the body's
    // length ambiguous, so all are refused.
    if (lengths > 1 || encodings > 1 || (lengths == 1 && encodings == 1)) {
        return RequestError(400, "The request gives its body's length more than once");
    }
    std::uint64_t declared = 0;
    if (lengths == 1) {
        const std::string text = request.Header("Content-Length");
        // At most 19 digits keeps std::stoull from overflowing: 9999999999999999999 is below 2^64,
        // about 1.8e19, while 20 digits could pass it.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
            return RequestError(400, "The request's Content-Length is no number");
        }
        declared = std::stoull(text);
    }
    // A chunked body has no declared length, so declared stays 0 and only RequestBody's limit in
    // Append bounds it.
    const bool hasBody = declared > 0 || encodings == 1;
    switch (route->body) {
    case Body::None:
        if (hasBody) {
            return RequestError(400, "This request takes no body");
        }
        break;
    case Body::Text:
        if (declared > kMaxJsonBody) {
            return RequestError(413, "The request body is larger than " + std::to_string(kMaxJsonBody) + " bytes");
        }
        break;
    case Body::File:
        // A ".json" upload on the claim route is held to kMaxJsonBody (1 MiB); any other PutClaim
        // or PutAux body is held to maxArchiveBytes (2 GiB by default).
        if (IsDocumentUpload(*route, request.path) && declared > kMaxJsonBody) {
            return RequestError(413, "The request body is larger than " + std::to_string(kMaxJsonBody) + " bytes");
        }
        if (declared > m_limits.maxArchiveBytes) {
            return RequestError(413,
                                "The archive is larger than " + std::to_string(m_limits.maxArchiveBytes) + " bytes");
        }
        break;
    }
    return std::nullopt;
}

// Precondition: RefusalBeforeBody let this head through, so a missing route here is a logic error,
// not a client's.
std::unique_ptr<ServerRequest> WarehouseServer::Begin(HttpRequest head) const
{
    auto request = std::make_unique<ServerRequest>();
    const Route* route = FindRoute(head);
    if (!route) {
        throw std::logic_error("a request without a route was let through");
    }
    // The row's index in kRoutes, read back by TakesBody, Admit and Dispatch.
    request->route = static_cast<int>(route - std::begin(kRoutes));
    if (route->match == PathMatch::OneSegment) {
        request->segment = head.path.substr(route->path.size());
    }
    // The document upload is kept in memory as text with the JSON limit, although the route's row
    // says File.
    if (IsDocumentUpload(*route, head.path)) {
        request->body = std::make_unique<RequestBody>(Body::Text, kMaxJsonBody, TempDir());
    } else {
        request->body = std::make_unique<RequestBody>(
            route->body, route->body == Body::File ? m_limits.maxArchiveBytes : kMaxJsonBody, TempDir());
    }
    request->head = std::move(head);
    return request;
}

bool WarehouseServer::TakesBody(const ServerRequest& request)
{
    return kRoutes[request.route].body != Body::None;
}

// Runs before the body is taken in, so a bad sign-in, a claim id not handed out to the company, or
// an unknown auxiliary kind is refused without receiving a possibly large upload.
void WarehouseServer::Admit(ServerRequest& request)
{
    try {
        request.account = m_signIn.SignIn(request.head);
        const RouteId route = kRoutes[request.route].id;
        if (route == RouteId::PutClaim) {
            // Refused before the body is taken in; checked again when the upload is moved into place.
            const ClaimFileName name = ParseClaimFileName(request.segment);
            RefuseUnlessOwn(m_store.OwnerOf(name.id, *request.account), name.id);
        } else if (route == RouteId::PutAux) {
            // Called only for its check: an unknown kind raises RequestError (404) and the code it
            // returns is not kept.
            AuxCode(request.segment);
        }
    } catch (const StoreError& error) {
        // The store's errors get their HTTP status from RefusalOf, as they do in Finish.
        throw RefusalOf(error);
    }
}

void WarehouseServer::Dispatch(ServerRequest& request, HttpResponse& response)
{
    // Health answers without a sign-in and without checking a body.
    if (kRoutes[request.route].id == RouteId::Health) {
        return Health(response);
    }
    // Admit has already signed in requests that take a body; the others sign in here.
    if (!request.account) {
        request.account = m_signIn.SignIn(request.head);
    }
    const Account& account = *request.account;
    // A body that overflowed its limit, or failed to be written, is refused before any handler
    // sees it.
    request.body->Check();
    switch (kRoutes[request.route].id) {
    case RouteId::Health: // answered above, without a sign-in
        return;
    case RouteId::Status:
        return Status(account, response);
    case RouteId::ListClaims:
        return ListClaims(account, response);
    case RouteId::NextClaimId:
        return NextClaimId(account, response);
    case RouteId::SearchClaims:
        return SearchClaims(account, *request.body, response);
    case RouteId::GetClaim:
        return GetClaim(account, request.segment, response);
    case RouteId::PutClaim:
        return PutClaim(account, request.segment, *request.body, response);
    case RouteId::ListAux:
        return ListAux(account, response);
    case RouteId::GetAux:
        return GetAux(account, request.segment, response);
    case RouteId::PutAux:
        return PutAux(account, request.segment, *request.body, response);
    }
}

} // namespace wh::server
