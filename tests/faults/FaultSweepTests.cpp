// Failing disks over every write path: each path runs once to count its file calls, then again
// and again with the Nth of those calls failing (ENOSPC, EIO, EACCES, EROFS; once, or from then
// on as a full disk stays full), through the preload library beside this file. After each run:
// the process ended in order (no crash, no sanitizer report, the path's own exit codes, the
// reason named when it failed), every table below the workstation passes the engine's check and
// reads the same in pxlib, what the user had is still there (or wholly replaced by what the path
// was asked to bring), and a clean run then completes the job.
//
// WH_FAULT_SWEEP=full tries every N with every error (WH_FAULT_FROM and WH_FAULT_TO narrow it
// to a stretch of calls); otherwise a fixed selection runs: the first and last few calls, every
// k-th between, and two errors taken in turn.
#include <gtest/gtest.h>

#include "ClaimsFixture.h"
#include "auxfiles/AuxArchive.h"
#include "common/ChildProcess.h"
#include "common/PxlibForm.h"
#include "common/TempTree.h"
#include "common/WarehouseServerProcess.h"
#include "common/Workstation.h"
#include "env/IniFile.h"
#include "env/UserPrefs.h"
#include "support/json/Json.h"
#include "support/paradox/Table.h"
#include "support/text/StringUtil.h"
#include "warehouse/ServerRequests.h"
#include "warehouse/WarehouseSession.h"

#ifdef WH_FAULTS_HAVE_PXLIB
#include "common/PxlibReader.h"
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace wh;
namespace fs = std::filesystem;

namespace {

const std::string kCli = WH_BINARY_DIR "/cli/whupload-cli";
const std::string kSettingsTool = WH_FAULT_SETTINGS_TOOL;
const std::string kPreload = WH_FAULT_LIBRARY;

// The account every workstation of a sweep signs in with (one user per run of the upload sweep,
// so that each run's claims are the only ones its server list holds).
constexpr int kCompanyId = 7;
constexpr int kRegionId = 8;
constexpr int kOfficeId = 9;
constexpr int kDepartmentId = 10;
constexpr int kUserId = 11;
const std::string kCompany = "Fault Adjusting";
const std::string kPassword = "secret";

using Files = std::map<std::string, std::string>; // relative path -> bytes
using Record = std::map<std::string, std::string>; // field name -> value in pxlib's form

struct Injection
{
    long nth = 0; // 0: count only
    int error = ENOSPC;
    bool persist = false;
};

struct Outcome
{
    int code = -1; // exit code, 128 + signal, or -1 when it did not end
    std::string output; // standard output and error together
    std::string injectedCall; // empty when the run made fewer calls than N
    std::string injectedPath;
    long count = -1; // counted calls; -1 when the process did not end in order
};

const char* ErrnoName(int error)
{
    switch (error) {
    case ENOSPC:
        return "ENOSPC";
    case EIO:
        return "EIO";
    case EACCES:
        return "EACCES";
    case EROFS:
        return "EROFS";
    }
    return "?";
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A sanitizer runtime linked into the program must otherwise come first of all libraries.
std::string PreloadAsanOptions()
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
}

// Runs a program to its end with the environment additions, standard error joined to standard
// output. A run that hangs is killed after five minutes and counts as a disorderly end.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, std::string& output)
{
    return test::RunCommand(argv, &output, extraEnv, 5 * 60 * 1000, test::Collect::OutputAndErrors);
}

// Every file below `folder`, relative names, optionally only those `keep` accepts.
Files FilesBelow(const std::string& folder, bool (*keep)(const fs::path&) = nullptr)
{
    Files files;
    if (!fs::exists(folder)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && (!keep || keep(entry.path()))) {
            files[fs::relative(entry.path(), folder).string()] = ReadText(entry.path().string());
        }
    }
    return files;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsTableFile(const fs::path& path)
{
    static const std::set<std::string> kTableExtensions
        = { ".db", ".px", ".mb", ".val", ".tv", ".fam", ".x02", ".y02", ".xg0", ".yg0" };
    const std::string ext = Lower(path.extension().string());
    return kTableExtensions.count(ext) || (ext.size() == 4 && (ext[1] == 'x' || ext[1] == 'y'));
}

// The claim's documents: what the adjuster filed, as opposed to the folder's tables and lock-out.
bool IsDocument(const fs::path& path)
{
    return !IsTableFile(path) && Lower(path.filename().string()) != "lockout.txt";
}

bool IsAnyFile(const fs::path& path)
{
    return Lower(path.filename().string()) != "lockout.txt";
}

// One workstation for one run: the claims directory with its program folder, the local data
// folder and the temporary folder, all below `root`.
struct Desk
{
    std::string root;
    fixtures::ClaimsDirLayout layout;

    std::string Data() const { return root + "/data"; }
    std::string Tmp() const { return root + "/tmp"; }
    std::vector<std::string> Env() const
    {
        return { "WHUPLOAD_PROGRAM_DIR=" + layout.programDir, "XDG_DATA_HOME=" + Data(), "TMPDIR=" + Tmp(),
                 "HOME=" + root };
    }
    std::string ClaimFolder(const Record& record) const
    {
        return layout.claimsDir + "/" + record.at("Claimdir") + "/" + record.at("ClaimSubdir");
    }
};

std::map<std::string, Record> ReadRecords(const std::string& folder, const std::string& name = "Claims.DB")
{
    paradox::Table table(folder, name);
    table.Open(paradox::OpenMode::Shared);
    std::map<std::string, Record> records;
    for (table.First(); !table.Eof(); table.Next()) {
        Record record;
        for (int i = 0; i < table.FieldCount(); ++i) {
            const paradox::Field& field = table.FieldAt(i);
            record[field.Name()] = field.IsNull() ? std::string() : test::PxlibFormOf(field);
            if (field.Name() == "Claimdir" || field.Name() == "ClaimSubdir") {
                record[field.Name()] = field.AsText();
            }
        }
        records[record.at("ClaimID")] = record;
    }
    table.Close();
    return records;
}

std::size_t RecordCount(const std::string& folder, const std::string& name)
{
    paradox::Table table(folder, name);
    table.Open(paradox::OpenMode::Shared);
    const auto count = static_cast<std::size_t>(table.RecordCount());
    table.Close();
    return count;
}

// What one path does, and what must hold before and after it.
class Scenario
{
public:
    virtual ~Scenario() = default;
    virtual std::string Name() const = 0;
    // The exit codes the path has for its outcomes.
    virtual std::set<int> ExitCodes() const = 0;
    // A fresh workstation for one run.
    virtual Desk Prepare(const std::string& root) = 0;
    virtual std::vector<std::string> Command(const Desk& desk) const = 0;
    // Records what the user has before the run.
    virtual void Remember(const Desk& desk) = 0;
    // What the user had is still there, or wholly replaced by what the run was to bring; each
    // difference is one text.
    virtual std::vector<std::string> Kept(const Desk& desk) = 0;
    // A clean run afterwards completes the job; each failure is one text.
    virtual std::vector<std::string> Completed(const Desk& desk) = 0;
};

// --- the sweep ------------------------------------------------------------------------------

struct Figures
{
    std::set<std::string> paths;
    long injectionPoints = 0;
    long runs = 0;
    std::set<std::string> errnos;
    long losses = 0;
    long disorders = 0;
};

Figures& Totals()
{
    static Figures totals;
    return totals;
}

bool FullSweep()
{
    const char* mode = std::getenv("WH_FAULT_SWEEP");
    return mode && std::string(mode) == "full";
}

// The runs to make for a path of `count` counted calls.
std::vector<Injection> Selection(long count)
{
    std::vector<Injection> runs;
    if (FullSweep()) {
        // WH_FAULT_FROM and WH_FAULT_TO narrow the full sweep to a stretch of calls, to look at
        // one finding again.
        const char* from = std::getenv("WH_FAULT_FROM");
        const char* to = std::getenv("WH_FAULT_TO");
        const long first = from ? std::max(1L, std::atol(from)) : 1;
        const long last = to ? std::min(count, std::atol(to)) : count;
        for (long n = first; n <= last; ++n) {
            for (const int error : { ENOSPC, EIO, EACCES, EROFS }) {
                runs.push_back({ n, error, false });
            }
            runs.push_back({ n, ENOSPC, true });
        }
        return runs;
    }
    // The first three calls (the start-up's reads) failing once with EIO, the last three with the
    // disk full from then on, and about a dozen between at a fixed stride, each error in turn.
    const long stride = std::max(1L, count / 12);
    bool full = true;
    for (long n = 1; n <= count; ++n) {
        if (n <= 3) {
            runs.push_back({ n, EIO, false });
        } else if (n > count - 3) {
            runs.push_back({ n, ENOSPC, true });
        } else if (n % stride == 0) {
            runs.push_back(full ? Injection { n, ENOSPC, true } : Injection { n, EIO, false });
            full = !full;
        }
    }
    return runs;
}

class FaultSweepTest : public ::testing::Test, public test::Workstation
{
public:
    FaultSweepTest()
        : server(tree.Path("server-data"))
    {
        tree.MakeDir("runs");
        tree.MakeDir("reports");
    }

    ~FaultSweepTest() override
    {
        const Figures& f = Totals();
        std::string errnos;
        for (const std::string& e : f.errnos) {
            errnos += (errnos.empty() ? "" : ",") + e;
        }
        std::printf("fault sweep so far: %zu path(s), %ld injection points, %ld runs, errno %s, %ld losses, %ld "
                    "disorderly ends\n",
                    f.paths.size(), f.injectionPoints, f.runs, errnos.c_str(), f.losses, f.disorders);
        std::fflush(stdout);
    }

    bool AddAccount(const std::string& user)
    {
        return server.AddUser(kCompany, user, kPassword, kCompanyId, kRegionId, kOfficeId, kDepartmentId, kUserId);
    }

    Desk MakeDesk(const std::string& root, const std::string& user, int claims, int openClaims = 0)
    {
        fixtures::ClaimsDirOptions options;
        options.root = root;
        options.claims = claims;
        options.openClaims = openClaims;
        options.filesPerClaim = 2;
        options.fileBytes = 6000;
        options.subfolderFiles = 0;
        options.serverAddress = server.BaseUrl();
        options.warehouseUser = user;
        options.warehousePassword = kPassword;
        options.warehouseCompany = kCompany;
        Desk desk;
        desk.root = root;
        desk.layout = fixtures::BuildClaimsDirectory(options);
        fs::create_directories(desk.Data());
        fs::create_directories(desk.Tmp());
        return desk;
    }

    int Cli(const Desk& desk, const std::vector<std::string>& args, std::string& output)
    {
        std::vector<std::string> argv { kCli };
        argv.insert(argv.end(), args.begin(), args.end());
        return Spawn(argv, desk.Env(), output);
    }

    Outcome RunInjected(const Scenario& scenario, const Desk& desk, const Injection& injection, const std::string& tag)
    {
        const std::string report = tree.Path("reports/" + tag + ".txt");
        fs::remove(report);
        std::vector<std::string> variables = desk.Env();
        variables.push_back("LD_PRELOAD=" + kPreload);
        variables.push_back("WH_FAULT_ROOT=" + desk.root);
        variables.push_back("WH_FAULT_NTH=" + std::to_string(injection.nth));
        variables.push_back(std::string("WH_FAULT_ERRNO=") + ErrnoName(injection.error));
        variables.push_back(std::string("WH_FAULT_PERSIST=") + (injection.persist ? "1" : "0"));
        variables.push_back("WH_FAULT_REPORT=" + report);
        variables.push_back(PreloadAsanOptions());
        Outcome outcome;
        outcome.code = Spawn(scenario.Command(desk), variables, outcome.output);
        std::istringstream lines(ReadText(report));
        std::string word;
        while (lines >> word) {
            if (word == "count") {
                lines >> outcome.count;
            } else if (word == "injected") {
                long n = 0;
                lines >> outcome.injectedCall >> n;
                std::getline(lines, outcome.injectedPath);
                outcome.injectedPath = text::Trim(outcome.injectedPath);
            } else {
                std::string rest;
                std::getline(lines, rest);
            }
        }
        return outcome;
    }

    // The process ended as the path ends: one of its exit codes, no crash or sanitizer report,
    // and the reason named when it failed.
    std::vector<std::string> Orderly(const Scenario& scenario, const Outcome& outcome, const Injection& injection)
    {
        std::vector<std::string> faults;
        if (!scenario.ExitCodes().count(outcome.code)) {
            faults.push_back("ended with status " + std::to_string(outcome.code));
        }
        for (const char* marker : { "AddressSanitizer", "LeakSanitizer", "runtime error:", "terminate called",
                                    "Segmentation fault", "Aborted" }) {
            if (outcome.output.find(marker) != std::string::npos) {
                faults.push_back(std::string("printed \"") + marker + "\"");
            }
        }
        if (outcome.count < 0) {
            faults.push_back("did not reach its orderly end (no call count reported)");
        }
        // The local folder tree passes over a folder it cannot make, on purpose; the first step
        // that needs the folder then names it, missing.
        const bool namesMissingFolder = outcome.injectedCall.rfind("mkdir", 0) == 0
            && outcome.output.find(std::strerror(ENOENT)) != std::string::npos;
        if (outcome.code != 0 && !outcome.injectedCall.empty() && !namesMissingFolder
            && outcome.output.find(std::strerror(injection.error)) == std::string::npos) {
            faults.push_back(std::string("failed without naming the reason \"") + std::strerror(injection.error)
                             + "\"");
        }
        return faults;
    }

    // Every table below the workstation opens, passes the engine's check (the routine of
    // `whupload-cli table check`) and reads the same in pxlib.
    std::vector<std::string> TablesSound(const Desk& desk)
    {
        std::vector<std::string> faults;
        for (const auto& entry : fs::recursive_directory_iterator(desk.root)) {
            if (!entry.is_regular_file() || Lower(entry.path().extension().string()) != ".db") {
                continue;
            }
            const std::string folder = entry.path().parent_path().string();
            const std::string name = entry.path().filename().string();
            try {
                paradox::Table table(folder, name);
                table.Open(paradox::OpenMode::Shared);
                const paradox::Table::CheckReport report = table.Check();
                for (const std::string& difference : report.differences) {
                    faults.push_back(entry.path().string() + ": " + difference);
                }
                std::vector<std::vector<std::string>> ours;
                for (table.First(); !table.Eof(); table.Next()) {
                    std::vector<std::string> row;
                    for (int i = 0; i < table.FieldCount(); ++i) {
                        row.push_back(test::PxlibFormOf(table.FieldAt(i)));
                    }
                    ours.push_back(std::move(row));
                }
                table.Close();
#ifdef WH_FAULTS_HAVE_PXLIB
                auto theirs = test::ReadWithPxlib(entry.path().string());
                std::sort(theirs.begin(), theirs.end());
                std::sort(ours.begin(), ours.end());
                if (theirs != ours) {
                    faults.push_back(entry.path().string() + ": pxlib reads other records");
                }
#endif
            } catch (const std::exception& error) {
                faults.push_back(entry.path().string() + ": " + error.what());
            }
        }
        return faults;
    }

    // Sweeps one path; the figures go to the totals.
    void Sweep(Scenario& scenario)
    {
        const auto started = std::chrono::steady_clock::now();
        Figures& totals = Totals();
        totals.paths.insert(scenario.Name());
        const Desk counting = scenario.Prepare(tree.Path("runs/" + scenario.Name() + "-count"));
        scenario.Remember(counting);
        const Outcome baseline = RunInjected(scenario, counting, {}, scenario.Name() + "-count");
        ASSERT_EQ(baseline.code, 0) << scenario.Name() << " does not succeed without faults:\n" << baseline.output;
        ASSERT_GT(baseline.count, 0) << scenario.Name() << ": no file call counted";
        fs::remove_all(counting.root);

        long points = 0;
        long losses = 0;
        long disorders = 0;
        std::set<std::string> errnos;
        for (const Injection& injection : Selection(baseline.count)) {
            const std::string tag = scenario.Name() + "-" + std::to_string(injection.nth) + "-"
                + ErrnoName(injection.error) + (injection.persist ? "-on" : "");
            const Desk desk = scenario.Prepare(tree.Path("runs/" + tag));
            scenario.Remember(desk);
            const Outcome outcome = RunInjected(scenario, desk, injection, tag);
            ++totals.runs;
            if (outcome.injectedCall.empty()) {
                continue; // this run made fewer calls than the counting run
            }
            ++points;
            errnos.insert(ErrnoName(injection.error));
            const std::string where = scenario.Name() + ": call " + std::to_string(injection.nth) + " ("
                + outcome.injectedCall + " " + outcome.injectedPath + ") failing with " + ErrnoName(injection.error)
                + (injection.persist ? " from then on" : " once");

            const std::vector<std::string> disorder = Orderly(scenario, outcome, injection);
            std::vector<std::string> lost = TablesSound(desk);
            try {
                for (const std::string& fault : scenario.Kept(desk)) {
                    lost.push_back(fault);
                }
            } catch (const std::exception& error) {
                lost.push_back(error.what());
            }
            std::vector<std::string> unfinished;
            if (disorder.empty()) {
                try {
                    unfinished = scenario.Completed(desk);
                } catch (const std::exception& error) {
                    unfinished.push_back(error.what());
                }
                for (const std::string& fault : TablesSound(desk)) {
                    unfinished.push_back("after the clean run: " + fault);
                }
            }
            for (const std::string& fault : disorder) {
                ADD_FAILURE() << where << ": " << fault << "\noutput:\n" << outcome.output;
            }
            for (const std::string& fault : lost) {
                ADD_FAILURE() << where << ": lost: " << fault << "\noutput:\n" << outcome.output;
            }
            for (const std::string& fault : unfinished) {
                ADD_FAILURE() << where << ": the clean run afterwards: " << fault << "\noutput of the faulty run:\n"
                              << outcome.output;
            }
            disorders += disorder.empty() ? 0 : 1;
            losses += lost.empty() && unfinished.empty() ? 0 : 1;
            if (!HasFailure()) {
                fs::remove_all(desk.root);
            }
        }
        totals.injectionPoints += points;
        totals.losses += losses;
        totals.disorders += disorders;
        totals.errnos.insert(errnos.begin(), errnos.end());
        std::string errnoList;
        for (const std::string& e : errnos) {
            errnoList += (errnoList.empty() ? "" : ",") + e;
        }
        std::printf(
            "%-16s %5ld calls  %4ld injection points  errno %-24s losses %ld  disorderly ends %ld  (%lld s)\n",
            scenario.Name().c_str(), baseline.count, points, errnoList.c_str(), losses, disorders,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
        std::fflush(stdout);
    }

    test::WarehouseServerProcess server;
};

// --- upload run -----------------------------------------------------------------------------

// `whupload-cli run` over three claims (two closed, one open): stamping, ARCS refill, archive
// build, register. Each run has an account of its own, so the server's list is its claims alone.
class UploadScenario : public Scenario
{
public:
    explicit UploadScenario(FaultSweepTest& test)
        : m_test(test)
    {
    }
    std::string Name() const override { return "upload run"; }
    std::set<int> ExitCodes() const override { return { 0, 1, 2, 3 }; }
    Desk Prepare(const std::string& root) override
    {
        m_user = "u" + std::to_string(++m_accounts);
        EXPECT_TRUE(m_test.AddAccount(m_user));
        return m_test.MakeDesk(root, m_user, 3, 1);
    }
    std::vector<std::string> Command(const Desk&) const override { return { kCli, "run" }; }
    void Remember(const Desk& desk) override
    {
        m_records = ReadRecords(desk.layout.claimsDir);
        m_folderRecords.clear();
        m_documents.clear();
        m_registers.clear();
        for (const fixtures::ClaimInfo& claim : desk.layout.claims) {
            m_folderRecords[claim.folder] = ReadRecords(claim.folder);
            m_documents[claim.folder] = FilesBelow(claim.folder, IsDocument);
            m_registers[claim.folder] = RecordCount(claim.folder, "KW_Uploads.DB");
        }
    }
    std::vector<std::string> Kept(const Desk& desk) override
    {
        std::vector<std::string> faults;
        CheckRecords(desk.layout.claimsDir, m_records, faults);
        for (const fixtures::ClaimInfo& claim : desk.layout.claims) {
            CheckRecords(claim.folder, m_folderRecords[claim.folder], faults);
            if (FilesBelow(claim.folder, IsDocument) != m_documents[claim.folder]) {
                faults.push_back(claim.folder + ": the claim's documents changed");
            }
            const std::size_t registered = RecordCount(claim.folder, "KW_Uploads.DB");
            if (registered != m_registers[claim.folder] && registered != m_registers[claim.folder] + 1) {
                faults.push_back(claim.folder + "/KW_Uploads.DB: " + std::to_string(registered) + " rows");
            }
        }
        return faults;
    }
    std::vector<std::string> Completed(const Desk& desk) override
    {
        std::vector<std::string> faults;
        std::string output;
        const int code = m_test.Cli(desk, { "run" }, output);
        if (code != 0) {
            return { "exit " + std::to_string(code) + ":\n" + output };
        }
        std::map<std::int64_t, std::int64_t> versionOf; // server id -> CLVersion
        const auto records = ReadRecords(desk.layout.claimsDir);
        for (const fixtures::ClaimInfo& claim : desk.layout.claims) {
            const auto owns = ReadRecords(claim.folder);
            if (!records.count(std::to_string(claim.claimId)) || !owns.count(std::to_string(claim.claimId))) {
                faults.push_back(claim.claimNumber + " has lost its record");
                continue;
            }
            const Record& record = records.at(std::to_string(claim.claimId));
            const Record& own = owns.at(std::to_string(claim.claimId));
            const std::int64_t id = record.at("SrvClaimID").empty() ? 0 : std::stoll(record.at("SrvClaimID"));
            if (!claim.closed) {
                if (id != 0) {
                    faults.push_back(claim.claimNumber + " is open but was uploaded");
                }
                continue;
            }
            if (id <= 0 || own.at("SrvClaimID") != record.at("SrvClaimID")
                || record.at("EmployeeUID") != std::to_string(kUserId)
                || own.at("EmployeeUID") != std::to_string(kUserId)) {
                faults.push_back(claim.claimNumber + " is not stamped in both records");
                continue;
            }
            if (!versionOf.emplace(id, std::stoll(record.at("CLVersion"))).second) {
                faults.push_back("server id " + std::to_string(id) + " is stamped on two claims");
            }
        }
        warehouse::WarehouseSession session(m_test.env);
        session.SetServerBase(m_test.server.BaseUrl());
        session.SetSessionCredentials(kCompany + "/" + m_user, kPassword);
        const std::string listText = warehouse::GetClaimList(session);
        const auto list = json::Parse(listText);
        if (!list || !list->is_array()) {
            return { "the server's claim list cannot be read: " + listText };
        }
        std::map<std::int64_t, std::int64_t> listed;
        for (const json::Value& entry : *list) {
            const auto id = json::MemberInteger(entry, "id");
            const auto version = json::MemberInteger(entry, "version");
            if (!id || !version || !listed.emplace(*id, *version).second) {
                faults.push_back("the server lists " + entry.dump() + " twice or without id and version");
            }
        }
        if (listed != versionOf) {
            faults.push_back("the server holds " + listText + ", not one entry per closed claim in its version");
        }
        return faults;
    }

private:
    // Each record is as it was, or stamped whole with the account's identity and nothing else
    // changed.
    void CheckRecords(const std::string& folder, const std::map<std::string, Record>& before,
                      std::vector<std::string>& faults)
    {
        static const std::set<std::string> kStamp
            = { "SrvClaimID", "CompanyUID", "RegionUID", "OfficeUID", "DepartmentUID", "EmployeeUID" };
        std::map<std::string, Record> after;
        try {
            after = ReadRecords(folder);
        } catch (const std::exception& error) {
            faults.push_back(folder + "/Claims.DB: " + error.what());
            return;
        }
        if (after.size() != before.size()) {
            faults.push_back(folder + "/Claims.DB holds " + std::to_string(after.size()) + " records, not "
                             + std::to_string(before.size()));
            return;
        }
        for (const auto& [claimId, old] : before) {
            if (!after.count(claimId)) {
                faults.push_back(folder + "/Claims.DB lost claim " + claimId);
                continue;
            }
            const Record& now = after.at(claimId);
            if (now == old) {
                continue;
            }
            bool whole = !now.at("SrvClaimID").empty() && now.at("SrvClaimID") != "0"
                && now.at("CompanyUID") == std::to_string(kCompanyId)
                && now.at("RegionUID") == std::to_string(kRegionId) && now.at("OfficeUID") == std::to_string(kOfficeId)
                && now.at("DepartmentUID") == std::to_string(kDepartmentId)
                && now.at("EmployeeUID") == std::to_string(kUserId);
            for (const auto& [field, value] : old) {
                whole = whole && (kStamp.count(field) || now.at(field) == value);
            }
            if (!whole) {
                faults.push_back(folder + "/Claims.DB: claim " + claimId + " is neither as it was nor fully stamped");
            }
        }
    }

    FaultSweepTest& m_test;
    int m_accounts = 0;
    std::string m_user;
    std::map<std::string, Record> m_records;
    std::map<std::string, std::map<std::string, Record>> m_folderRecords;
    std::map<std::string, Files> m_documents;
    std::map<std::string, std::size_t> m_registers;
};

// --- restore --------------------------------------------------------------------------------

// Sets fields of claim `claimId` in a claims table.
void SetClaimFields(const std::string& folder, int claimId, const std::map<std::string, std::int64_t>& values)
{
    paradox::Table table(folder, "Claims.DB");
    table.Open(paradox::OpenMode::Shared);
    ASSERT_TRUE(table.FindKey(claimId)) << folder;
    table.Edit();
    for (const auto& [name, value] : values) {
        table.FieldByName(name).SetInteger(value);
    }
    table.Post();
    table.Close();
}

// Three closed claims uploaded once from a source workstation; the restores bring them back.
struct UploadedSource
{
    std::string user = "restorer";
    Desk desk;
    std::map<int, std::int64_t> serverId; // ClaimID -> server claim id
    std::map<int, Files> documents; // ClaimID -> the claim folder's documents

    explicit UploadedSource(FaultSweepTest& test)
    {
        EXPECT_TRUE(test.AddAccount(user));
        desk = test.MakeDesk(test.tree.Path("source"), user, 3);
        std::string output;
        EXPECT_EQ(test.Cli(desk, { "run" }, output), 0) << output;
        const auto records = ReadRecords(desk.layout.claimsDir);
        for (const fixtures::ClaimInfo& claim : desk.layout.claims) {
            serverId[claim.claimId] = std::stoll(records.at(std::to_string(claim.claimId)).at("SrvClaimID"));
            documents[claim.claimId] = FilesBelow(claim.folder, IsDocument);
        }
    }
};

// `whupload-cli restore ID --yes` of a claim the workstation does not have: it comes as a new
// claim, or not at all, and the claims already there stay as they are.
class RestoreNewScenario : public Scenario
{
public:
    explicit RestoreNewScenario(FaultSweepTest& test)
        : m_test(test)
        , m_source(test)
    {
    }
    std::string Name() const override { return "restore new"; }
    std::set<int> ExitCodes() const override { return { 0, 1, 2 }; }
    Desk Prepare(const std::string& root) override { return m_test.MakeDesk(root, m_source.user, 2); }
    std::vector<std::string> Command(const Desk&) const override
    {
        return { kCli, "restore", std::to_string(m_source.serverId.at(3)), "--yes" };
    }
    void Remember(const Desk& desk) override
    {
        m_records = ReadRecords(desk.layout.claimsDir);
        m_folders.clear();
        for (const fixtures::ClaimInfo& claim : desk.layout.claims) {
            m_folders[claim.folder] = FilesBelow(claim.folder, IsAnyFile);
        }
    }
    std::vector<std::string> Kept(const Desk& desk) override { return Check(desk, 0, 1); }
    // A claim new to the workstation loses its server identity, so each restore of it makes one
    // more local claim: the clean run adds exactly one.
    std::vector<std::string> Completed(const Desk& desk) override
    {
        const std::size_t added = ReadRecords(desk.layout.claimsDir).size() - m_records.size();
        std::string output;
        const int code = m_test.Cli(desk, { "restore", std::to_string(m_source.serverId.at(3)), "--yes" }, output);
        if (code != 0) {
            return { "exit " + std::to_string(code) + ":\n" + output };
        }
        return Check(desk, added + 1, added + 1);
    }

private:
    std::vector<std::string> Check(const Desk& desk, std::size_t fewest, std::size_t most)
    {
        std::vector<std::string> faults;
        std::map<std::string, Record> after;
        try {
            after = ReadRecords(desk.layout.claimsDir);
        } catch (const std::exception& error) {
            return { std::string("Claims.DB: ") + error.what() };
        }
        std::vector<Record> added;
        for (const auto& [claimId, record] : after) {
            if (!m_records.count(claimId)) {
                added.push_back(record);
            } else if (record != m_records.at(claimId)) {
                faults.push_back("claim " + claimId + ": its record changed");
            }
        }
        for (const auto& [folder, files] : m_folders) {
            if (FilesBelow(folder, IsAnyFile) != files) {
                faults.push_back(folder + ": the folder of a claim that was there changed");
            }
        }
        if (added.size() < fewest || added.size() > most) {
            faults.push_back(std::to_string(added.size()) + " claims added, not " + std::to_string(fewest) + " to "
                             + std::to_string(most));
        }
        for (const Record& record : added) {
            if (FilesBelow(desk.ClaimFolder(record), IsDocument) != m_source.documents.at(3)) {
                faults.push_back("the restored claim's folder " + desk.ClaimFolder(record)
                                 + " does not hold the claim's documents");
            }
        }
        return faults;
    }

    FaultSweepTest& m_test;
    UploadedSource m_source;
    std::map<std::string, Record> m_records;
    std::map<std::string, Files> m_folders;
};

// `whupload-cli restore ID --yes` of a claim the workstation holds in an older version, with a
// document changed here: the claim stays as it was here, or is wholly the server's.
class RestoreReplaceScenario : public Scenario
{
public:
    explicit RestoreReplaceScenario(FaultSweepTest& test)
        : m_test(test)
        , m_source(test)
    {
    }
    std::string Name() const override { return "restore replace"; }
    std::set<int> ExitCodes() const override { return { 0, 1, 2 }; }
    Desk Prepare(const std::string& root) override
    {
        Desk desk = m_test.MakeDesk(root, m_source.user, 2);
        const fixtures::ClaimInfo& claim = desk.layout.claims.at(1);
        for (const std::string& folder : { desk.layout.claimsDir, claim.folder }) {
            SetClaimFields(folder, claim.claimId, { { "SrvClaimID", m_source.serverId.at(2) }, { "CLVersion", 0 } });
        }
        std::ofstream(claim.folder + "/report1.pdf", std::ios::binary | std::ios::trunc) << "changed here\n";
        return desk;
    }
    std::vector<std::string> Command(const Desk&) const override
    {
        return { kCli, "restore", std::to_string(m_source.serverId.at(2)), "--yes" };
    }
    void Remember(const Desk& desk) override
    {
        m_records = ReadRecords(desk.layout.claimsDir);
        m_folders.clear();
        for (const fixtures::ClaimInfo& claim : desk.layout.claims) {
            m_folders[claim.folder] = FilesBelow(claim.folder, IsAnyFile);
        }
    }
    std::vector<std::string> Kept(const Desk& desk) override { return Check(desk, false); }
    std::vector<std::string> Completed(const Desk& desk) override
    {
        std::string output;
        const int code = m_test.Cli(desk, { "restore", std::to_string(m_source.serverId.at(2)), "--yes" }, output);
        if (code != 0) {
            return { "exit " + std::to_string(code) + ":\n" + output };
        }
        return Check(desk, true);
    }

private:
    std::vector<std::string> Check(const Desk& desk, bool replaced)
    {
        std::vector<std::string> faults;
        std::map<std::string, Record> after;
        try {
            after = ReadRecords(desk.layout.claimsDir);
        } catch (const std::exception& error) {
            return { std::string("Claims.DB: ") + error.what() };
        }
        const fixtures::ClaimInfo& other = desk.layout.claims.at(0);
        if (!after.count("1") || after.at("1") != m_records.at("1")
            || FilesBelow(other.folder, IsAnyFile) != m_folders.at(other.folder)) {
            faults.push_back("the other claim changed");
        }
        const std::string id = std::to_string(m_source.serverId.at(2));
        std::vector<Record> copies;
        for (const auto& [claimId, record] : after) {
            if (record.at("SrvClaimID") == id) {
                copies.push_back(record);
            }
        }
        if (copies.size() != 1) {
            faults.push_back(std::to_string(copies.size()) + " records carry server id " + id);
            return faults;
        }
        const Record& record = copies.front();
        const std::string folder = desk.ClaimFolder(record);
        const fixtures::ClaimInfo& claim = desk.layout.claims.at(1);
        const bool asBefore = record == m_records.at("2") && folder == claim.folder
            && FilesBelow(folder, IsAnyFile) == m_folders.at(claim.folder);
        const bool serverVersion = record.at("CLVersion") == "1";
        const bool documentsReplaced = FilesBelow(folder, IsDocument) == m_source.documents.at(2);
        if (replaced ? !(serverVersion && documentsReplaced) : !(asBefore || documentsReplaced)) {
            faults.push_back("claim 2 (" + folder + ") is neither as it was nor the server's version");
        }
        if (!replaced && serverVersion && !documentsReplaced) {
            faults.push_back("claim 2 carries the server's version, but its folder " + folder + " is not the server's");
        }
        return faults;
    }

    FaultSweepTest& m_test;
    UploadedSource m_source;
    std::map<std::string, Record> m_records;
    std::map<std::string, Files> m_folders;
};

// --- auxiliary files ------------------------------------------------------------------------

const auxfiles::AuxKind& PhoneBook()
{
    for (const auxfiles::AuxKind& kind : auxfiles::AuxKinds()) {
        if (std::string(kind.code) == "PHB") {
            return kind;
        }
    }
    throw std::runtime_error("no PHB kind");
}

// The files of the kind's table families in the root of the claims directory.
Files Family(const Desk& desk, const auxfiles::AuxKind& kind)
{
    Files files;
    for (const auto& entry : fs::directory_iterator(desk.layout.claimsDir)) {
        const std::string name = Lower(entry.path().filename().string());
        for (const std::string& mask : kind.masks) {
            const std::string stem = Lower(mask.substr(0, mask.size() - 1)); // "mtadds."
            if (entry.is_regular_file() && name.rfind(stem, 0) == 0) {
                files[entry.path().filename().string()] = ReadText(entry.path().string());
            }
        }
    }
    return files;
}

void AddRow(const Desk& desk, const std::string& table, int id, const std::string& name)
{
    paradox::Table t(desk.layout.claimsDir, table);
    t.Open(paradox::OpenMode::Exclusive);
    t.Append();
    t.FieldByName("ID").SetInteger(id);
    t.FieldByName("Name").SetText(name);
    t.FieldByName("Note").SetText(std::string(300, 'n') + name);
    t.Post();
    t.Close();
}

// Hidden staging folders in the claims directory: after a clean extraction none may be left, as
// one left behind holds stale copies of tables that nothing else removes.
std::vector<std::string> StagingLeft(const Desk& desk)
{
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(desk.layout.claimsDir)) {
        if (entry.path().filename().string().rfind(".whaux-", 0) == 0) {
            left.push_back("the staging folder " + entry.path().string() + " is left");
        }
    }
    return left;
}

// Every counted file call of one fault-free run of `command`, in order: "NAME PATH".
std::vector<std::string> TracedCalls(const Desk& desk, const std::vector<std::string>& command,
                                     const std::string& report)
{
    std::vector<std::string> variables = desk.Env();
    variables.push_back("LD_PRELOAD=" + kPreload);
    variables.push_back("WH_FAULT_ROOT=" + desk.root);
    variables.push_back("WH_FAULT_TRACE=1");
    variables.push_back("WH_FAULT_REPORT=" + report);
    variables.push_back(PreloadAsanOptions());
    std::string output;
    EXPECT_EQ(Spawn(command, variables, output), 0) << output;
    std::vector<std::string> calls;
    std::istringstream lines(ReadText(report));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("call ", 0) == 0) {
            const std::size_t name = line.find(' ', 5);
            calls.push_back(line.substr(name + 1));
        }
    }
    return calls;
}

// `whupload-cli aux get PHB`: the phone book family is as it was, or wholly the office's.
class AuxGetScenario : public Scenario
{
public:
    explicit AuxGetScenario(FaultSweepTest& test)
        : m_test(test)
    {
        EXPECT_TRUE(test.AddAccount(m_user));
        const Desk office = test.MakeDesk(test.tree.Path("office"), m_user, 1);
        for (int i = 10; i < 14; ++i) {
            AddRow(office, "mtadds.DB", i, "office entry " + std::to_string(i));
        }
        std::string output;
        EXPECT_EQ(test.Cli(office, { "aux", "put", "PHB" }, output), 0) << output;
        m_office = Family(office, PhoneBook());
    }
    std::string Name() const override { return "aux get"; }
    std::set<int> ExitCodes() const override { return { 0, 1, 2 }; }
    Desk Prepare(const std::string& root) override { return m_test.MakeDesk(root, m_user, 1); }
    std::vector<std::string> Command(const Desk&) const override { return { kCli, "aux", "get", "PHB" }; }
    void Remember(const Desk& desk) override { m_before = Family(desk, PhoneBook()); }
    std::vector<std::string> Kept(const Desk& desk) override
    {
        const Files now = Family(desk, PhoneBook());
        if (now != m_before && now != m_office) {
            return { "the phone book family is neither as it was nor the server's" };
        }
        return {};
    }
    std::vector<std::string> Completed(const Desk& desk) override
    {
        std::string output;
        const int code = m_test.Cli(desk, { "aux", "get", "PHB" }, output);
        if (code != 0) {
            return { "exit " + std::to_string(code) + ":\n" + output };
        }
        if (Family(desk, PhoneBook()) != m_office) {
            return { "the phone book family is not the server's" };
        }
        return StagingLeft(desk);
    }

private:
    FaultSweepTest& m_test;
    std::string m_user = "auxget";
    Files m_office;
    Files m_before;
};

// `whupload-cli aux put PHB`: nothing local changes, and what the server then holds is the family.
class AuxPutScenario : public Scenario
{
public:
    explicit AuxPutScenario(FaultSweepTest& test)
        : m_test(test)
    {
        EXPECT_TRUE(test.AddAccount(m_user));
    }
    std::string Name() const override { return "aux put"; }
    std::set<int> ExitCodes() const override { return { 0, 1, 2 }; }
    Desk Prepare(const std::string& root) override
    {
        Desk desk = m_test.MakeDesk(root, m_user, 1);
        AddRow(desk, "mtadds.DB", 20, fs::path(root).filename().string());
        return desk;
    }
    std::vector<std::string> Command(const Desk&) const override { return { kCli, "aux", "put", "PHB" }; }
    void Remember(const Desk& desk) override { m_before = Family(desk, PhoneBook()); }
    std::vector<std::string> Kept(const Desk& desk) override
    {
        if (Family(desk, PhoneBook()) != m_before) {
            return { "the put changed the local phone book family" };
        }
        return {};
    }
    std::vector<std::string> Completed(const Desk& desk) override
    {
        std::string output;
        int code = m_test.Cli(desk, { "aux", "put", "PHB" }, output);
        if (code != 0) {
            return { "exit " + std::to_string(code) + ":\n" + output };
        }
        const Desk other = m_test.MakeDesk(desk.root + "-get", m_user, 1);
        code = m_test.Cli(other, { "aux", "get", "PHB" }, output);
        std::vector<std::string> faults;
        if (code != 0) {
            faults.push_back("a get of what was put: exit " + std::to_string(code) + ":\n" + output);
        } else if (Family(other, PhoneBook()) != m_before) {
            faults.push_back("what the server holds is not the family that was put");
        }
        fs::remove_all(other.root);
        return faults;
    }

private:
    FaultSweepTest& m_test;
    std::string m_user = "auxput";
    Files m_before;
};

// --- settings and activity log --------------------------------------------------------------

using IniEntries = std::map<std::string, std::map<std::string, std::string>>;

// Sections and keys as a reader sees them (first entry of a key wins).
IniEntries ParseIni(const std::string& path)
{
    IniEntries entries;
    std::istringstream lines(ReadText(path));
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        line = text::Trim(line);
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            section = text::UpperCase(text::Trim(line.substr(1, line.size() - 2)));
        } else if (const auto eq = line.find('='); eq != std::string::npos && !section.empty()) {
            entries[section].try_emplace(text::UpperCase(text::Trim(line.substr(0, eq))),
                                         text::Trim(line.substr(eq + 1)));
        }
    }
    return entries;
}

// The user picker's store of the chosen user in Warehouse.ini, then the settings dialog's read of
// that user's four warehouse settings and their save into UserP.ini, with the user name and the
// password typed and the server and company left as shown: every other key stays (a setting that
// could not be read is never saved blank), each typed key holds its old value or its new one.
class SettingsScenario : public Scenario
{
public:
    explicit SettingsScenario(FaultSweepTest& test)
        : m_test(test)
        , m_written { { "ADJUSTER2", { { "WNAME", "newname" }, { "WPASSWORD", env::EncodePassword("new pass") } } },
                      { "MACHINEUSER", { { "USER", "ADJUSTER2" }, { "UID", "2" } } } }
    {
    }
    std::string Name() const override { return "settings save"; }
    std::set<int> ExitCodes() const override { return { 0, 1 }; }
    Desk Prepare(const std::string& root) override
    {
        Desk desk = m_test.MakeDesk(root, "settings", 1);
        std::ofstream(UserP(desk), std::ios::binary | std::ios::app)
            << "KVD_FindGridField=Adj_City\r\n[ADJUSTER2]\r\nWServer=https://other.example\r\nWName=other\r\n"
               "WCompany=Other Co\r\n";
        fs::create_directories(desk.Data() + "/Korvan/Warehouse");
        std::ofstream(Machine(desk), std::ios::binary)
            << "[MachineUser]\r\nUser=MANAGER\r\nUID=1\r\n[Window]\r\nLeft=10\r\nTop=20\r\n";
        return desk;
    }
    std::vector<std::string> Command(const Desk&) const override
    {
        return { kSettingsTool, "settings", "-", "newname", "new pass", "-", "ADJUSTER2", "2" };
    }
    void Remember(const Desk& desk) override
    {
        m_before = ParseIni(UserP(desk));
        const IniEntries machine = ParseIni(Machine(desk));
        m_before.insert(machine.begin(), machine.end());
    }
    std::vector<std::string> Kept(const Desk& desk) override { return Check(desk, false); }
    std::vector<std::string> Completed(const Desk& desk) override
    {
        std::string output;
        const int code = Spawn(Command(desk), desk.Env(), output);
        if (code != 0) {
            return { "exit " + std::to_string(code) + ":\n" + output };
        }
        return Check(desk, true);
    }

private:
    static std::string UserP(const Desk& desk) { return desk.layout.claimsDir + "/UserP.ini"; }
    static std::string Machine(const Desk& desk) { return desk.Data() + "/Korvan/Warehouse/Warehouse.ini"; }

    std::vector<std::string> Check(const Desk& desk, bool stored)
    {
        std::vector<std::string> faults;
        IniEntries after = ParseIni(UserP(desk));
        const IniEntries machine = ParseIni(Machine(desk));
        after.insert(machine.begin(), machine.end());
        for (const auto& [section, keys] : m_before) {
            for (const auto& [key, value] : keys) {
                const std::string where = section + "/" + key;
                if (!after.count(section) || !after.at(section).count(key)) {
                    faults.push_back(where + " is gone");
                    continue;
                }
                const std::string& now = after.at(section).at(key);
                const bool written = m_written.count(section) && m_written.at(section).count(key);
                const std::string wanted = written ? m_written.at(section).at(key) : value;
                if (now != wanted && (stored || now != value)) {
                    faults.push_back(where + " reads \"" + now + "\"");
                }
            }
        }
        for (const auto& [section, keys] : m_written) {
            for (const auto& [key, value] : keys) {
                const auto found = after[section].find(key);
                if (stored && (found == after[section].end() || found->second != value)) {
                    faults.push_back(section + "/" + key + " was not stored");
                }
            }
        }
        auto& user = after["MACHINEUSER"];
        if ((user["USER"] == "ADJUSTER2") != (user["UID"] == "2")) {
            faults.push_back("Warehouse.ini names user " + user["USER"] + " with id " + user["UID"]);
        }
        return faults;
    }

    FaultSweepTest& m_test;
    IniEntries m_written;
    IniEntries m_before;
};

// One group of lines appended to the activity log: the lines before stay, and what is added is
// whole lines, in order.
class ActivityLogScenario : public Scenario
{
public:
    explicit ActivityLogScenario(FaultSweepTest& test)
        : m_test(test)
    {
    }
    std::string Name() const override { return "activity log"; }
    std::set<int> ExitCodes() const override { return { 0, 1 }; }
    Desk Prepare(const std::string& root) override
    {
        Desk desk = m_test.MakeDesk(root, "log", 1);
        std::ofstream(Log(desk), std::ios::binary)
            << "WHT Warehouse Tool launched @ 03/04/2026 14:05:09\r\nWHT earlier line @ 03/04/2026 14:06:00\r\n";
        return desk;
    }
    std::vector<std::string> Command(const Desk&) const override
    {
        return { kSettingsTool, "log", "WHT sweep one", "WHT sweep two", "WHT sweep three" };
    }
    void Remember(const Desk& desk) override { m_before = ReadText(Log(desk)); }
    std::vector<std::string> Kept(const Desk& desk) override { return Check(desk, false); }
    std::vector<std::string> Completed(const Desk& desk) override
    {
        m_before = ReadText(Log(desk));
        std::string output;
        const int code = Spawn(Command(desk), desk.Env(), output);
        if (code != 0) {
            return { "exit " + std::to_string(code) + ":\n" + output };
        }
        return Check(desk, true);
    }

private:
    static std::string Log(const Desk& desk) { return desk.layout.claimsDir + "/Warehouse/log.txt"; }

    std::vector<std::string> Check(const Desk& desk, bool whole)
    {
        const std::string now = ReadText(Log(desk));
        if (now.compare(0, m_before.size(), m_before) != 0) {
            return { "the earlier lines of the log changed" };
        }
        std::string added = now.substr(m_before.size());
        const char* expected[] = { "WHT sweep one @ ", "WHT sweep two @ ", "WHT sweep three @ " };
        std::size_t lines = 0;
        while (!added.empty()) {
            const std::size_t end = added.find("\r\n");
            if (end == std::string::npos || lines == 3 || added.rfind(expected[lines], 0) != 0) {
                return { "the log got \"" + now.substr(m_before.size()) + "\"" };
            }
            added.erase(0, end + 2);
            ++lines;
        }
        if (whole && lines != 3) {
            return { "the log got " + std::to_string(lines) + " of the 3 lines" };
        }
        return {};
    }

    FaultSweepTest& m_test;
    std::string m_before;
};

} // namespace

TEST_F(FaultSweepTest, UploadRun)
{
    UploadScenario scenario(*this);
    Sweep(scenario);
}

TEST_F(FaultSweepTest, RestoreAsNewClaim)
{
    RestoreNewScenario scenario(*this);
    Sweep(scenario);
}

TEST_F(FaultSweepTest, RestoreReplacingOlderClaim)
{
    RestoreReplaceScenario scenario(*this);
    Sweep(scenario);
}

TEST_F(FaultSweepTest, AuxiliaryGet)
{
    AuxGetScenario scenario(*this);
    Sweep(scenario);
}

TEST_F(FaultSweepTest, AuxiliaryPut)
{
    AuxPutScenario scenario(*this);
    Sweep(scenario);
}

// A staging folder whose clean-up fails after the family was replaced is named with the reason,
// and the next Get removes it. The in-use test's open failing for another reason than a lock held
// elsewhere is that error, named, and never the in-use warning.
TEST_F(FaultSweepTest, AuxiliaryStagingAndInUseFailuresAreNamed)
{
    AuxGetScenario scenario(*this);
    const Desk counting = scenario.Prepare(tree.Path("runs/aux-trace"));
    const std::vector<std::string> calls
        = TracedCalls(counting, scenario.Command(counting), tree.Path("reports/aux-trace.txt"));
    long cleanUp = 0; // the first removal inside the staging folder's old/ (only the clean-up removes there)
    long testOpen = 0; // the in-use test's exclusive open, the first of the test table
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string& call = calls[i];
        const bool removal = call.rfind("unlink", 0) == 0 || call.rfind("remove", 0) == 0;
        if (cleanUp == 0 && removal && call.find("/.whaux-") != std::string::npos
            && call.find("/old/") != std::string::npos) {
            cleanUp = static_cast<long>(i) + 1;
        }
        if (testOpen == 0 && call.rfind("open", 0) == 0 && Lower(call).size() >= 10
            && Lower(call).compare(Lower(call).size() - 10, 10, "/mtadds.db") == 0) {
            testOpen = static_cast<long>(i) + 1;
        }
    }
    ASSERT_GT(cleanUp, 0) << "no removal in the staging folder's old/ was counted";
    ASSERT_GT(testOpen, 0) << "no open of mtadds.DB was counted";

    {
        SCOPED_TRACE("clean-up");
        const Desk desk = scenario.Prepare(tree.Path("runs/aux-cleanup"));
        scenario.Remember(desk);
        const Outcome outcome = RunInjected(scenario, desk, { cleanUp, EIO, false }, "aux-cleanup");
        ASSERT_NE(outcome.injectedPath.find("/.whaux-"), std::string::npos) << outcome.injectedPath;
        const std::string folder = outcome.injectedPath.substr(0, outcome.injectedPath.find("/old/"));
        EXPECT_EQ(outcome.code, 0) << outcome.output;
        EXPECT_NE(outcome.output.find(folder), std::string::npos) << "the folder is not named:\n" << outcome.output;
        EXPECT_NE(outcome.output.find(std::strerror(EIO)), std::string::npos) << outcome.output;
        EXPECT_TRUE(scenario.Kept(desk).empty());
        EXPECT_FALSE(StagingLeft(desk).empty()) << "the injected failure left nothing behind";
        EXPECT_EQ(scenario.Completed(desk), std::vector<std::string> {});
    }
    {
        SCOPED_TRACE("in-use test");
        const Desk desk = scenario.Prepare(tree.Path("runs/aux-inuse"));
        scenario.Remember(desk);
        const Outcome outcome = RunInjected(scenario, desk, { testOpen, EIO, false }, "aux-inuse");
        EXPECT_EQ(Lower(outcome.injectedPath).substr(outcome.injectedPath.size() - 10), "/mtadds.db");
        EXPECT_EQ(outcome.output.find("is in use"), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find(std::strerror(EIO)), std::string::npos) << outcome.output;
        EXPECT_NE(Lower(outcome.output).find("mtadds.db"), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.code, 0) << outcome.output;
        EXPECT_TRUE(scenario.Kept(desk).empty());
    }
}

TEST_F(FaultSweepTest, SettingsSave)
{
    SettingsScenario scenario(*this);
    Sweep(scenario);
}

TEST_F(FaultSweepTest, ActivityLogWrite)
{
    ActivityLogScenario scenario(*this);
    Sweep(scenario);
}

// The settings dialog's read of UserP.ini fails (the file is there, the disk or share is not):
// its save then stores only what the user typed, names the file and the reason, and every
// setting the user left as shown keeps its stored value.
TEST_F(FaultSweepTest, ASettingsFileThatCannotBeReadKeepsEveryKeyLeftAsShown)
{
    for (const int error : { EIO, EACCES }) {
        SCOPED_TRACE(ErrnoName(error));
        SettingsScenario scenario(*this);
        const Desk desk = scenario.Prepare(tree.Path(std::string("runs/settings-read-") + ErrnoName(error)));
        scenario.Remember(desk);
        const std::string userP = desk.layout.claimsDir + "/UserP.ini";
        const std::string report = tree.Path(std::string("reports/settings-read-") + ErrnoName(error) + ".txt");
        std::vector<std::string> variables = desk.Env();
        for (const std::string& entry :
             { "LD_PRELOAD=" + kPreload, "WH_FAULT_ROOT=" + userP, std::string("WH_FAULT_CALLS=open"),
               std::string("WH_FAULT_NTH=1"), std::string("WH_FAULT_ERRNO=") + ErrnoName(error),
               "WH_FAULT_REPORT=" + report, PreloadAsanOptions() }) {
            variables.push_back(entry);
        }
        std::string output;
        EXPECT_EQ(Spawn(scenario.Command(desk), variables, output), 1) << output;
        EXPECT_NE(ReadText(report).find("injected open 1 " + userP), std::string::npos) << ReadText(report);
        EXPECT_NE(output.find("\"" + userP + "\". " + std::strerror(error)), std::string::npos) << output;
        EXPECT_EQ(scenario.Kept(desk), std::vector<std::string>()) << output;
        const IniEntries after = ParseIni(userP);
        // What was typed is stored all the same.
        EXPECT_EQ(after.at("ADJUSTER2").at("WNAME"), "newname");
        EXPECT_EQ(after.at("ADJUSTER2").at("WSERVER"), "https://other.example");
        EXPECT_EQ(after.at("ADJUSTER2").at("WCOMPANY"), "Other Co");
    }
}

// A table whose file may not be written (a read-only disk, no permission) is opened for reading;
// an edit then says which table and why, not only that it is read-only.
TEST(FaultInjection, ATableOpenedForReadingOnlyNamesTheReason)
{
    test::TempTree tree;
    fixtures::ClaimsDirOptions options;
    options.root = tree.Path("desk");
    options.claims = 1;
    const fixtures::ClaimsDirLayout layout = fixtures::BuildClaimsDirectory(options);
    for (const int error : { EROFS, EACCES }) {
        SCOPED_TRACE(ErrnoName(error));
        std::string output;
        const int code
            = Spawn({ kCli, "table", "rebuild-indexes", layout.claimsDir + "/Claims.DB" },
                    { "LD_PRELOAD=" + kPreload, "WH_FAULT_ROOT=" + options.root, "WH_FAULT_CALLS=open",
                      "WH_FAULT_NTH=1", std::string("WH_FAULT_ERRNO=") + ErrnoName(error),
                      "WH_FAULT_REPORT=" + tree.Path("report.txt"), "ASAN_OPTIONS=verify_asan_link_order=0" },
                    output);
        EXPECT_EQ(code, 1) << output;
        EXPECT_NE(output.find("Claims.DB\": the table is read-only: " + std::string(std::strerror(error))),
                  std::string::npos)
            << output;
    }
}

// A replacing restore whose removal of the older record is cut short by the disk: whichever write
// of the claims table fails, one record carries the claim afterwards (the older one as it was, or
// the new one with its folder), never none, and the table passes its check.
TEST_F(FaultSweepTest, AReplaceWhoseOldRecordRemovalFailsKeepsTheClaim)
{
    RestoreReplaceScenario scenario(*this);
    for (const std::string file : { "Claims.DB", "Claims.PX" }) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE("pwrite " + std::to_string(nth) + " of " + file);
            const std::string tag = "replace-" + file + "-" + std::to_string(nth);
            const Desk desk = scenario.Prepare(tree.Path("runs/" + tag));
            scenario.Remember(desk);
            std::vector<std::string> variables = desk.Env();
            for (const std::string& entry :
                 { "LD_PRELOAD=" + kPreload, "WH_FAULT_ROOT=" + desk.layout.claimsDir + "/" + file,
                   std::string("WH_FAULT_CALLS=pwrite"), "WH_FAULT_NTH=" + std::to_string(nth),
                   std::string("WH_FAULT_ERRNO=EIO"), "WH_FAULT_REPORT=" + tree.Path("reports/" + tag + ".txt"),
                   PreloadAsanOptions() }) {
                variables.push_back(entry);
            }
            std::string output;
            const int code = Spawn(scenario.Command(desk), variables, output);
            if (ReadText(tree.Path("reports/" + tag + ".txt")).find("injected pwrite") == std::string::npos) {
                EXPECT_EQ(code, 0) << output;
                EXPECT_GT(nth, 1) << "no write of " << file << " was made";
                break;
            }
            EXPECT_EQ(code, 1) << output;
            EXPECT_EQ(scenario.Kept(desk), std::vector<std::string>()) << output;
            paradox::Table claims(desk.layout.claimsDir, "Claims.DB");
            claims.Open(paradox::OpenMode::Shared);
            EXPECT_EQ(claims.Check().differences, std::vector<std::string>()) << output;
        }
    }
}

// A restore whose new claim record reaches the claims table's blocks but not its primary index:
// the failed Post takes the record out again, so the claims table keeps exactly its claims and
// passes its check, and no record without a claim folder is left.
// Whichever of the index's writes fails (its first block, a later one after earlier ones reached
// the file, or its header), the index is built again from the blocks the record left.
TEST_F(FaultSweepTest, ARestoreWhoseIndexWriteFailsLeavesNoRecord)
{
    RestoreNewScenario scenario(*this);
    for (const int nth : { 1, 2, 3 }) {
        SCOPED_TRACE("pwrite " + std::to_string(nth) + " of Claims.PX");
        const std::string tag = "index-" + std::to_string(nth);
        const Desk desk = scenario.Prepare(tree.Path("runs/" + tag));
        const auto before = ReadRecords(desk.layout.claimsDir);
        std::vector<std::string> variables = desk.Env();
        for (const std::string& entry :
             { "LD_PRELOAD=" + kPreload, "WH_FAULT_ROOT=" + desk.layout.claimsDir + "/Claims.PX",
               std::string("WH_FAULT_CALLS=pwrite"), "WH_FAULT_NTH=" + std::to_string(nth),
               std::string("WH_FAULT_ERRNO=EIO"), "WH_FAULT_REPORT=" + tree.Path("reports/" + tag + ".txt"),
               PreloadAsanOptions() }) {
            variables.push_back(entry);
        }
        std::string output;
        EXPECT_EQ(Spawn(scenario.Command(desk), variables, output), 1) << output;
        EXPECT_NE(ReadText(tree.Path("reports/" + tag + ".txt")).find("injected pwrite " + std::to_string(nth)),
                  std::string::npos)
            << output;
        EXPECT_EQ(ReadRecords(desk.layout.claimsDir), before) << output;
        paradox::Table claims(desk.layout.claimsDir, "Claims.DB");
        claims.Open(paradox::OpenMode::Shared);
        EXPECT_TRUE(claims.Check().differences.empty()) << output;
    }
}
