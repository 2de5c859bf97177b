#pragma once

#include <string>
#include <vector>

#include "upload/UploadClaim.h"

namespace wh::upload {

// How an upload run ended.
enum class RunResult {
    Completed, // signed in, claim list received, every claim walked
    SettingsIncomplete, // no run: the user, password or company setting is missing
    SignInFailed,
    ClaimListFailed,
    Failed, // an unexpected error ended the run
    Stopped, // the tool is closing: the walk ended before its next claim
};

struct RunOutcome
{
    RunResult result = RunResult::Completed;
    // The claim numbers that a completed run was to upload but the server did not store; the
    // next run tries them again.
    std::vector<std::string> claimsNotStored;
};

// What an upload run tells whoever started it, as UserNotice carries what it tells the user: the
// tray turns it into the icon's image and hint, the headless tool into progress lines and its exit
// code, tests into records. Texts are Windows-1252 bytes. Each call has an empty default, so a
// caller hears only what it needs.
class UploadReport
{
public:
    virtual ~UploadReport() = default;

    // Something the user must see to: settings missing or unreadable, a refused sign-in or claim
    // list, a run that failed. A balloon has said what.
    virtual void AttentionNeeded() { }
    // The walk over the claims begins.
    virtual void UploadStarted() { }
    // Every claim examined, uploaded, or not stored.
    virtual void ClaimProgressed(const ClaimProgress& /*progress*/) { }
    // A claim's archive is on its way to the server.
    virtual void UploadingClaim(const std::string& /*claimNumber*/) { }
    // The run has ended, however it ended.
    virtual void RunEnded(const RunOutcome& /*outcome*/) { }
};

} // namespace wh::upload
