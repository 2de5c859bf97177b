// whupload-cli run: one upload run exactly as the tray tool's timer starts it.
#include <memory>
#include <string>

#include "Commands.h"
#include "ExitCodes.h"
#include "HeadlessStart.h"
#include "TerminalOutput.h"
#include "TerminalUserNotice.h"
#include "env/WarehouseEnv.h"
#include "support/platform/Paths.h"
#include "upload/UploadRun.h"

namespace wh::cli {
namespace {

// Prints one line per claim step with a position counter, for example "[3/10] uploading claim X".
void PrintProgress(const upload::ClaimProgress& progress)
{
    const std::string counter = "[" + std::to_string(progress.index) + "/" + std::to_string(progress.total) + "] ";
    if (progress.step == upload::ClaimProgress::Step::NotStored) {
        PrintLine(counter + "claim " + progress.claimNumber + " not stored: " + progress.reason);
    } else {
        // Any step other than NotStored and Uploading prints as "examining".
        const char* what = progress.step == upload::ClaimProgress::Step::Uploading ? "uploading" : "examining";
        PrintLine(counter + what + " claim " + progress.claimNumber);
    }
}

int RunUploadOnce(bool debug)
{
    TerminalUserNotice notice;
    HeadlessStart start(notice);
    // The default need is Named, so the claims directory must be named but not necessarily exist.
    if (const auto exitCode = start.Prepare()) {
        return *exitCode;
    }
    env::WarehouseEnv& environment = start.Environment();
    // Without the ARCS table, Arcs.DB (looked up case-insensitively), the run ends with the same
    // balloon before any sign-in.
    if (!platform::FileExists(platform::ResolveNoCase(environment.TempArcsDir(), "Arcs.DB"))) {
        notice.ShowBalloon("Warehouse Upload Tool is not installed properly.");
        return ExitCannotStart;
    }

    const upload::RunResult result = start.RunScheduledUpload(debug, PrintProgress);
    // Ending the session first is fine, since ClaimsNotStored reads the run report and not the
    // session.
    start.EndSession();
    switch (result) {
    case upload::RunResult::Completed:
        // A completed run with unstored claims lists them, for example "A, B", and ends with 3
        // instead of 0.
        if (!start.ClaimsNotStored().empty()) {
            std::string claims;
            for (const std::string& claim : start.ClaimsNotStored()) {
                claims += (claims.empty() ? "" : ", ") + claim;
            }
            PrintLine("Not stored on the server, to be tried again by the next run: " + claims);
            return ExitNotAllStored;
        }
        return ExitDone;
    case upload::RunResult::SettingsIncomplete:
    case upload::RunResult::SignInFailed:
        return ExitCannotStart;
    case upload::RunResult::ClaimListFailed:
    case upload::RunResult::Failed:
    // Stopped and the other failure results fall through to ExitFailed.
    case upload::RunResult::Stopped:
        break;
    }
    return ExitFailed;
}

} // namespace

void AddRunCommand(CLI::App& app, int& exitCode)
{
    CLI::App* run = app.add_subcommand("run", "One upload run, as the tray tool's timer starts it");
    run->footer(CommandHelpFooter(
        "",
        {
            { ExitDone, "the run completed and every claim it was to upload is stored" },
            { ExitFailed, "the claim list or the run failed" },
            { ExitCannotStart,
              "the run could not start: wrong usage, the settings missing or unreadable, the sign-in failed, "
              "the server unreachable or its key changed, or the installation incomplete (no claims "
              "directory, no ARCS table)" },
            { ExitNotAllStored,
              "the run completed, but the server did not store every claim it was to; the next run tries "
              "them again" },
        }));
    // The shared pointer keeps the flag alive after this function returns, since parsing writes to
    // it and the callback reads it.
    auto debug = std::make_shared<bool>(false);
    run->add_flag("--debug", *debug, "Write ClaimList.txt and ProcessFileList.txt, as the DEBUG switch does");
    // exitCode is captured by reference, so the caller's int must outlive the parse.
    run->callback([debug, &exitCode] { exitCode = RunUploadOnce(*debug); });
}

} // namespace wh::cli
