// whupload-cli trust: the key the server shows beside the one this account trusts for it, and
// the deliberate replacement of that pin.
#include <memory>
#include <string>

#include "Commands.h"
#include "ExitCodes.h"
#include "HeadlessStart.h"
#include "TerminalOutput.h"
#include "TerminalUserNotice.h"
#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "warehouse/ServerTrust.h"
#include "warehouse/WarehouseSession.h"

namespace wh::cli {
namespace {

// Returns ExitCannotStart when the start fails, the server has no address or cannot be reached, or
// an error comes before the key is shown; ExitFailed when the question is answered No or a later
// error occurs; ExitDone otherwise. accept replaces the pin and yes skips the question.
int ShowOrAcceptTrust(bool accept, bool yes)
{
    TerminalUserNotice notice;
    HeadlessStart start(notice);
    // Prepare hands back an exit code only when the start failed; an empty result means go on.
    if (const auto exitCode = start.Prepare()) {
        return *exitCode;
    }
    bool reached = false;
    try {
        warehouse::WarehouseSession& session = start.Session();
        const warehouse::ServerIdentity identity = session.ProbeServer();
        // An empty address stops here with the probe's failure text, before any key line is
        // printed.
        if (identity.address.empty()) {
            PrintError(identity.failure);
            return ExitCannotStart;
        }
        PrintLine("Server:        " + identity.address);
        PrintLine("Trusted key:   " + (identity.pinned.empty() ? std::string("(none)") : identity.pinned));
        PrintLine("Key shown now: " + (identity.presented.empty() ? std::string("(none)") : identity.presented)
                  + (identity.verified ? " (the certificate verifies: no pin is needed)" : ""));
        PrintLine("(SHA-256 of the server's public key, as 64 hex digits; pins in "
                  + warehouse::TrustedServersPath(start.Environment()) + ")");
        // The key lines are printed first, so even an unreachable server still shows its address
        // and the trusted key.
        if (identity.presented.empty()) {
            PrintError("the server could not be reached: " + identity.failure);
            return ExitCannotStart;
        }
        // From here on an error means the server was reached, so the catch below reports
        // ExitFailed instead of ExitCannotStart.
        reached = true;
        if (!accept) {
            return ExitDone;
        }
        // Nothing to store, so accepting the same key counts as done.
        if (identity.presented == identity.pinned) {
            PrintLine("The key shown now is already the trusted one.");
            return ExitDone;
        }
        const warehouse::ChangedServer changed { identity.address, identity.pinned, identity.presented };
        // With --yes no question is asked; a No leaves the pin untouched and exits ExitFailed, as
        // the help says.
        if (!yes && !notice.AskYesNo(warehouse::ChangedServerQuestion(changed))) {
            PrintLine("The trusted key stays as it was.");
            return ExitFailed;
        }
        session.TrustServerKey(identity.address, identity.presented);
        PrintLine("The key " + identity.presented + " is now trusted for " + identity.address + ".");
        return ExitDone;
    } catch (const Error& error) {
        PrintError(error.what());
        return reached ? ExitFailed : ExitCannotStart;
    }
}

} // namespace

void AddTrustCommand(CLI::App& app, int& exitCode)
{
    CLI::App* trust = app.add_subcommand("trust", "Show the server's key and the one trusted for it, or trust it");
    trust->footer(CommandHelpFooter(
        "Shows the server's address, the key trusted for it and the key it shows now; with --accept, trusts the "
        "key shown now.",
        {
            { ExitDone, "done (also when the key shown is already the trusted one)" },
            { ExitFailed, "--accept was answered No, or the key could not be stored" },
            { ExitCannotStart,
              "the job could not start: wrong usage, warehouse.ini unreadable, no claims directory, or the server "
              "could not be reached" },
        }));
    // Held by shared pointers because the callback runs during parsing, after this function has
    // returned, and reads the flags then.
    auto accept = std::make_shared<bool>(false);
    auto yes = std::make_shared<bool>(false);
    trust->add_flag("--accept", *accept, "Replace the trusted key by the one the server shows now, after asking");
    trust->add_flag("--yes", *yes, "Answer the question of --accept with Yes");
    trust->callback([accept, yes, &exitCode] { exitCode = ShowOrAcceptTrust(*accept, *yes); });
}

} // namespace wh::cli
