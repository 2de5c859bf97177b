// whupload-cli restore: downloads claims by server id and restores them into the claims directory,
// through the same download as the claim search window's double click.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "HeadlessStart.h"
#include "TerminalOutput.h"
#include "TerminalUserNotice.h"
#include "restore/ClaimDownload.h"
#include "support/Errors.h"
#include "support/json/Json.h"
#include "support/platform/Files.h"
#include "support/text/StringUtil.h"
#include "warehouse/ServerRequests.h"
#include "warehouse/WarehouseSession.h"

namespace wh::cli {
namespace {

// The terminal notice, keeping count of what calls for the user's attention: every message box of
// the download is a failure of some claim, and a question nobody could answer is no decision.
class RestoreNotice : public TerminalUserNotice
{
public:
    explicit RestoreNotice(bool answerYes)
        : m_answerYes(answerYes)
    {
    }

    void ShowMessage(MessageKind kind, const std::string& text) override
    {
        ++messagesShown;
        TerminalUserNotice::ShowMessage(kind, text);
    }

    bool AskYesNo(const std::string& text) override
    {
        if (m_answerYes) {
            PrintErrorLine(StripCarriageReturns(text) + "\n(--yes: Yes)");
            return true;
        }
        if (!platform::StandardInputIsTerminal()) {
            ++questionsUnanswered;
        }
        return TerminalUserNotice::AskYesNo(text);
    }

    int messagesShown = 0;
    int questionsUnanswered = 0;

private:
    static std::string StripCarriageReturns(const std::string& text)
    {
        std::string out;
        for (const char c : text) {
            if (c != '\r') {
                out.push_back(c);
            }
        }
        return out;
    }

    bool m_answerYes;
};

// The claim and policy numbers the dialogs name, from the claim's summary document; empty when
// the document cannot be read (the download then reports that itself).
restore::DownloadRow RowFor(warehouse::WarehouseSession& session, std::int32_t serverId)
{
    restore::DownloadRow row;
    row.claimUid = serverId;
    const std::optional<json::Value> document
        = json::Parse(warehouse::GetClaimJSONData(session, std::to_string(serverId)));
    if (document && document->is_object()) {
        row.claimNumber = json::MemberText(*document, "claimnumber");
        row.policyNumber = json::MemberText(*document, "policynumber");
    }
    return row;
}

int RestoreClaims(const std::vector<std::int32_t>& serverIds, bool answerYes)
{
    RestoreNotice notice(answerYes);
    HeadlessStart start(notice);
    // The tray tool's start-up preparation, then the sign-in its Claim Search command makes.
    if (const auto exitCode = start.Prepare(ClaimsDirectoryNeed::Existing)) {
        return *exitCode;
    }
    if (const auto exitCode = start.SignInForCommand(CommandSignIn::Plain)) {
        return *exitCode;
    }

    std::vector<restore::DownloadRow> rows;
    try {
        for (const std::int32_t id : serverIds) {
            rows.push_back(RowFor(start.Session(), id));
        }
    } catch (const Error& error) {
        PrintError(error.what());
        return ExitFailed;
    }

    restore::DownloadContext context { start.Environment(), start.Session(), start.Engine().privateDir,
                                       [](const std::string& status) {
                                           const std::string shown = text::Trim(status);
                                           if (!shown.empty()) {
                                               PrintLine(shown);
                                           }
                                       } };
    notice.messagesShown = 0;
    restore::DownloadClaims(context, rows);
    start.EndSession();
    return notice.messagesShown == 0 && notice.questionsUnanswered == 0 ? ExitDone : ExitFailed;
}

} // namespace

void AddRestoreCommand(CLI::App& app, int& exitCode)
{
    CLI::App* restore = app.add_subcommand("restore", "Download claims by server id into the claims directory");
    restore->footer(CommandHelpFooter(
        "Restores each claim downloaded into the claims directory, asking as the claim search window does, "
        "signed in with the current user's stored settings.",
        {
            { ExitDone, "every claim was restored or deliberately left alone (answered No)" },
            { ExitFailed, "some claim was not restored, or a question found no terminal to answer it" },
            { ExitCannotStart, kSignedInCannotStart },
        }));
    auto ids = std::make_shared<std::vector<std::int32_t>>();
    auto yes = std::make_shared<bool>(false);
    restore->add_option("SERVERID", *ids, "Server claim ids")->required()->check(CLI::PositiveNumber);
    restore->add_flag("--yes", *yes, "Answer Yes to every question");
    restore->callback([ids, yes, &exitCode] { exitCode = RestoreClaims(*ids, *yes); });
}

} // namespace wh::cli
