#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/api/UploadStaging.h"
#include "server/auth/AccountSignIn.h"
#include "server/http/HttpExchange.h"
#include "server/http/JsonBody.h"
#include "server/http/RequestError.h"
#include "server/store/WarehouseStore.h"

namespace wh::server {

// What one company may hold the server to.
struct ServerLimits
{
    // The largest claim archive or auxiliary file taken: below the 4 GiB that classic ZIP offsets
    // can reach, with room to spare.
    std::uint64_t maxArchiveBytes = 2ull << 30;
    // Claim ids a company may hold with nothing stored under them.
    std::int64_t maxUnusedClaimIds = 1000;
};

// One request as the server works on it: what its head asked for, who signed in and its body.
struct ServerRequest
{
    HttpRequest head;
    int route = -1;
    std::string segment; // the last path segment of routes that name a claim file or an auxiliary kind
    std::optional<Account> account;
    std::unique_ptr<RequestBody> body;
};

// The REST interface of the warehouse: every request the workstation tool makes, answered from
// the store and the blob folder under the data folder. Each request signs in with Basic
// authentication ("company/user" and the password). The HTTP layer drives a request in up to
// three steps: Begin from its head, Admit before a body is taken in, Finish once it is whole.
// Admit and Finish may block (key derivation, the store) and run off the network threads.
class WarehouseServer
{
public:
    // Removes the unfinished uploads that a server which ended without cleaning up left in the
    // incoming folder (only those no live server on the same folder is receiving).
    WarehouseServer(WarehouseStore& store, std::string dataDir, ServerLimits limits = {});

    // Largest JSON body accepted (summary documents and search queries are a few kilobytes).
    static constexpr std::size_t kMaxJsonBody = 1024 * 1024;
    // The shape of a JSON body: 32 levels and 10,000 members and elements at most; the documents
    // the tool sends are two levels deep with about a hundred members.
    static constexpr JsonShapeLimits kJsonShape {};
    // Most claims a search answer lists; "total" still counts them all.
    static constexpr int kSearchLimit = 50;

    // The refusal a request earns from its head alone (route, body length), or nothing.
    std::optional<RequestError> RefusalBeforeBody(const HttpRequest& request) const;

    // The request of a head that RefusalBeforeBody let through.
    std::unique_ptr<ServerRequest> Begin(HttpRequest head) const;
    // Whether the request carries a body, and so signs in before the body is read.
    static bool TakesBody(const ServerRequest& request);
    // Signs in and checks what can be checked before the body; raises RequestError.
    void Admit(ServerRequest& request);
    // The answer to a whole request; refusals and faults become answers with "msg". The store's
    // errors get their status here (see StoreRefusal.h), as in Admit.
    HttpResponse Finish(ServerRequest& request);

private:
    // Calls the route's handler (Routing.cpp); the handlers are in WarehouseServer.cpp.
    void Dispatch(ServerRequest& request, HttpResponse& response);
    // Another company's id gets the very answer of an id never handed out, so that a client
    // cannot tell the ones in use from the others.
    static void RefuseUnlessOwn(ClaimOwner owner, std::int64_t id);

    // For load balancers and monitors; without a sign-in.
    void Health(HttpResponse& response);
    void Status(const Account& account, HttpResponse& response);
    void ListClaims(const Account& account, HttpResponse& response);
    void NextClaimId(const Account& account, HttpResponse& response);
    void SearchClaims(const Account& account, const RequestBody& body, HttpResponse& response);
    void GetClaim(const Account& account, const std::string& fileName, HttpResponse& response);
    void PutClaim(const Account& account, const std::string& fileName, RequestBody& body, HttpResponse& response);
    void ListAux(const Account& account, HttpResponse& response);
    void GetAux(const Account& account, const std::string& kind, HttpResponse& response);
    void PutAux(const Account& account, const std::string& kind, RequestBody& body, HttpResponse& response);

    std::string CompanyDir(const Account& account) const;
    std::string TempDir() const;

    WarehouseStore& m_store;
    std::string m_dataDir;
    ServerLimits m_limits;

    AccountSignIn m_signIn;
};

} // namespace wh::server
