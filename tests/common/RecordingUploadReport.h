#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "upload/UploadReport.h"

namespace wh::test {

// Records what an upload run reports, for tests that drive the run without a tray.
class RecordingUploadReport : public upload::UploadReport
{
public:
    void AttentionNeeded() override { ++attentions; }
    void UploadStarted() override { ++uploadsStarted; }
    void ClaimProgressed(const upload::ClaimProgress& progress) override
    {
        progressSeen.push_back(progress);
        if (onProgress) {
            onProgress(progress);
        }
    }
    void UploadingClaim(const std::string& claimNumber) override { claimsUploading.push_back(claimNumber); }
    void RunEnded(const upload::RunOutcome& ended) override { outcome = ended; }

    // Called with each claim as the run reaches it, for a look at the run from inside.
    std::function<void(const upload::ClaimProgress&)> onProgress;

    int attentions = 0;
    int uploadsStarted = 0;
    std::vector<upload::ClaimProgress> progressSeen;
    std::vector<std::string> claimsUploading;
    std::optional<upload::RunOutcome> outcome;
};

} // namespace wh::test
