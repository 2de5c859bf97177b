#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ExitCodes.h"
#include "env/EnginePaths.h"
#include "env/UserPrefs.h"
#include "env/WarehouseEnv.h"
#include "support/text/Clock.h"
#include "upload/UploadClaim.h"
#include "upload/UploadRun.h"
#include "warehouse/WarehouseSession.h"

namespace wh::cli {

// The workstation a headless command acts on: the product's environment (DBAlias.ini, the claims
// directory, the current user) as the tray tool sees it, on the system clock.
class HeadlessWorkstation
{
    // First, so that it is set before the environment may ask for the end while it is made.
    bool m_endRequested = false;

public:
    explicit HeadlessWorkstation(UserNotice& notice)
        : environment(notice, clock, [this] { m_endRequested = true; })
    {
    }
    HeadlessWorkstation(const HeadlessWorkstation&) = delete;
    HeadlessWorkstation& operator=(const HeadlessWorkstation&) = delete;

    // True when DBAlias.ini names a claims directory (with `mustExist`, one that exists). Otherwise
    // says so on standard error, unless the environment has already told the user why not.
    bool HasClaimsDirectory(bool mustExist = false);

    text::SystemClock clock;
    env::WarehouseEnv environment;
};

// Which claims directory a command needs: one that DBAlias.ini names, or one that is also there
// (a restore writes into it before anything else would find it missing).
enum class ClaimsDirectoryNeed { Named, Existing };

// How a command signs in.
enum class CommandSignIn {
    // As the tray's Claim Search and Auxiliary Files commands do before their windows open:
    // unreadable or incomplete settings are a balloon, a changed server key is asked about.
    AsWindowCommand,
    // As a restore from the command line does: incomplete settings are named with the user, a
    // changed server key ends the sign-in without a question.
    Plain,
};

// The start-up and sign-in every headless command that talks to the server makes, in the tray
// tool's order: the claims directory, the table engine's folders, the session, the local tree,
// the date conventions and the server address of warehouse.ini, then the stored settings and the
// sign-in. Each step that fails says why (on standard error or through the notice) and gives the
// exit code to end with. The upload runner's members are used here only, so that the rest of the
// headless tool does not depend on how the runner keeps its state.
class HeadlessStart
{
public:
    explicit HeadlessStart(UserNotice& notice);
    ~HeadlessStart();
    HeadlessStart(const HeadlessStart&) = delete;
    HeadlessStart& operator=(const HeadlessStart&) = delete;

    // The claims directory check and the start-up preparation. None when the command can go on.
    std::optional<ExitCode> Prepare(ClaimsDirectoryNeed need = ClaimsDirectoryNeed::Named);

    // After Prepare: the current user's stored settings and the sign-in. None when signed in.
    std::optional<ExitCode> SignInForCommand(CommandSignIn how);

    // After Prepare: one upload run as the tray tool's timer starts it (sign-in included), with the
    // DEBUG switch as `debug`, telling `progress` about every claim.
    upload::RunResult RunScheduledUpload(bool debug, std::function<void(const upload::ClaimProgress&)> progress);
    // The claim numbers that the last completed run was to upload but the server did not store.
    const std::vector<std::string>& ClaimsNotStored() const;

    // Ends the session as the tray tool does when the job is done.
    void EndSession();

    env::WarehouseEnv& Environment() { return m_workstation.environment; }
    const text::Clock& Clock() const { return m_workstation.clock; }
    const env::EngineFolders& Engine() const { return m_engine; }
    // After Prepare, until EndSession.
    warehouse::WarehouseSession& Session() { return *m_session; }

private:
    // What the run reports, for the command: each claim to its progress lines, and the claims a
    // completed run left not stored.
    class RunReport : public upload::UploadReport
    {
    public:
        void ClaimProgressed(const upload::ClaimProgress& progress) override;
        void RunEnded(const upload::RunOutcome& outcome) override { claimsNotStored = outcome.claimsNotStored; }

        std::function<void(const upload::ClaimProgress&)> progress;
        std::vector<std::string> claimsNotStored;
    };

    UserNotice& m_notice;
    RunReport m_report;
    HeadlessWorkstation m_workstation;
    env::EngineFolders m_engine;
    std::unique_ptr<warehouse::WarehouseSession> m_session;
    std::unique_ptr<env::UserPrefs> m_prefs;
    std::unique_ptr<upload::UploadRunner> m_runner;
};

// The sign-in an upload run would make with the current user's stored settings, step by step, for
// the installation check to show each step.
class StoredSettingsSignIn
{
public:
    StoredSettingsSignIn(env::WarehouseEnv& environment, warehouse::WarehouseSession& session, UserNotice& notice);

    // Reads the stored settings; true when the user name, the password and the company are all set.
    // A UserP.ini that is there but cannot be read raises a FileError naming it and the reason.
    bool ReadSettings();
    // After ReadSettings: "company/user" as the server is told it, and whether a password is set.
    const std::string& WarehouseUserName() const;
    bool HasPassword() const;
    // Gives the stored credentials to the session and asks the server who the user is; none when
    // the server refused or named no user.
    std::optional<upload::SignInIdentity> FetchIdentity();

private:
    warehouse::WarehouseSession& m_session;
    env::UserPrefs m_prefs;
    upload::UploadReport m_quiet; // the check shows each step itself
    upload::UploadRunner m_runner;
};

} // namespace wh::cli
