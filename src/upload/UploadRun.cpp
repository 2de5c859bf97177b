/*
 * Drives an upload run: it reads the warehouse settings, signs in, fetches the server's claim
 * list, walks the claims through ProcessClaims and tells the UploadReport how the run ended.
 * RunScheduledUpload wraps RunScheduledUploadOnce, which loads the settings, calls RunUpload and
 * turns a std::exception into a result. SignInAfresh does the settings and sign-in steps alone.
 * Settings kept in m_settings and the identity kept in m_identity feed the later steps, so
 * settings are loaded before SignIn. Staging files in the upload folder are deleted at each
 * sign-in and on every exit from RunUpload.
 */
#include "upload/UploadRun.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "env/ActivityLog.h"
#include "env/UserPrefs.h"
#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "support/json/Json.h"
#include "support/text/StringUtil.h"
#include "upload/ProcessClaims.h"
#include "warehouse/ServerAnswers.h"
#include "warehouse/ServerRequests.h"

namespace wh::upload {
namespace {

std::string UploadAllLine(bool uploadAll)
{
    return uploadAll ? "WHT upload all claims = True" : "WHT upload all claims = False";
}

std::string IdentityLine(const SignInIdentity& identity)
{
    return "WHT CRODE " + std::to_string(identity.CompanyID) + " " + std::to_string(identity.RegionID) + " "
        + std::to_string(identity.OfficeID) + " " + std::to_string(identity.DepartmentID) + " "
        + std::to_string(identity.ServerUserID);
}

// The documents and archives of a run, and the half-written archive that a build cut short by
// the end of the process leaves beside them.
void DeleteStagingFiles(const std::string& folder)
{
    // The third mask catches names with a suffix after .kvz, which the first two masks miss.
    env::DeleteFilesByMask(folder, "*.json");
    env::DeleteFilesByMask(folder, "*.kvz");
    env::DeleteFilesByMask(folder, "*.kvz.*");
}

// Removes the staging files of a run on every way out of it.
class StagingCleanup
{
public:
    // Deletion happens in the destructor; copying is disabled so the files are deleted once per
    // scope.
    explicit StagingCleanup(const std::string& folder)
        : m_folder(folder)
    {
    }
    ~StagingCleanup() { DeleteStagingFiles(m_folder); }
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;

private:
    std::string m_folder;
};

} // namespace

// Every collaborator is held by reference, so each must outlive the runner.
UploadRunner::UploadRunner(env::WarehouseEnv& env, env::UserPrefs& prefs, warehouse::WarehouseSession& session,
                           UserNotice& notice, UploadReport& report)
    : m_env(env)
    , m_prefs(prefs)
    , m_session(session)
    , m_notice(notice)
    , m_report(report)
{
}

// Reading a single stored preference shows whether the file can be read. Only a FileError turns
// into false; any other error is passed on.
bool UploadRunner::SettingsReadable()
{
    try {
        m_prefs.ReadStoredUserPref(env::kPrefWCompany);
        return true;
    } catch (const FileError& error) {
        // UserP.ini is there but unreadable: its settings are unknown, not missing, so the user
        // is told which file and why instead of being sent to fill them in again.
        m_report.AttentionNeeded();
        m_notice.ShowBalloon(error.what());
        return false;
    }
}

bool UploadRunner::SignInAfresh()
{
    if (!SettingsReadable()) {
        return false;
    }
    if (!LoadWarehouseSettings()) {
        AskForSettings();
        return false;
    }
    {
        env::ActivityLog log(m_env);
        SignIn(log, true);
    }
    // Returns true only when the fetched identity holds a user id other than -1, the value the
    // code treats as not signed in.
    return m_identity.ServerUserID != -1;
}

void UploadRunner::AskForSettings()
{
    m_report.AttentionNeeded();
    m_notice.ShowBalloon("Please setup your Warehouse settings in Korvan preferences.");
}

bool UploadRunner::ReadWarehouseSettings()
{
    // The first read takes the snapshot, and tells an unreadable file from a missing one.
    const std::string company = m_prefs.ReadStoredUserPref(env::kPrefWCompany);
    const std::string name = text::Trim(m_prefs.ReadUserPref(env::kPrefWName));
    // The company is right-trimmed before the slash and the name is fully trimmed, so company Co
    // followed by a space and name u1 give Co/u1.
    m_settings.userName = text::TrimRight(company) + "/" + name;
    m_settings.password = text::Trim(m_prefs.ReadPassword());
    m_settings.companyName = text::Trim(company);
    m_settings.uploadAll = env::IsUploadAllValue(m_prefs.ReadUserPref(env::kPrefWHUploadAll));
    // Complete means name, password and company are all non-empty; uploadAll is read either way.
    return !name.empty() && !m_settings.password.empty() && !m_settings.companyName.empty();
}

bool UploadRunner::LoadWarehouseSettings()
{
    env::ActivityLog log(m_env);
    // The settings are logged even when incomplete, so the log shows which value was missing.
    const bool complete = ReadWarehouseSettings();
    const std::string server = text::Trim(m_env.ReadWarehouseIniValue("WServer"));
    log.WriteLine("~~~~~WHT INI INFORMATION ");
    log.WriteLine("~~~~~WHT INI INFORMATION Username :" + m_settings.userName);
    // The activity log is read by whoever supports the workstation: the password stays out of it.
    log.WriteLine("~~~~~WHT INI INFORMATION Password :" + std::string(m_settings.password.empty() ? "" : "********"));
    log.WriteLine("~~~~~WHT INI INFORMATION URL      :" + server + "/api/status");
    return complete;
}

void UploadRunner::SignIn(env::ActivityLog& log, bool askAboutChangedServer)
{
    DeleteStagingFiles(m_env.UploadDir());
    log.WriteStamped(UploadAllLine(m_settings.uploadAll));
    m_session.SetSessionCredentials(m_settings.userName, m_settings.password);
    log.WriteStamped("WHT Authentication Setting Complete");
    FetchSignInIdentity();
    // When AcceptChangedServer returns true, the identity is fetched a second time, replacing the
    // first.
    if (askAboutChangedServer && warehouse::AcceptChangedServer(m_session, m_notice)) {
        FetchSignInIdentity();
    }
    log.WriteStamped(IdentityLine(m_identity));
    if (m_identity.ServerUserID == -1) {
        m_notice.ShowBalloon(warehouse::SignInFailureBalloon(m_session));
        m_report.AttentionNeeded();
    }
}

void UploadRunner::FetchSignInIdentity()
{
    const std::string response = warehouse::Authenticate(m_session);
    // The identity is reset before each answer is read, so a failed sign-in never keeps the
    // identity of an earlier one.
    m_identity = SignInIdentity {};
    // The bare texts 400 and 500 are failure answers, and they leave the session's last message as
    // it was.
    if (response == "400" || response == "500") {
        return;
    }
    if (const auto identity = warehouse::ReadSignInIdentity(response)) {
        m_identity = *identity;
        // Nothing in this file clears m_signedInOnce, so once set it stays set for later runs.
        m_signedInOnce = true;
        return;
    }
    // The balloon shows the server's reason, not the text of some earlier failure.
    m_session.SetLastServerMessage(warehouse::AnswerForMessage(response));
}

RunResult UploadRunner::RunUpload()
{
    m_claimsNotStored.clear();
    // Declared before any work, so the staging files are removed on every exit, including a failed
    // sign-in or an exception from the walk.
    StagingCleanup cleanup(m_env.UploadDir());
    {
        env::ActivityLog log(m_env);
        log.WriteStamped(UploadAllLine(m_settings.uploadAll));
        SignIn(log);
        log.WriteStamped("WHT Authentication Setting Complete");
        log.WriteStamped(IdentityLine(m_identity));
    }
    if (m_identity.ServerUserID == -1) {
        return RunResult::SignInFailed;
    }

    const std::string response = warehouse::GetClaimList(m_session);
    if (m_debugMode) {
        env::WriteFileOrRaise(m_env.ClaimsPath("Warehouse/ClaimList.txt"), response + "\r\n");
    }
    // The server's claim list lives only as long as the run.
    std::optional<json::Value> list;
    // A 400 or 500 answer, or text that does not parse to an array, leaves list empty; only the
    // second case sets a new last message. Both end in ClaimListFailed, with that message as the
    // balloon.
    if (response != "400" && response != "500") {
        list = json::Parse(response);
        if (!list || !list->is_array()) {
            list.reset();
            m_session.SetLastServerMessage("The server's claim list is not a list: "
                                           + warehouse::AnswerForMessage(response));
        }
    }
    if (!list) {
        m_notice.ShowBalloon(m_session.LastServerMessage());
        m_report.AttentionNeeded();
        return RunResult::ClaimListFailed;
    }

    env::ActivityLog(m_env).WriteStamped("WHT Claim List received");
    const bool uploadAll = m_settings.uploadAll;
    m_notice.ShowBalloon(uploadAll ? "All claims are currently uploading." : "Closed claims are currently uploading.");
    m_report.UploadStarted();
    UploadRunContext context(m_env, m_session, m_notice);
    context.Identity = m_identity;
    context.SignedInOnce = m_signedInOnce;
    context.UploadAll = uploadAll;
    context.DebugMode = m_debugMode;
    context.Report = &m_report;
    context.StopRequested = &m_stopRequested;
    // A stop or error raised by the walk leaves the function here, so m_claimsNotStored stays
    // cleared and no completion balloon is shown.
    ProcessClaims(context, ServerClaimIndex(*list), m_lockOut);
    m_claimsNotStored = std::move(context.ClaimsNotStored);
    m_notice.ShowBalloon(uploadAll ? "All claims current on Warehouse." : "All closed claims current on Warehouse.");
    env::ActivityLog(m_env).WriteStamped("~~~~~WHT claims upload complete");
    return RunResult::Completed;
}

RunResult UploadRunner::RunScheduledUpload()
{
    // RunEnded follows every result that RunScheduledUploadOnce returns, carrying the not-stored
    // claims only for a completed run.
    const RunResult result = RunScheduledUploadOnce();
    m_report.RunEnded(
        RunOutcome { result, result == RunResult::Completed ? m_claimsNotStored : std::vector<std::string> {} });
    return result;
}

RunResult UploadRunner::RunScheduledUploadOnce()
{
    // The flag is cleared at the start so that a stop set for an earlier run does not end this one
    // at its first claim.
    m_stopRequested = false;
    try {
        if (!LoadWarehouseSettings()) {
            AskForSettings();
            return RunResult::SettingsIncomplete;
        }
        return RunUpload();
    } catch (const RunStopped& stop) {
        // The tool is closing: the log says where the run ended, the user needs no balloon.
        try {
            // RunStopped is caught ahead of the general handler, so a closing tool gives Stopped,
            // with no balloon and no attention call; a failure to write the log is swallowed.
            env::ActivityLog(m_env).WriteStamped(std::string("WHT upload run stopped: ") + stop.what());
        } catch (const std::exception&) {
        }
        return RunResult::Stopped;
    } catch (const std::exception& error) {
        try {
            env::ActivityLog(m_env).WriteStamped(std::string("WHT upload run stopped: ") + error.what());
        } catch (const std::exception&) {
            // The log itself may be what failed; the balloon still tells the user.
        }
        // Any other error marks the run Failed and asks for attention, with the error text in the
        // balloon.
        m_report.AttentionNeeded();
        m_notice.ShowBalloon(std::string("The upload run stopped: ") + error.what());
        return RunResult::Failed;
    }
}

} // namespace wh::upload
