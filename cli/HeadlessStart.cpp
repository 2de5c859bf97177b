/*
 * Carries out the start-up and sign-in that the headless commands share. HeadlessStart::Prepare
 * first checks the claims directory and then builds the engine folders, the session, the
 * preferences and the upload runner. SignInForCommand, RunScheduledUpload and EndSession all go
 * through the session or runner that Prepare made, so each needs a prior Prepare that returned no
 * exit code. Each failure prints its reason or leaves it to the notice, and returns
 * ExitCannotStart. StoredSettingsSignIn wraps a runner of its own with a silent report, so the
 * installation check can drive the sign-in one step at a time.
 */
#include "HeadlessStart.h"

#include "TerminalOutput.h"
#include "env/ActivityLog.h"
#include "support/Errors.h"
#include "support/platform/Paths.h"
#include "support/text/DateTime.h"
#include "support/text/StringUtil.h"

namespace wh::cli {

bool HeadlessWorkstation::HasClaimsDirectory(bool mustExist)
{
    const std::string claimsDir = environment.GetClaimsDir();
    // An empty claims directory fails whether or not `mustExist` is set.
    if (!claimsDir.empty() && (!mustExist || platform::DirectoryExists(claimsDir))) {
        return true;
    }
    // m_endRequested is set by the callback the environment was built with.
    if (!m_endRequested) {
        PrintError("DBAlias.ini (" + environment.AliasFilePath() + ") names no claims directory"
                   + (mustExist ? " that exists" : " (no KVXClaimsDB line)") + ".");
    }
    return false;
}

HeadlessStart::HeadlessStart(UserNotice& notice)
    : m_notice(notice)
    , m_workstation(notice)
{
}

HeadlessStart::~HeadlessStart() = default;

std::optional<ExitCode> HeadlessStart::Prepare(ClaimsDirectoryNeed need)
{
    env::WarehouseEnv& environment = m_workstation.environment;
    if (!m_workstation.HasClaimsDirectory(need == ClaimsDirectoryNeed::Existing)) {
        return ExitCannotStart;
    }
    // The tray tool's start-up preparation, without its launch line and timers. A warehouse.ini
    // that cannot be read ends it, and the half-made session goes with the exception.
    try {
        // The engine folders and the session are built as locals and moved into the members only
        // after every step succeeds, so a throw leaves m_engine and m_session as they were.
        env::EngineFolders engine = env::SetEnginePaths(environment);
        std::unique_ptr<warehouse::WarehouseSession> session = warehouse::CreateWarehouseSession(environment);
        environment.PrepareLocalFolders();
        text::SetProcessDateConventions(text::StartupDateConventions());
        session->SetServerBase(text::Trim(environment.ReadWarehouseIniValue("WServer")));
        m_engine = std::move(engine);
        m_session = std::move(session);
    } catch (const Error& error) {
        PrintError(error.what());
        return ExitCannotStart;
    }
    // The preferences come before the runner, which takes them by reference together with the
    // session, the notice and m_report.
    m_prefs = std::make_unique<env::UserPrefs>(environment);
    m_runner = std::make_unique<upload::UploadRunner>(environment, *m_prefs, *m_session, m_notice, m_report);
    return std::nullopt;
}

std::optional<ExitCode> HeadlessStart::SignInForCommand(CommandSignIn how)
{
    env::WarehouseEnv& environment = m_workstation.environment;
    try {
        if (how == CommandSignIn::AsWindowCommand) {
            if (!m_runner->SignInAfresh()) {
                return ExitCannotStart; // the balloon has said why
            }
            return std::nullopt;
        }
        if (!m_runner->LoadWarehouseSettings()) {
            PrintError("the warehouse user name, password or company is not set for " + environment.CurrentUserName()
                       + ".");
            return ExitCannotStart;
        }
        env::ActivityLog log(environment);
        m_runner->SignIn(log);
    } catch (const Error& error) {
        PrintError(error.what());
        return ExitCannotStart;
    }
    // A ServerUserID of -1 is how a failed SignIn shows itself without throwing.
    if (m_runner->Identity().ServerUserID == -1) {
        return ExitCannotStart; // SignIn has shown why
    }
    return std::nullopt;
}

upload::RunResult HeadlessStart::RunScheduledUpload(bool debug,
                                                    std::function<void(const upload::ClaimProgress&)> progress)
{
    m_runner->SetDebugMode(debug);
    // The claims-not-stored list is cleared first, so it holds only what this run's RunEnded
    // reports.
    m_report.progress = std::move(progress);
    m_report.claimsNotStored.clear();
    return m_runner->RunScheduledUpload();
}

const std::vector<std::string>& HeadlessStart::ClaimsNotStored() const
{
    return m_report.claimsNotStored;
}

void HeadlessStart::RunReport::ClaimProgressed(const upload::ClaimProgress& claim)
{
    // An empty progress function is skipped, because calling an empty std::function would throw.
    if (progress) {
        progress(claim);
    }
}

void HeadlessStart::EndSession()
{
    warehouse::FreeWarehouseSession(m_session);
}

// m_prefs and m_quiet are declared before m_runner, so both exist by the time the runner is given
// them.
StoredSettingsSignIn::StoredSettingsSignIn(env::WarehouseEnv& environment, warehouse::WarehouseSession& session,
                                           UserNotice& notice)
    : m_session(session)
    , m_prefs(environment)
    , m_runner(environment, m_prefs, session, notice, m_quiet)
{
}

bool StoredSettingsSignIn::ReadSettings()
{
    return m_runner.ReadWarehouseSettings();
}

const std::string& StoredSettingsSignIn::WarehouseUserName() const
{
    return m_runner.Settings().userName;
}

bool StoredSettingsSignIn::HasPassword() const
{
    return !m_runner.Settings().password.empty();
}

std::optional<upload::SignInIdentity> StoredSettingsSignIn::FetchIdentity()
{
    // The credentials go to the session before the identity request, so the request is made as the
    // stored user.
    m_session.SetSessionCredentials(m_runner.Settings().userName, m_runner.Settings().password);
    m_runner.FetchSignInIdentity();
    if (m_runner.Identity().ServerUserID == -1) {
        return std::nullopt;
    }
    return m_runner.Identity();
}

} // namespace wh::cli
