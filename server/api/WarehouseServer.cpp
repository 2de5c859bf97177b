// The warehouse's requests: the way of a request through the server (head, admission, answer),
// and the handlers of the routes. The route table is in Routing.cpp, the sign-in in
// auth/AccountSignIn, the checks of what a claim request carries in ClaimRequests.

#include "server/api/WarehouseServer.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "server/api/ClaimRequests.h"
#include "server/api/StoreRefusal.h"
#include "server/api/ZipCheck.h"
#include "server/http/Answers.h"

namespace wh::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

} // namespace

WarehouseServer::WarehouseServer(WarehouseStore& store, std::string dataDir, ServerLimits limits)
    : m_store(store)
    , m_dataDir(std::move(dataDir))
    , m_limits(limits)
    , m_signIn(store)
{
    // Clears left-over uploads once, before any request is taken.
    RemoveLeftUploads(TempDir());
}

// One folder per company, named after its record row, e.g. row 7 gives "<data>/store/7".
std::string WarehouseServer::CompanyDir(const Account& account) const
{
    return m_dataDir + "/store/" + std::to_string(account.companyRow);
}

// Under the store folder, beside the company folders that MoveTo renames the staged uploads into.
std::string WarehouseServer::TempDir() const
{
    return m_dataDir + "/store/incoming";
}

void WarehouseServer::Status(const Account& account, HttpResponse& response)
{
    SendJson(response, 200,
             json { { "companyid", account.companyId },
                    { "regionid", account.regionId },
                    { "officeid", account.officeId },
                    { "departmentid", account.departmentId },
                    { "id", account.userId } });
}

void WarehouseServer::ListClaims(const Account& account, HttpResponse& response)
{
    json list = json::array();
    for (const auto& [id, version] : m_store.ListClaims(account)) {
        list.push_back(json { { "id", id }, { "version", version } });
    }
    SendJson(response, 200, list);
}

// The store caps the ids a company holds unused at maxUnusedClaimIds; past it the store's
// LimitReached error reaches the client as 429.
void WarehouseServer::NextClaimId(const Account& account, HttpResponse& response)
{
    // The body is empty by convention; whatever came was read and is ignored.
    SendText(response, std::to_string(m_store.IssueClaimId(account, m_limits.maxUnusedClaimIds)));
}

void WarehouseServer::SearchClaims(const Account& account, const RequestBody& body, HttpResponse& response)
{
    // The body was held in memory (Text) and checked against kMaxJsonBody before this parse, which
    // also limits its depth and member count.
    const ClaimQuery query = ReadClaimQuery(ParseJsonObject(body.Text(), "search query", kJsonShape));
    const ClaimSearchResult found = m_store.Search(account, query, kSearchLimit);
    json results = json::array();
    for (const ClaimHit& hit : found.hits) {
        results.push_back(json { { "id", hit.id },
                                 { "adjuster_lastname", hit.adjusterLastName },
                                 { "insured_lastname", hit.insuredLastName },
                                 { "claim_num", hit.claimNum },
                                 { "policy_num", hit.policyNum },
                                 { "loss_city", hit.lossCity },
                                 { "loss_state", hit.lossState },
                                 { "loss_zipcode", hit.lossZip },
                                 { "date_of_loss", hit.dateOfLoss } });
    }
    SendJson(response, 200, json { { "total", found.total }, { "results", results } });
}

void WarehouseServer::GetClaim(const Account& account, const std::string& fileName, HttpResponse& response)
{
    const ClaimFileName name = ParseClaimFileName(fileName);
    // The store record decides whether the file is served; the path is then built from the
    // company's own folder, so one company's files are never read for another.
    const bool stored = name.archive ? m_store.HasArchive(name.id, account) : m_store.HasDocument(name.id, account);
    if (!stored) {
        // Another company's claim looks exactly like one that does not exist.
        throw RequestError(404,
                           std::string("No claim ") + (name.archive ? "archive" : "document") + " is stored for "
                               + std::to_string(name.id));
    }
    const std::string path
        = CompanyDir(account) + "/claims/" + std::to_string(name.id) + (name.archive ? ".kvz" : ".json");
    SendFile(response, path, name.archive ? "application/octet-stream" : "application/json");
}

void WarehouseServer::RefuseUnlessOwn(ClaimOwner owner, std::int64_t id)
{
    if (owner == ClaimOwner::Unknown || owner == ClaimOwner::OtherCompany) {
        throw RequestError(404,
                           "The claim id " + std::to_string(id)
                               + " was never handed out to your company: ask /api/sequences/claims for a new one");
    }
}

// Both paths stage a synced file and let the store run the rename inside its call; the ownership
// returned is checked again below.
void WarehouseServer::PutClaim(const Account& account, const std::string& fileName, RequestBody& body,
                               HttpResponse& response)
{
    const ClaimFileName name = ParseClaimFileName(fileName);
    const std::string folder = CompanyDir(account) + "/claims";
    // The claims folder is created before the rename that needs it.
    fs::create_directories(folder);
    const std::string target = folder + "/" + std::to_string(name.id) + (name.archive ? ".kvz" : ".json");
    ClaimOwner owner;
    if (name.archive) {
        UploadFile& upload = body.File();
        // Checked on the synced file and before the store is asked, so a file that is not a ZIP
        // never replaces a stored archive.
        if (!LooksLikeZip(upload.Path(), upload.Size())) {
            throw RequestError(400, "The claim archive is not a ZIP archive");
        }
        owner = m_store.StoreArchive(name.id, account, [&] { upload.MoveTo(target); });
    } else {
        // The fields are read before anything is written, so an unreadable document leaves no
        // staged file behind.
        const ClaimFields fields = ReadClaimFields(ParseJsonObject(body.Text(), "claim document", kJsonShape));
        // Staged through a synced temporary file like the archives, so the stored ".json" is
        // replaced by a rename rather than written in place.
        UploadFile upload(TempDir());
        if (!upload.Write(body.Text().data(), body.Text().size()) || !upload.Finish()) {
            throw std::runtime_error("cannot store an upload in " + upload.Path());
        }
        owner = m_store.StoreDocument(name.id, account, fields, [&] { upload.MoveTo(target); });
    }
    // The owner was checked before the body came in; this is the check under the store's lock.
    RefuseUnlessOwn(owner, name.id);
    SendText(response, "Successfully stored");
}

void WarehouseServer::ListAux(const Account& account, HttpResponse& response)
{
    json list = json::array();
    for (const auto& [code, modified] : m_store.ListAux(account)) {
        list.push_back(json { { "type", code }, { "date_modified", modified } });
    }
    SendJson(response, 200, list);
}

void WarehouseServer::GetAux(const Account& account, const std::string& kind, HttpResponse& response)
{
    // An unknown kind is refused by AuxCode before the store is asked.
    const std::string code = AuxCode(kind);
    if (!m_store.HasAux(account, code)) {
        throw RequestError(404, "No " + code + " file is stored for your company");
    }
    SendFile(response, CompanyDir(account) + "/aux/" + code + ".zip", "application/octet-stream");
}

void WarehouseServer::PutAux(const Account& account, const std::string& kind, RequestBody& body, HttpResponse& response)
{
    const std::string code = AuxCode(kind);
    const std::string folder = CompanyDir(account) + "/aux";
    fs::create_directories(folder);
    UploadFile& upload = body.File();
    if (!LooksLikeZip(upload.Path(), upload.Size())) {
        throw RequestError(400, "The " + code + " file is not a ZIP archive");
    }
    // The stored name comes from the checked code, e.g. "<company>/aux/<CODE>.zip", so a client's
    // spelling of the kind never reaches the path.
    m_store.StoreAux(account, code, [&] { upload.MoveTo(folder + "/" + code + ".zip"); });
    SendText(response, "Successfully stored");
}

// For load balancers and monitors: whether the records answer and the store folder takes files.
// The reason of a failure goes to the log only, not to whoever asks.
void WarehouseServer::Health(HttpResponse& response)
{
    // Checks the records first, then whether a file can be created and written in the store
    // folder; the probe is removed in either case.
    try {
        m_store.CheckReachable();
        std::string probe = m_dataDir + "/store/.health-XXXXXX";
        const int fd = ::mkstemp(probe.data());
        if (fd < 0) {
            throw std::runtime_error("cannot create a file in " + m_dataDir + "/store: " + std::strerror(errno));
        }
        const bool written = ::write(fd, "ok", 2) == 2;
        // errno is taken before close, which could change it.
        const int writeError = errno;
        ::close(fd);
        ::unlink(probe.c_str());
        if (!written) {
            throw std::runtime_error("cannot write in " + m_dataDir + "/store: " + std::strerror(writeError));
        }
    } catch (const std::exception& error) {
        std::cerr << "warehouse-server: health check failed: " << error.what() << std::endl;
        SendMessage(response, 503, "The warehouse's store is not reachable");
        return;
    }
    SendJson(response, 200, json { { "status", "ok" } });
}

HttpResponse WarehouseServer::Finish(ServerRequest& request)
{
    // Every failure becomes an answer: RequestError as it stands, StoreError through RefusalOf,
    // and anything else logged with a plain 500 message for the client.
    HttpResponse response;
    try {
        Dispatch(request, response);
    } catch (const RequestError& error) {
        response = RefusalAnswer(error);
    } catch (const StoreError& error) {
        response = RefusalAnswer(RefusalOf(error));
    } catch (const std::exception& error) {
        std::cerr << "warehouse-server: " << error.what() << std::endl;
        // Drops whatever a handler had already put into the response before it failed.
        response = HttpResponse {};
        SendMessage(response, 500, "The server could not complete the request");
    }
    return response;
}

} // namespace wh::server
