/*
 * Walks the claims table record by record and sends each claim that is due to the server through
 * UploadClaim. ProcessClaims drives the walk: for each record it checks for a stop, reports
 * progress, writes the optional trace, finds the claim folder, takes that folder's lock-out and
 * tests eligibility. A claim with no server id goes to NewClaim, which asks the server for a fresh
 * id; any other goes to ExistingClaim, which compares its version with the one ServerClaimIndex
 * built from the server's claim list. The lock-out is released after every record and on any
 * exception.
 */
#include "upload/ProcessClaims.h"

#include <cstdio>
#include <memory>

#include "env/ActivityLog.h"
#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "support/paradox/Table.h"
#include "support/text/StringUtil.h"
#include "upload/ClaimFolder.h"
#include "upload/UploadReport.h"
#include "warehouse/ServerRequests.h"

namespace wh::upload {
namespace {

// Rule lines that frame a claim's heading in the activity log: 28 asterisks for new claims and 32
// for existing ones.
const std::string kNewRule(28, '*');
const std::string kExistingRule(32, '*');

// The debug trace of the walk: replaced at the start of a run, appended to per record.
class TraceFile
{
public:
    // With tracing off the path stays empty, and that empty path is what makes Record do nothing.
    // With tracing on, the file is started over with a single heading line.
    TraceFile(env::WarehouseEnv& env, bool enabled)
        : m_path(enabled ? env.ClaimsPath("Warehouse/ProcessFileList.txt") : std::string())
    {
        if (!m_path.empty()) {
            env::WriteFileOrRaise(m_path, "Processing Claims\r\n");
        }
    }

    void Record(paradox::Table& claims)
    {
        if (m_path.empty()) {
            return;
        }
        // A field the table lacks gives an empty text instead of raising, so the trace never ends
        // the walk over a missing column.
        const auto text = [&claims](const char* name) {
            paradox::Field* field = claims.FindField(name);
            return field ? field->AsText() : std::string();
        };
        const std::string claimNumber = text("ClaimNumber");
        env::WriteFileOrRaise(m_path,
                              "WHT Processing Claim " + claimNumber + "\r\n" + " Server Claim Number : "
                                  + text("SrvClaimID") + "\r\n" + " Policy Number : " + text("PolicyNumber") + "\r\n"
                                  + " Claim Number : " + claimNumber + "\r\n"
                                  + " Ins First Name : " + text("Primary Ins First Name") + "\r\n"
                                  + " Ins Last Name : " + text("Primary Ins Last Name") + "\r\n",
                              true);
    }

private:
    std::string m_path;
};

// Claims in the trash folder and claims of ClaimType 5 or 9 are never eligible, even when all
// claims are to be uploaded. Of the rest, uploadAll takes each one; otherwise only closed claims
// pass, meaning the ClaimisClosed text is exactly True or DClosed holds a value.
bool IsEligible(paradox::Table& claims, bool uploadAll)
{
    if (claims.FieldByName("Claimdir").AsText() == "trash") {
        return false;
    }
    const std::int64_t claimType = claims.FieldByName("ClaimType").AsInteger();
    if (claimType == 5 || claimType == 9) {
        return false;
    }
    const bool closed
        = claims.FieldByName("ClaimisClosed").AsText() == "True" || !claims.FieldByName("DClosed").IsNull();
    return uploadAll || closed;
}

} // namespace

// Accepts 1 to 10 unsigned decimal digits after trimming, with a value no greater than 2147483647,
// the largest 32-bit signed integer. For example, 42 gives 42; 4294967296 has ten digits but fails
// the range check; an 11-digit answer fails before any arithmetic, so the accumulator cannot
// overflow. The error quotes at most 80 characters of the raw answer.
std::int64_t ParseServerClaimId(const std::string& answer)
{
    const std::string digits = text::Trim(answer);
    std::int64_t value = 0;
    bool valid = !digits.empty() && digits.size() <= 10;
    for (std::size_t i = 0; valid && i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            valid = false;
        } else {
            value = value * 10 + (digits[i] - '0');
        }
    }
    if (!valid || value > 2147483647) {
        throw Error("'" + answer.substr(0, 80) + "' is not a valid integer value");
    }
    return value;
}

namespace {

void NewClaim(UploadRunContext& run, paradox::Table& claims, const std::string& claimFolder,
              const std::string& claimNumber)
{
    {
        env::ActivityLog log(run.Env);
        log.WriteLine(kNewRule);
        log.WriteStamped("Processing NEW claim number " + claimNumber);
        log.WriteLine(kNewRule);
    }
    // An id the claim cannot keep stays unused on the server, and the server hands out only so
    // many of those: a claim that cannot be stamped ends the run before it asks for one.
    CheckClaimCanBeStamped(claims, claimFolder);
    // An empty answer means no id came back. A non-empty answer that is not a valid id makes
    // ParseServerClaimId raise, which ends the whole walk and not just this claim.
    const std::string answer = warehouse::GetClaimSequences(run.Session);
    if (answer.empty()) {
        // The claim stays new: the next run asks again.
        ReportNotStored(run, claimNumber,
                        "the server handed out no claim id (Seq_Claims.txt in " + run.Env.WarehouseDir()
                            + " says why)");
        return;
    }
    UploadClaim(run, claims, true, ParseServerClaimId(answer));
}

void ExistingClaim(UploadRunContext& run, paradox::Table& claims, const ServerClaimIndex& serverClaims,
                   std::int64_t storedId, const std::string& claimNumber)
{
    // A negative stored id is used by its magnitude, so -1234 and 1234 both name server claim
    // 1234.
    const std::int64_t localId = storedId < 0 ? -storedId : storedId;
    const std::int64_t localVersion = claims.FieldByName("CLVersion").AsInteger();
    // ClaimIsCurrentOnServer is given the same id twice, so its result reduces to whether the
    // server's version is at least the local one. For example, server version 3 against local
    // CLVersion 4 uploads, while 4 against 4 skips the claim.
    if (const auto serverVersion = serverClaims.VersionOf(localId)) {
        if (ClaimIsCurrentOnServer(localId, localId, *serverVersion, localVersion)) {
            return;
        }
        {
            env::ActivityLog log(run.Env);
            log.WriteLine(kExistingRule);
            log.WriteStamped("Processing existing claim number " + claimNumber);
            log.WriteLine(kExistingRule);
        }
        UploadClaim(run, claims, false, localId);
        return;
    }
    // A stored id that the server's list does not carry is logged and then uploaded under that id
    // all the same.
    env::ActivityLog(run.Env).WriteStamped("!!!! EXISTING CLAIM NOT PROCESSED " + claimNumber);
    UploadClaim(run, claims, false, localId);
}

} // namespace

// A list that is not an array gives an empty index, so every existing claim takes the unlisted
// branch of ExistingClaim. Elements that are not objects, or that lack an integer id or version,
// are skipped.
ServerClaimIndex::ServerClaimIndex(const json::Value& serverClaimList)
{
    if (!serverClaimList.is_array()) {
        return;
    }
    m_versions.reserve(serverClaimList.size());
    for (const json::Value& element : serverClaimList) {
        if (!element.is_object()) {
            continue;
        }
        const auto id = json::MemberInteger(element, "id");
        const auto version = json::MemberInteger(element, "version");
        if (id && version) {
            m_versions.emplace(*id, *version); // an id listed earlier keeps its entry
        }
    }
}

std::optional<std::int64_t> ServerClaimIndex::VersionOf(std::int64_t serverClaimID) const
{
    const auto found = m_versions.find(serverClaimID);
    if (found == m_versions.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ClaimIsCurrentOnServer(std::int64_t serverId, std::int64_t localId, std::int64_t serverVersion,
                            std::int64_t localVersion)
{
    // Returns true unless the ids match and the server holds an older version than the local one;
    // differing ids count as current.
    return !(serverId == localId && serverVersion < localVersion);
}

void ProcessClaims(UploadRunContext& run, const ServerClaimIndex& serverClaims, ClaimLockOut& lockOut)
{
    paradox::Table claims(run.Env.ClaimsPath(""), "Claims.DB");
    claims.Open(paradox::OpenMode::Shared);
    TraceFile trace(run.Env, run.DebugMode);
    const std::int64_t total = claims.RecordCount();
    std::int64_t index = 0;
    try {
        // The stop flag is checked before anything is done for a record, so a claim is either
        // handled whole or not touched by this run.
        for (claims.First(); !claims.Eof(); claims.Next()) {
            if (run.StopRequested && *run.StopRequested) {
                throw RunStopped("The tool is closing; the remaining claims wait for the next run.");
            }
            ++index;
            const std::string claimNumber = claims.FieldByName("ClaimNumber").AsText();
            // Position lives in the run context so that ReportNotStored, deeper in the calls,
            // reports this record's index and total.
            run.Position = { ClaimProgress::Step::Examining, index, total, claimNumber, {} };
            if (run.Report) {
                run.Report->ClaimProgressed(run.Position);
            }
            trace.Record(claims);
            // Nothing is done in a claim's name before its folder is known to be its own; a
            // folder that is not there is passed over silently, as its lock-out file cannot be made.
            const ClaimFolder folder = FindClaimFolder(run.Env.GetClaimsDir(), claims);
            if (folder.state == ClaimFolder::State::Refused) {
                env::ActivityLog(run.Env).WriteStamped("WHT claim " + claimNumber + " skipped: " + folder.problem);
            }
            // The short-circuit order matters: the lock-out is taken only for a found folder, and
            // eligibility is tested only once the lock is held.
            if (folder.state == ClaimFolder::State::Found && lockOut.AcquireClaimLockOut(folder.path)
                && IsEligible(claims, run.UploadAll)) {
                const std::int64_t storedId = claims.FieldByName("SrvClaimID").AsInteger();
                if (storedId == 0) {
                    NewClaim(run, claims, folder.path, claimNumber);
                } else {
                    ExistingClaim(run, claims, serverClaims, storedId, claimNumber);
                }
            }
            // Released after every record, whether or not a lock-out was taken, so no lock
            // outlives the claim it was taken for.
            lockOut.ReleaseClaimLockOut();
        }
    } catch (...) {
        // A stop or error from any claim releases its lock-out before the exception is passed on.
        lockOut.ReleaseClaimLockOut();
        throw;
    }
    claims.Close();
}

} // namespace wh::upload
