// Upload runs of the real `whupload-cli run` killed with SIGKILL at many moments over one claims
// directory and one real warehouse-server: after every kill each table a run writes still reads,
// in our engine and in pxlib, and no lock is left behind; an uninterrupted run then leaves every
// closed claim on the server under exactly one id, in its current version, and a further run has
// nothing left to upload.
#include <gtest/gtest.h>

#include "ClaimsFixture.h"
#include "common/ChildProcess.h"
#include "common/PxlibForm.h"
#include "common/TempTree.h"
#include "common/WarehouseServerProcess.h"
#include "common/Workstation.h"
#include "support/json/Json.h"
#include "support/paradox/Table.h"
#include "support/platform/FileLock.h"
#include "support/platform/Paths.h"
#include "warehouse/ServerRequests.h"
#include "warehouse/WarehouseSession.h"

#ifdef WH_CRASH_HAS_PXLIB
#include "common/PxlibReader.h"
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace wh;
using Clock = std::chrono::steady_clock;
using Row = std::vector<std::string>;

namespace {

const std::string kCli = WH_BINARY_DIR "/cli/whupload-cli";

constexpr int kClosedClaims = 30;
constexpr int kOpenClaims = 2;
// Two documents of 256 KiB per claim: the archive build takes some tens of milliseconds, so kills
// can land inside it and not only in the request pauses.
constexpr int kFilesPerClaim = 2;
constexpr std::size_t kFileBytes = 256 * 1024;

// The account's organisation ids, which every upload stamps into both claim records.
constexpr int kCompanyId = 7;
constexpr int kRegionId = 8;
constexpr int kOfficeId = 9;
constexpr int kDepartmentId = 10;
constexpr int kUserId = 11;

// What a kill waits for before its delay starts: the run's start, its n-th "uploading" progress
// line (printed just before the claim's tables are stamped), or its n-th activity log line
// holding a marker.
enum class Anchor { Start, Uploading, LogLine };

struct KillPoint
{
    Anchor anchor;
    const char* marker; // LogLine only
    int nth;
    int delayMs;
    const char* aim; // the stretch of the run the kill is meant for
};

// One claim's upload, from its "uploading" line: both claim records stamped (fsync each, 1-10 ms),
// ARCS emptied and refilled (a few ms), the archive built (20-40 ms), a 100 ms pause and the
// archive PUT, the log lines "WHT uploaded"/"*** File", the document built, a 100 ms pause and the
// document PUT, "*** Data", the register stamped (about 1 ms), then the next claim: examined, a
// 100 ms pause and the id request before its own "uploading" line. A fixed delay from the run's
// start cannot hit the short local stretches reliably, so most kills wait for the event that opens
// their stretch and then a delay spread over it: 0-40 ms after "uploading" covers the stamping,
// the ARCS refill and the archive build; 60-160 ms the archive PUT; after "*** File" the document;
// 0-2 ms after "*** Data" the register write. The first three kills land in the start-up and
// sign-in, the last one a couple of seconds into the walk. Each killed run finishes at most a few
// claims, so claims remain for every kill and for the final run.
const std::vector<KillPoint> kSchedule = {
    { Anchor::Start, nullptr, 0, 3, "start-up (folders, ARCS template copy)" },
    { Anchor::Start, nullptr, 0, 60, "sign-in request" },
    { Anchor::Start, nullptr, 0, 260, "claim list request" },
    { Anchor::Uploading, nullptr, 1, 0, "stamping Claims.DB" },
    { Anchor::Uploading, nullptr, 1, 1, "stamping both claim records" },
    { Anchor::LogLine, "*** Data", 1, 0, "register write" },
    { Anchor::Uploading, nullptr, 1, 4, "stamping the folder copy" },
    { Anchor::Uploading, nullptr, 1, 9, "ARCS refill" },
    { Anchor::LogLine, "*** File", 1, 0, "document build" },
    { Anchor::Uploading, nullptr, 1, 16, "ARCS refill or archive build" },
    { Anchor::Uploading, nullptr, 2, 28, "archive build (second claim)" },
    { Anchor::LogLine, "Processing NEW claim", 1, 120, "server id request" },
    { Anchor::Uploading, nullptr, 1, 60, "pause before the archive PUT" },
    { Anchor::LogLine, "*** Data", 2, 0, "register write (second claim)" },
    { Anchor::Uploading, nullptr, 1, 150, "archive PUT" },
    { Anchor::LogLine, "*** File", 1, 130, "document PUT" },
    { Anchor::LogLine, "*** Data", 1, 1, "register write or next claim" },
    { Anchor::Uploading, nullptr, 2, 35, "archive build (second claim)" },
    { Anchor::LogLine, "*** Data", 3, 30, "next claim's examination and id request" },
    { Anchor::Start, nullptr, 0, 2200, "a few claims into the walk" },
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True once the process has ended (a zombie until Stop reaps it).
bool HasEnded(pid_t pid)
{
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Every record of a table through our engine, each value in the form pxlib gives it; memo and blob
// values are read whole (so a broken memo file fails here) but shown only as a marker.
std::vector<Row> ReadWithEngine(const std::string& folder, const std::string& name, std::string& dbPath)
{
    paradox::Table table(folder, name);
    table.Open(paradox::OpenMode::Shared);
    dbPath = table.Path();
    std::vector<Row> rows;
    for (table.First(); !table.Eof(); table.Next()) {
        Row row;
        for (int i = 0; i < table.FieldCount(); ++i) {
            row.push_back(test::PxlibFormOf(table.FieldAt(i)));
        }
        rows.push_back(std::move(row));
    }
    if (static_cast<std::int64_t>(rows.size()) != table.RecordCount()) {
        ADD_FAILURE() << dbPath << ": " << rows.size() << " records walked, the header counts " << table.RecordCount();
    }
    table.Close();
    return rows;
}

std::vector<Row> Sorted(std::vector<Row> rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

class UploadCrashTest : public ::testing::Test, protected test::Workstation
{
protected:
    UploadCrashTest()
        : server(tree.Path("server-data"))
    {
        EXPECT_TRUE(server.AddUser("Crash Adjusting", "jdoe", "secret", kCompanyId, kRegionId, kOfficeId, kDepartmentId,
                                   kUserId));
        fixtures::ClaimsDirOptions options;
        options.root = tree.Path("root");
        options.claims = kClosedClaims + kOpenClaims;
        options.openClaims = kOpenClaims;
        options.filesPerClaim = kFilesPerClaim;
        options.fileBytes = kFileBytes;
        options.serverAddress = server.BaseUrl();
        options.warehouseUser = "jdoe";
        options.warehousePassword = "secret";
        options.warehouseCompany = "Crash Adjusting";
        layout = fixtures::BuildClaimsDirectory(options);
        tree.MakeDir("run-tmp");
        logPath = layout.claimsDir + "/Warehouse/log.txt";
        localDir = tree.Path("run-data/Korvan/Warehouse");
    }

    std::vector<std::string> RunEnv() const
    {
        return { "WHUPLOAD_PROGRAM_DIR=" + layout.programDir, "XDG_DATA_HOME=" + tree.Path("run-data"),
                 "TMPDIR=" + tree.Path("run-tmp"), "HOME=" + tree.Root() };
    }

    std::string LogText() const { return ReadAll(logPath); }

    // Waits for the event a kill is timed from; false when the run ended or stalled first.
    bool WaitForAnchor(test::ChildProcess& run, const KillPoint& point, std::size_t logStart,
                       std::string& uploadingLine)
    {
        constexpr int kTimeoutMs = 30000;
        switch (point.anchor) {
        case Anchor::Start:
            return true;
        case Anchor::Uploading:
            for (int n = 0; n < point.nth; ++n) {
                uploadingLine = run.WaitForLine("] uploading claim", kTimeoutMs);
                if (uploadingLine.empty()) {
                    return false;
                }
            }
            return true;
        case Anchor::LogLine: {
            // The log is appended line by line; polling it closely keeps the kill near its event.
            const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
            std::ifstream log;
            while (Clock::now() < deadline) {
                log.open(logPath, std::ios::binary);
                if (log) {
                    log.seekg(static_cast<std::streamoff>(logStart));
                    std::ostringstream added;
                    added << log.rdbuf();
                    if (test::CountOf(added.str(), point.marker) >= static_cast<std::size_t>(point.nth)) {
                        return true;
                    }
                }
                log.close();
                log.clear();
                if (HasEnded(run.Pid())) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return false;
        }
        }
        return false;
    }

    // Both claim records, the folder copy and the register of every claim, and the local ARCS
    // table: each opens (no lock left behind), reads record by record in our engine, and reads the
    // same in pxlib.
    void CheckEveryTableReads(const std::string& when)
    {
        std::vector<std::pair<std::string, std::string>> tables = { { layout.claimsDir, "Claims.DB" } };
        for (const fixtures::ClaimInfo& claim : layout.claims) {
            tables.emplace_back(claim.folder, "Claims.DB");
            tables.emplace_back(claim.folder, "KW_Uploads.DB");
        }
        if (paradox::Table::Exists(localDir + "/TempArcs", "ARCS.DB")) {
            tables.emplace_back(localDir + "/TempArcs", "ARCS.DB");
        }
        for (const auto& [folder, name] : tables) {
            std::string dbPath;
            std::vector<Row> ours;
            try {
                ours = ReadWithEngine(folder, name, dbPath);
            } catch (const std::exception& error) {
                ADD_FAILURE() << when << ": our engine cannot read " << folder << "/" << name << ": " << error.what();
                continue;
            }
#ifdef WH_CRASH_HAS_PXLIB
            EXPECT_EQ(Sorted(test::ReadWithPxlib(dbPath)), Sorted(ours)) << when << ": " << dbPath;
#endif
        }
    }

    // The lock-out files a killed run left: the kernel dropped its flock, so each one can be taken
    // at once. Returns how many there are.
    std::size_t CheckLockOutsFree(const std::string& when)
    {
        std::size_t left = 0;
        for (const fixtures::ClaimInfo& claim : layout.claims) {
            const std::string path = platform::ResolveNoCase(claim.folder, "LockOut.txt");
            if (!std::filesystem::exists(path)) {
                continue;
            }
            ++left;
            platform::FileLock lock;
            EXPECT_EQ(lock.Acquire(path, platform::FileLock::Mode::Exclusive, false),
                      platform::FileLock::Outcome::Locked)
                << when << ": " << path << " is still held";
        }
        return left;
    }

    const fixtures::ClaimInfo* ClaimNumbered(const std::string& claimNumber) const
    {
        for (const fixtures::ClaimInfo& claim : layout.claims) {
            if (claim.claimNumber == claimNumber) {
                return &claim;
            }
        }
        return nullptr;
    }

    // The fields of a claim's record in a one-claim or keyed claims table.
    std::map<std::string, std::int64_t> ClaimIds(const std::string& folder, int claimId)
    {
        paradox::Table table(folder, "Claims.DB");
        table.Open(paradox::OpenMode::Shared);
        std::map<std::string, std::int64_t> values;
        if (table.FindKey(claimId)) {
            for (const char* name : { "SrvClaimID", "CLVersion", "CompanyUID", "RegionUID", "OfficeUID",
                                      "DepartmentUID", "EmployeeUID" }) {
                values[name] = table.FieldByName(name).AsInteger();
            }
        }
        return values;
    }

    bool RegisterStamped(const std::string& folder)
    {
        paradox::Table uploads(folder, "KW_Uploads.DB");
        uploads.Open(paradox::OpenMode::Shared);
        if (uploads.RecordCount() == 0) {
            return false;
        }
        uploads.Last();
        return !uploads.FieldByName("Date_Uploaded").IsNull();
    }

    // Where a kill landed, as far as the run's log lines, the last "uploading" line seen and the
    // files tell. A claim taken up again after an earlier kill was stamped before, so its stamping
    // is not seen a second time.
    std::string Landing(const std::string& runLog, const std::string& uploadingLine)
    {
        if (runLog.find("WHT Claim List received") == std::string::npos) {
            return "start-up, sign-in or claim list";
        }
        std::size_t at = runLog.rfind("claim number ");
        std::size_t skip = 13;
        const std::size_t unlisted = runLog.rfind("EXISTING CLAIM NOT PROCESSED ");
        if (unlisted != std::string::npos && (at == std::string::npos || unlisted > at)) {
            at = unlisted;
            skip = 29;
        }
        if (at == std::string::npos) {
            return "walk (examining claims)";
        }
        const std::string tail = runLog.substr(at);
        const std::string claimNumber = tail.substr(skip, tail.find_first_of(" \r\n", skip) - skip);
        const fixtures::ClaimInfo* claim = ClaimNumbered(claimNumber);
        if (claim == nullptr) {
            return "unknown claim " + claimNumber;
        }
        const std::string of = " " + claimNumber.substr(claimNumber.size() - 2);
        if (tail.find("*** Data") != std::string::npos) {
            return RegisterStamped(claim->folder) ? "next claim (register written)" : "register write" + of;
        }
        if (tail.find("*** File") != std::string::npos) {
            return "summary document" + of;
        }
        const auto record = ClaimIds(layout.claimsDir, claim->claimId);
        const auto folderRecord = ClaimIds(claim->folder, claim->claimId);
        const bool uploading = uploadingLine.find(claimNumber) != std::string::npos;
        if (record.at("SrvClaimID") == 0) {
            return (uploading ? "table stamping" : "server id request") + of;
        }
        if (record.at("EmployeeUID") != kUserId || folderRecord.at("EmployeeUID") != kUserId
            || folderRecord.at("SrvClaimID") != record.at("SrvClaimID")) {
            return "table stamping" + of;
        }
        {
            paradox::Table arcs(localDir + "/TempArcs", "ARCS.DB");
            arcs.Open(paradox::OpenMode::Shared);
            if (arcs.RecordCount() != 1 || arcs.FieldByName("ClaimID").AsInteger() != claim->claimId) {
                return "ARCS refill" + of;
            }
        }
        const std::string archive
            = platform::ResolveNoCase(localDir + "/Upload", std::to_string(record.at("SrvClaimID")) + ".KVZ");
        return (std::filesystem::exists(archive) ? "archive PUT" : "archive build") + of;
    }

    test::WarehouseServerProcess server;
    fixtures::ClaimsDirLayout layout;
    std::string logPath;
    std::string localDir;
};

} // namespace

TEST_F(UploadCrashTest, KilledRunsLeaveReadableTablesAndTheNextRunsUploadEveryClaimOnce)
{
    const auto testStart = Clock::now();
    std::printf("%-4s %-42s %-32s %8s %6s %9s\n", "kill", "aimed at", "landed in", "after ms", "claims", "lock-outs");
    std::size_t uploadedWhileKilled = 0;
    for (std::size_t i = 0; i < kSchedule.size(); ++i) {
        const KillPoint& point = kSchedule[i];
        const std::string when = "kill " + std::to_string(i + 1) + " (" + point.aim + ")";
        const std::size_t logStart = LogText().size();

        test::ChildProcess run({ kCli, "run" }, RunEnv());
        const auto started = Clock::now();
        std::string uploadingLine;
        const bool anchored = WaitForAnchor(run, point, logStart, uploadingLine);
        if (point.anchor == Anchor::Start) {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(point.delayMs));
        } else if (anchored) {
            std::this_thread::sleep_for(std::chrono::milliseconds(point.delayMs));
        }
        const auto killedAt = Clock::now();
        const int status = run.Stop(SIGKILL, 10000);
        const std::string runLog = LogText().substr(logStart);

        // A run that ended by itself before its kill either failed (on something an earlier kill
        // left behind) or had nothing left to do: either way the runs after it would show the same.
        ASSERT_TRUE(anchored && status == 128 + SIGKILL)
            << when << ": the run ended (status " << status << ") before its moment came; its log:\n"
            << runLog;

        CheckEveryTableReads(when);
        const std::size_t lockOutsLeft = CheckLockOutsFree(when);
        const std::size_t claimsThrough = test::CountOf(runLog, "*** Data");
        uploadedWhileKilled += claimsThrough;
        std::string landed;
        try {
            landed = Landing(runLog, uploadingLine);
        } catch (const std::exception& error) {
            ADD_FAILURE() << when << ": " << error.what();
        }
        std::printf(
            "%-4zu %-42s %-32s %8lld %6zu %9zu\n", i + 1, point.aim, landed.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(killedAt - started).count()),
            claimsThrough, lockOutsLeft);
        std::fflush(stdout);
        // Later runs would only repeat a damage found here; the evidence is the first report.
        ASSERT_FALSE(HasFailure()) << "stopped after " << when << "; the run's log:\n" << runLog;
    }
    std::printf("claims completed by killed runs: %zu of %d\n", uploadedWhileKilled, kClosedClaims);
    std::fflush(stdout);

    // An uninterrupted run finishes the job, leftover lock-out files and all.
    std::string output;
    ASSERT_EQ(test::RunCommand({ kCli, "run" }, &output, RunEnv(), 120000), 0) << output << LogText();
    CheckEveryTableReads("after the final run");
    for (const fixtures::ClaimInfo& claim : layout.claims) {
        EXPECT_FALSE(std::filesystem::exists(platform::ResolveNoCase(claim.folder, "LockOut.txt")))
            << claim.folder << ": the final run took and released every lock-out file";
    }

    // Every closed claim carries one server id, the same in both records, with the account's
    // identity; open claims stay new.
    std::map<std::int64_t, const fixtures::ClaimInfo*> claimOfId;
    std::map<int, std::int64_t> versionOf;
    for (const fixtures::ClaimInfo& claim : layout.claims) {
        SCOPED_TRACE(claim.claimNumber);
        const auto record = ClaimIds(layout.claimsDir, claim.claimId);
        const auto folderRecord = ClaimIds(claim.folder, claim.claimId);
        ASSERT_FALSE(record.empty());
        ASSERT_FALSE(folderRecord.empty());
        if (!claim.closed) {
            EXPECT_EQ(record.at("SrvClaimID"), 0);
            EXPECT_EQ(folderRecord.at("SrvClaimID"), 0);
            EXPECT_EQ(record.at("EmployeeUID"), 0);
            EXPECT_FALSE(RegisterStamped(claim.folder));
            continue;
        }
        const std::int64_t id = record.at("SrvClaimID");
        EXPECT_GT(id, 0);
        EXPECT_EQ(folderRecord.at("SrvClaimID"), id);
        for (const auto* stamped : { &record, &folderRecord }) {
            EXPECT_EQ(stamped->at("CompanyUID"), kCompanyId);
            EXPECT_EQ(stamped->at("RegionUID"), kRegionId);
            EXPECT_EQ(stamped->at("OfficeUID"), kOfficeId);
            EXPECT_EQ(stamped->at("DepartmentUID"), kDepartmentId);
            EXPECT_EQ(stamped->at("EmployeeUID"), kUserId);
        }
        EXPECT_TRUE(claimOfId.emplace(id, &claim).second)
            << "server id " << id << " is stamped on " << claim.claimNumber << " and "
            << (claimOfId.count(id) ? claimOfId.at(id)->claimNumber : std::string());
        versionOf[claim.claimId] = record.at("CLVersion");

        // A register holds at most the one row of the first upload: no claim was taken twice.
        paradox::Table uploads(claim.folder, "KW_Uploads.DB");
        uploads.Open(paradox::OpenMode::Shared);
        EXPECT_LE(uploads.RecordCount(), 1);
        if (uploads.RecordCount() == 1) {
            EXPECT_EQ(uploads.FieldByName("Name").AsText(), "Initial Upload");
            EXPECT_FALSE(uploads.FieldByName("Date_Uploaded").IsNull());
        }
    }
    ASSERT_EQ(claimOfId.size(), static_cast<std::size_t>(kClosedClaims));

    // The server lists exactly those ids, each in the claim's current version, and what it stores
    // under each id is that claim: a claim sent under a second id would show as an extra entry.
    warehouse::WarehouseSession session(env);
    session.SetServerBase(server.BaseUrl());
    session.SetSessionCredentials("Crash Adjusting/jdoe", "secret");
    const std::string listText = warehouse::GetClaimList(session);
    const auto list = json::Parse(listText);
    ASSERT_TRUE(list && list->is_array()) << listText;
    std::map<std::int64_t, std::int64_t> listed;
    for (const json::Value& entry : *list) {
        const auto id = json::MemberInteger(entry, "id");
        const auto version = json::MemberInteger(entry, "version");
        ASSERT_TRUE(id && version) << entry.dump();
        EXPECT_TRUE(listed.emplace(*id, *version).second) << "id " << *id << " listed twice";
        EXPECT_TRUE(claimOfId.count(*id)) << "the server holds id " << *id << ", which no claim carries";
    }
    EXPECT_EQ(listed.size(), claimOfId.size()) << listText;
    std::string unregistered;
    for (const auto& [id, claim] : claimOfId) {
        SCOPED_TRACE(claim->claimNumber + " under id " + std::to_string(id));
        const std::int64_t version = versionOf.at(claim->claimId);
        ASSERT_TRUE(listed.count(id)) << "not on the server";
        EXPECT_EQ(listed.at(id), version);

        const std::string documentText = warehouse::GetClaimJSONData(session, std::to_string(id));
        const auto document = json::Parse(documentText);
        ASSERT_TRUE(document && document->is_object()) << documentText;
        EXPECT_EQ(json::MemberInteger(*document, "claim_version"), version);
        EXPECT_EQ(json::MemberText(*document, "claimnumber"), claim->claimNumber);

        // The archive's ARCS record is this claim, stamped with this id.
        ASSERT_EQ(warehouse::GetClaimFile(session, std::to_string(id)), std::to_string(id));
        const std::string archive = ClaimsPath("Warehouse/Downloads/" + std::to_string(id) + ".kvz");
        const std::string arcsDir = tree.MakeDir("arcs/" + std::to_string(id));
        ASSERT_EQ(test::RunCommand({ "unzip", "-q", "-o", "-C", archive, "ARCS.*", "-d", arcsDir }), 0) << archive;
        paradox::Table arcs(arcsDir, "ARCS.DB");
        arcs.Open(paradox::OpenMode::Shared);
        ASSERT_EQ(arcs.RecordCount(), 1);
        EXPECT_EQ(arcs.FieldByName("ClaimID").AsInteger(), claim->claimId);
        EXPECT_EQ(arcs.FieldByName("SrvClaimID").AsInteger(), id);
        EXPECT_EQ(arcs.FieldByName("CLVersion").AsInteger(), version);

        if (!RegisterStamped(claim->folder)) {
            unregistered += " " + claim->claimNumber;
        }
    }
    // A kill between the document PUT and the register write leaves a claim current on the server
    // with no register row, and no later run writes one: counted here, not hidden.
    std::printf("claims on the server without a register row:%s\n",
                unregistered.empty() ? " none" : unregistered.c_str());

    // Nothing is left to upload.
    ASSERT_EQ(test::RunCommand({ kCli, "run" }, &output, RunEnv(), 60000), 0) << output;
    EXPECT_EQ(output.find("uploading"), std::string::npos) << output;
    EXPECT_NE(output.find("examining claim"), std::string::npos) << output;

    // Staging files a kill left: the clean-up at sign-in and at the end of a run takes "*.kvz" and
    // "*.json", not the temporary file of an archive build that was cut short. Listed, not judged.
    std::string staging;
    for (const auto& entry : std::filesystem::directory_iterator(localDir + "/Upload")) {
        staging += " " + entry.path().filename().string();
    }
    std::printf("files left in the staging folder:%s\n", staging.empty() ? " none" : staging.c_str());
    std::printf("test time: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - testStart).count()));
}
