#pragma once

#include <string>
#include <vector>

#include "env/UserNotice.h"
#include "upload/ClaimLockOut.h"
#include "upload/UploadClaim.h"
#include "upload/UploadReport.h"

namespace wh::env {
class ActivityLog;
class UserPrefs;
class WarehouseEnv;
} // namespace wh::env
namespace wh::warehouse {
class WarehouseSession;
}

namespace wh::upload {

// The current user's warehouse settings as a run reads them from UserP.ini.
struct WarehouseSettings
{
    std::string userName; // "company/name", as the server takes it
    std::string password;
    std::string companyName;
    bool uploadAll = false;
};

// The upload run and the sign-in that every command starts with, without timers or windows: the
// tray tool's main window owns one and drives it from its timers and menu, and the headless tool
// runs it alone, so both make exactly the same run. What the run does is told to `report`; what
// the user reads goes through `notice`.
class UploadRunner
{
public:
    UploadRunner(env::WarehouseEnv& env, env::UserPrefs& prefs, warehouse::WarehouseSession& session,
                 UserNotice& notice, UploadReport& report);

    // Debug mode keeps the server's claim list in Warehouse/ClaimList.txt.
    void SetDebugMode(bool debug) { m_debugMode = debug; }

    // What the last read of the settings found.
    const WarehouseSettings& Settings() const { return m_settings; }
    // Who the last sign-in found (ServerUserID -1 when it was refused or named no user).
    const SignInIdentity& Identity() const { return m_identity; }
    // True once any sign-in of this runner has named a user.
    bool SignedInOnce() const { return m_signedInOnce; }

    // Reads the current user's warehouse settings; true when the user name, the password and the
    // company are all set. A UserP.ini that is there but cannot be read raises a FileError naming
    // it and the reason.
    bool ReadWarehouseSettings();
    // Reads the current user's warehouse settings and logs them (the password masked); true when
    // the user name, the password and the company are all set. Raises as ReadWarehouseSettings.
    bool LoadWarehouseSettings();
    // Clears the staging folder, gives the credentials to the session and asks the server who the
    // user is, logging each step into `log`; a failed sign-in shows its balloon. An interactive
    // sign-in (`askAboutChangedServer`) asks whether to trust a server whose key changed, and on
    // Yes signs in again; a run started by a timer never asks.
    void SignIn(env::ActivityLog& log, bool askAboutChangedServer = false);
    // Asks the server who the user is with the session's credentials, and keeps the answer as
    // Identity() (and SignedInOnce()).
    void FetchSignInIdentity();
    // What a timer firing does between stopping and restarting its timer: the settings load, then
    // the run or the settings balloon. An unexpected error ends the run with a log line and an
    // attention balloon naming it, instead of escaping to the event loop. The report hears how it
    // ended.
    RunResult RunScheduledUpload();

    // False, with a balloon naming the file and the reason, when UserP.ini is there but cannot be
    // read; it then keeps no snapshot, so the next command reads it again.
    bool SettingsReadable();

    // What every command that opens a window does first: the settings, then a fresh sign-in.
    // False when the settings are incomplete or unreadable (a balloon says so) or the sign-in was
    // refused (SignIn has shown why).
    bool SignInAfresh();

    // Asks a run in progress to end before its next claim (the tool is closing); the claim in
    // hand is finished first. Cleared when the next run starts.
    void RequestStop() { m_stopRequested = true; }

private:
    // The balloon that asks for the settings, and the report's attention.
    void AskForSettings();
    RunResult RunScheduledUploadOnce();
    // One upload run: sign-in, claim list, the walk over the claims, the balloons, and the staging
    // files removed at the end whatever happened. Errors are passed on.
    RunResult RunUpload();

    env::WarehouseEnv& m_env;
    env::UserPrefs& m_prefs;
    warehouse::WarehouseSession& m_session;
    UserNotice& m_notice;
    UploadReport& m_report;
    ClaimLockOut m_lockOut;
    WarehouseSettings m_settings;
    SignInIdentity m_identity;
    bool m_signedInOnce = false;
    bool m_debugMode = false;
    bool m_stopRequested = false;
    std::vector<std::string> m_claimsNotStored;
};

} // namespace wh::upload
