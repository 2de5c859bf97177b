// whupload-cli aux: the Auxiliary Files window's list, Get and Put, one kind per call.
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "HeadlessStart.h"
#include "TerminalOutput.h"
#include "TerminalUserNotice.h"
#include "auxfiles/AuxArchive.h"
#include "auxfiles/AuxTransfer.h"
#include "env/WarehouseEnv.h"
#include "support/Errors.h"
#include "warehouse/ServerRequests.h"
#include "warehouse/WarehouseSession.h"

namespace wh::cli {
namespace {

// Picks which of the three bodies RunAux runs; List needs no kind code, Get and Put each need one.
enum class AuxAction { List, Get, Put };

// The server's list as the window shows it: each known kind with its date as MM/DD/YYYY, in the
// window's row order.
int ListAux(warehouse::WarehouseSession& session)
{
    // An empty list is treated as a refusal only when the session also holds a server message; an
    // empty list with no message goes on to the parser like any other text.
    const std::string list = warehouse::AuxGetList(session);
    if (list.empty() && !session.LastServerMessage().empty()) {
        PrintError("Error Retrieving Auxiliary File List\r\nServer Response : " + session.LastServerMessage());
        return ExitFailed;
    }
    std::string problem;
    // On a parse failure the optional is empty and `problem` carries the text to print.
    const auto dates = auxfiles::ParseAuxList(list, &problem);
    if (!dates) {
        PrintError(problem);
        return ExitFailed;
    }
    for (const auto& [number, date] : *dates) {
        // Rows are printed in the order the parser returned them, each as code, date and caption
        // separated by two spaces.
        const auxfiles::AuxKind& kind = auxfiles::AuxKindByNumber(number);
        PrintLine(std::string(kind.code) + "  " + date + "  " + kind.rowCaption);
    }
    return ExitDone;
}

int GetAux(env::WarehouseEnv& environment, warehouse::WarehouseSession& session, UserNotice& notice,
           const auxfiles::AuxKind& kind)
{
    std::string detail;
    // A failure with an empty detail prints nothing here but still exits with ExitFailed.
    if (!auxfiles::GetAuxKind(environment, session, notice, kind, &detail)) {
        if (!detail.empty()) {
            PrintError(detail);
        }
        return ExitFailed;
    }
    PrintLine(std::string(kind.statusWord) + " retrieved into " + environment.GetClaimsDir());
    return ExitDone;
}

int PutAux(env::WarehouseEnv& environment, warehouse::WarehouseSession& session, UserNotice& notice,
           const auxfiles::AuxKind& kind)
{
    // Nothing is printed here on failure; only the exit code reports it.
    if (!auxfiles::PutAuxKind(environment, session, notice, kind)) {
        return ExitFailed;
    }
    // The reported date is today's short date from the environment, not a date read back from the
    // server.
    PrintLine(std::string(kind.statusWord) + " stored on the server, " + auxfiles::kPutDatePrefix
              + auxfiles::TodayShortDate(environment));
    return ExitDone;
}

int RunAux(AuxAction action, const std::string& code)
{
    TerminalUserNotice notice;
    HeadlessStart start(notice);
    // What the tray's "Auxiliary Files" does before its window opens.
    if (const auto exitCode = start.Prepare()) {
        return *exitCode;
    }
    if (const auto exitCode = start.SignInForCommand(CommandSignIn::AsWindowCommand)) {
        return *exitCode;
    }
    env::WarehouseEnv& environment = start.Environment();
    warehouse::WarehouseSession& session = start.Session();
    try {
        // ExitFailed is the result if no case of the switch matches.
        int outcome = ExitFailed;
        switch (action) {
        case AuxAction::List:
            outcome = ListAux(session);
            break;
        case AuxAction::Get:
            // The kind is dereferenced without a check because the option's IsMember check only
            // lets through codes taken from AuxKinds.
            outcome = GetAux(environment, session, notice, *auxfiles::FindAuxKind(code));
            break;
        case AuxAction::Put:
            outcome = PutAux(environment, session, notice, *auxfiles::FindAuxKind(code));
            break;
        }
        // The session is ended only after an action returns; an Error thrown by an action goes
        // straight to the catch below.
        start.EndSession();
        return outcome;
    } catch (const Error& error) {
        PrintError(error.what());
        return ExitFailed;
    }
}

} // namespace

void AddAuxCommand(CLI::App& app, int& exitCode)
{
    CLI::App* aux = app.add_subcommand("aux", "List, get or put the shared reference databases (auxiliary files)");
    // Set before the actions are added, so that each action's help shows it too.
    aux->footer(CommandHelpFooter("As the Auxiliary Files window does, signed in with the current user's stored "
                                  "settings.",
                                  {
                                      { ExitDone, "done" },
                                      { ExitFailed, "the server refused the transfer, or it failed" },
                                      { ExitCannotStart, kSignedInCannotStart },
                                  }));
    // CLI11 reads 1 as exactly one action, so only one of list, get or put ever runs.
    aux->require_subcommand(1);
    std::vector<std::string> codes;
    // The accepted codes are those of AuxKinds, so the command line follows that table.
    for (const auxfiles::AuxKind& kind : auxfiles::AuxKinds()) {
        codes.emplace_back(kind.code);
    }
    // One string is shared by get and put; that is safe because only one of them runs, and each
    // callback holds the shared_ptr so the string outlives this function.
    auto code = std::make_shared<std::string>();

    CLI::App* list = aux->add_subcommand("list", "Print the kinds the server holds, with their dates (MM/DD/YYYY)");
    // List takes no code, so an empty one is passed.
    list->callback([&exitCode] { exitCode = RunAux(AuxAction::List, {}); });

    CLI::App* get = aux->add_subcommand(
        "get", "Fetch the kind's archive from the server and unpack it into the claims directory");
    // A code that is not in `codes` is rejected by CLI11 before the callback runs.
    get->add_option("CODE", *code, "Kind code")->required()->check(CLI::IsMember(codes));
    get->callback([code, &exitCode] { exitCode = RunAux(AuxAction::Get, *code); });

    CLI::App* put = aux->add_subcommand("put", "Pack the kind's tables and store them on the server");
    put->add_option("CODE", *code, "Kind code")->required()->check(CLI::IsMember(codes));
    put->callback([code, &exitCode] { exitCode = RunAux(AuxAction::Put, *code); });
}

} // namespace wh::cli
