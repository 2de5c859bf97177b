// whupload-cli check: what a support person needs to see of an installation.
#include <algorithm>
#include <optional>
#include <string>

#include "Commands.h"
#include "ExitCodes.h"
#include "HeadlessStart.h"
#include "TerminalOutput.h"
#include "TerminalUserNotice.h"
#include "env/EnginePaths.h"
#include "env/IniFile.h"
#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "support/platform/Paths.h"
#include "support/text/Clock.h"
#include "support/text/StringUtil.h"
#include "warehouse/WarehouseSession.h"

namespace wh::cli {
namespace {

// One line of the report: the label and its colon in a column of 22, then the value.
void Line(const std::string& label, const std::string& value)
{
    // Example: "DBAlias.ini:" is 12 characters, padded to 22, so every value starts after column
    // 23; "Engine private folder:" is exactly 22, and longer labels are never cut because the size
    // only grows.
    std::string labelColumn = label + ":";
    labelColumn.resize(std::max<std::size_t>(labelColumn.size(), 22), ' ');
    PrintLine(labelColumn + " " + value);
}

std::string Presence(const std::string& path)
{
    // The folder test comes first, so a directory gets "(folder)", a plain file is shown bare, and
    // anything else gets "(missing)".
    if (platform::DirectoryExists(path)) {
        return path + " (folder)";
    }
    if (platform::FileExists(path)) {
        return path;
    }
    return path + " (missing)";
}

// The sign-in an upload run would make, with the current user's stored settings: the identity
// the server gives, or why there is none.
void SignInWithStoredSettings(env::WarehouseEnv& environment, warehouse::WarehouseSession& session, UserNotice& notice)
{
    StoredSettingsSignIn signIn(environment, session, notice);
    bool complete = false;
    try {
        // ReadSettings returns false when a setting is missing; an unreadable settings file throws
        // instead and ends the report after two lines.
        complete = signIn.ReadSettings();
    } catch (const FileError& error) {
        Line("Warehouse user", error.what());
        Line("Sign-in", "not tried: the warehouse settings cannot be read");
        return;
    }
    Line("Warehouse user",
         environment.CurrentUserName() + ": " + signIn.WarehouseUserName()
             + (signIn.HasPassword() ? " (password set)" : " (no password)"));
    // With incomplete settings the server is never contacted for the identity.
    if (!complete) {
        Line("Sign-in", "not tried: the warehouse user name, password or company is not set");
        return;
    }
    const std::optional<upload::SignInIdentity> id = signIn.FetchIdentity();
    if (!id) {
        // An empty identity means the server refused, and its last message is shown as the reason.
        Line("Sign-in", "FAILED: " + session.LastServerMessage());
        return;
    }
    Line("Sign-in",
         "company " + std::to_string(id->CompanyID) + ", region " + std::to_string(id->RegionID) + ", office "
             + std::to_string(id->OfficeID) + ", department " + std::to_string(id->DepartmentID) + ", user "
             + std::to_string(id->ServerUserID));
}

int RunCheck()
{
    TerminalUserNotice notice;
    text::SystemClock clock;
    env::WarehouseEnv environment(notice, clock, [] {});
    // The installation result starts as passed and is cleared by each missing part, while the
    // report goes on listing the rest.
    bool installed = true;

    Line("Program folder", platform::ProgramDir());
    const std::string aliasPath = environment.AliasFilePath();
    const bool aliasFound = platform::FileExists(aliasPath);
    Line("DBAlias.ini", aliasFound ? aliasPath + " (found)" : aliasPath + " (not found)");
    if (!aliasFound) {
        // Without DBAlias.ini nothing further is reported; the hard-coded label is padded to the
        // same 22-plus-one columns as Line gives.
        PrintLine("Installation check:    FAILED (no DBAlias.ini beside the program)");
        return ExitFailed;
    }
    const std::string claimsDir = environment.GetClaimsDir();
    Line("Claims directory", claimsDir.empty() ? "(no KVXClaimsDB line in DBAlias.ini)" : Presence(claimsDir));
    // A claims directory that is unnamed or absent fails the check, but the report continues.
    if (claimsDir.empty() || !platform::DirectoryExists(claimsDir)) {
        installed = false;
    }

    std::string serverBase;
    Line("warehouse.ini", Presence(environment.WarehouseIniPath()));
    try {
        // If reading WServer succeeds but loading the ini then throws, serverBase stays set and
        // the server is still asked below.
        serverBase = text::Trim(environment.ReadWarehouseIniValue("WServer"));
        Line("  WServer", serverBase.empty() ? "(empty)" : serverBase);
        env::IniFile ini;
        ini.Load(environment.WarehouseIniPath());
        // When the Check section has no Interval, 900000 ms (15 minutes) is shown.
        Line("  Interval", std::to_string(ini.ReadInteger("Check", "Interval", 900000)) + " ms");
    } catch (const Error& e) {
        Line("  WServer", std::string("(cannot be read: ") + e.what() + ")");
        installed = false;
    }

    const env::EngineFolders engine = env::SetEnginePaths(environment);
    // The folder lines below show the state after SetEnginePaths and PrepareLocalFolders have run.
    environment.PrepareLocalFolders();
    Line("Local folder", Presence(environment.LocalWarehouseDir()));
    Line("  Upload", Presence(environment.UploadDir()));
    Line("  TempArcs", Presence(environment.TempArcsDir()));
    Line("Engine private folder", Presence(engine.privateDir));
    Line("Current user", environment.CurrentUserName() + " (" + std::to_string(environment.CurrentUserID()) + ")");
    Line("Activity log", Presence(environment.ActivityLogPath()));

    // Arcs.DB is looked up in TempArcs without regard to case, and its absence fails the check.
    const std::string arcs = platform::ResolveNoCase(environment.TempArcsDir(), "Arcs.DB");
    const bool arcsPresent = platform::FileExists(arcs);
    installed = installed && arcsPresent;
    // The reason "(no …)" is added only when Arcs.DB is missing; a failure caused by anything else
    // shows a bare FAILED.
    Line("Installation check", installed ? "passed" : arcsPresent ? "FAILED" : "FAILED (no " + arcs + ")");

    // The server is contacted only when WServer was read and is not empty; nothing it answers
    // changes the exit code.
    if (!serverBase.empty()) {
        warehouse::WarehouseSession session(environment);
        session.SetServerBase(serverBase);
        session.SetInactivityTimeout(std::chrono::seconds(15)); // a check should not hang for minutes
        try {
            const warehouse::RequestOutcome outcome = session.Send(warehouse::RequestSpec::Get("/api/status"));
            std::string text;
            switch (outcome.kind) {
            case warehouse::RequestOutcome::Kind::Success:
                text = "answers (status " + std::to_string(outcome.status) + ")";
                break;
            case warehouse::RequestOutcome::Kind::HttpFailure:
                text = "HTTP failure " + std::to_string(outcome.failureCode) + ": " + outcome.failureText;
                break;
            case warehouse::RequestOutcome::Kind::OtherFailure:
                text = "other failure: " + outcome.message;
                break;
            }
            Line("Server " + session.ServerBase() + "/api/status", text);
            // The sign-in runs on the same session whatever the status request answered, as long
            // as sending it did not throw.
            SignInWithStoredSettings(environment, session, notice);
        } catch (const Error& e) {
            // An Error from either the status request or the sign-in lands here, after any lines
            // already printed.
            Line("Server", std::string("not asked: ") + e.what());
        }
    }
    // The exit code depends only on the installation parts checked above.
    return installed ? ExitDone : ExitFailed;
}

} // namespace

void AddCheckCommand(CLI::App& app, int& exitCode)
{
    // Finding the installation broken is this command's answer, not a reason it could not start:
    // so it is 1 here; the server and the sign-in are shown, they do not change the code.
    CLI::App* check = app.add_subcommand("check", "Show the installation, the server's answer and the sign-in");
    check->footer(CommandHelpFooter("Shows the installation as the tool sees it, the server's answer and the sign-in "
                                    "with the current user's stored settings.",
                                    {
                                        { ExitDone, "the tool is installed properly" },
                                        { ExitFailed, "it is not (the report says what is missing)" },
                                        { ExitCannotStart, "wrong usage" },
                                    }));
    // The callback stores the result in the shared exitCode that the caller passed in by
    // reference.
    check->callback([&exitCode] { exitCode = RunCheck(); });
}

} // namespace wh::cli
