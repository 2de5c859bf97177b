// warehouse-server as a real process on a loopback port, spoken to with curl.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/ChildProcess.h"
#include "common/TempTree.h"

namespace {

using nlohmann::json;
using wh::test::ChildProcess;
using wh::test::PeakMemoryKiB;
using wh::test::ReadFile;
using wh::test::RunCommand;
using wh::test::TempTree;

const std::string kServer = WH_BINARY_DIR "/server/warehouse-server";
const std::string kJdoe = "ACME/jdoe:pw one";
const std::string kAnn = "acme/Ann:ann-pw";
const std::string kEve = "OTHER/eve:pw2";

struct Reply
{
    int status = 0;
    std::string body;

    json Json() const { return json::parse(body); }
    // Every refusal carries a JSON object with a "msg" text.
    bool IsRefusal() const
    {
        const json value = json::parse(body, nullptr, false);
        return status >= 400 && status < 500 && value.is_object() && value.contains("msg") && value["msg"].is_string()
            && !value["msg"].get<std::string>().empty();
    }
};

// The PostgreSQL cluster the suite runs against (its socket folder), or nothing for SQLite.
// tests/server/with_postgres.sh starts one and sets it.
std::string PostgresHost()
{
    const char* host = std::getenv("WH_TEST_POSTGRES_HOST");
    return host ? host : "";
}

// The options that put a data folder's records in a database of its own on the test cluster;
// none for SQLite. The database is made on first use.
std::vector<std::string> DatabaseArgs(const std::string& dataDir)
{
    const std::string host = PostgresHost();
    if (host.empty()) {
        return {};
    }
    const std::string name = "t" + std::to_string(std::hash<std::string> {}(dataDir));
    std::string exists;
    RunCommand({ "psql", "-qtAX", "host=" + host + " user=wh dbname=postgres", "-c",
                 "SELECT 1 FROM pg_database WHERE datname = '" + name + "'" },
               &exists);
    if (exists.find('1') == std::string::npos) {
        RunCommand({ "psql", "-qX", "host=" + host + " user=wh dbname=postgres", "-c", "CREATE DATABASE " + name });
    }
    return { "--database", "postgresql:///" + name + "?host=" + host + "&user=wh" };
}

int AddUser(const std::string& dataDir, const std::string& company, const std::string& user,
            const std::string& password, int companyId, int userId)
{
    std::vector<std::string> argv { kServer,           "--data", dataDir,        "add-user",
                                    "--company",       company,  "--user",       user,
                                    "--password",      password, "--company-id", std::to_string(companyId),
                                    "--region-id",     "20",     "--office-id",  "30",
                                    "--department-id", "40",     "--user-id",    std::to_string(userId) };
    const std::vector<std::string> database = DatabaseArgs(dataDir);
    argv.insert(argv.begin() + 3, database.begin(), database.end());
    return RunCommand(argv);
}

// A server process on a free loopback port of its own. On PostgreSQL it is two processes over
// one database and one data folder, and the requests of a test go to each in turn.
class ServerProcess
{
public:
    ServerProcess(const std::string& dataDir, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv { kServer, "--data", dataDir, "--listen", "127.0.0.1:0" };
        const std::vector<std::string> database = DatabaseArgs(dataDir);
        argv.insert(argv.end(), database.begin(), database.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        const int count = database.empty() ? 1 : 2;
        for (int i = 0; i < count; ++i) {
            m_processes.push_back(std::make_unique<ChildProcess>(argv));
            const std::string line = m_processes.back()->WaitForLine("listening on", 30000);
            const std::string prefix = "listening on https://127.0.0.1:";
            if (line.rfind(prefix, 0) != 0) {
                m_bases.clear();
                return;
            }
            m_bases.push_back("https://127.0.0.1:" + line.substr(prefix.size()));
        }
    }
    std::string Base() const { return m_bases.empty() ? std::string() : m_bases[m_next++ % m_bases.size()]; }
    ChildProcess& Process() { return *m_processes.front(); }

private:
    std::vector<std::unique_ptr<ChildProcess>> m_processes;
    std::vector<std::string> m_bases;
    mutable std::atomic<std::size_t> m_next { 0 };
};

class WarehouseServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_data = m_tree.Path("data");
        ASSERT_EQ(AddUser(m_data, "ACME", "jdoe", "pw one", 10, 7), 0);
        ASSERT_EQ(AddUser(m_data, "ACME", "ann", "ann-pw", 10, 8), 0);
        ASSERT_EQ(AddUser(m_data, "OTHER", "eve", "pw2", 11, 9), 0);
        Start();
    }

    void Start()
    {
        m_server = std::make_unique<ServerProcess>(m_data);
        ASSERT_FALSE(m_server->Base().empty()) << "the server did not report its address";
    }

    // One request through curl; `credentials` empty sends no Authorization header.
    Reply Send(const std::string& method, const std::string& path, const std::string& credentials,
               const std::optional<std::string>& body = std::nullopt, std::vector<std::string> extra = {})
    {
        return SendTo(m_server->Base(), method, path, credentials, body, std::move(extra));
    }

    Reply SendTo(const std::string& base, const std::string& method, const std::string& path,
                 const std::string& credentials, const std::optional<std::string>& body = std::nullopt,
                 std::vector<std::string> extra = {})
    {
        const std::string n = std::to_string(m_requests++);
        const std::string out = m_tree.Path("reply-" + n);
        std::vector<std::string> argv {
            "curl", "-sk", "--max-time", "60", "-o", out, "-w", "%{http_code}", "-X", method
        };
        if (!credentials.empty()) {
            argv.insert(argv.end(), { "-u", credentials });
        }
        if (body) {
            const std::string in = m_tree.Write("request-" + n, *body);
            argv.insert(argv.end(), { "-H", "Content-Type: application/json", "--data-binary", "@" + in });
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(base + path);
        std::string code;
        RunCommand(argv, &code);
        Reply reply;
        reply.status = code.empty() ? 0 : std::stoi(code);
        reply.body = reply.status ? ReadFile(out) : std::string();
        return reply;
    }

    std::int64_t NewClaimId(const std::string& credentials)
    {
        const Reply reply = Send("POST", "/api/sequences/claims", credentials, std::string());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? std::stoll(reply.body) : -1;
    }

    // A real ZIP archive written by the zip program.
    std::string MakeZip(const std::string& name, const std::string& content)
    {
        const std::string file = m_tree.Write("zipsrc/" + name, content);
        const std::string archive = m_tree.Path(name + ".zip");
        EXPECT_EQ(RunCommand({ "zip", "-q", "-j", archive, file }), 0);
        return ReadFile(archive);
    }

    TempTree m_tree;
    std::string m_data;
    std::unique_ptr<ServerProcess> m_server;
    std::atomic<int> m_requests { 0 };
};

json ClaimDocument(int version, const std::string& insured, const std::string& adjuster, const std::string& policy,
                   const std::string& claimNumber, const std::string& dateOfLoss, const std::string& dateClosed = "")
{
    json doc = json::object();
    doc["claim_version"] = version;
    doc["claim_ver_date"] = "2024-01-01";
    doc["policynumber"] = policy;
    doc["claimnumber"] = claimNumber;
    doc["adj_lastname"] = adjuster;
    if (!dateClosed.empty()) {
        doc["dclosed"] = dateClosed;
    }
    doc["dateofloss"] = dateOfLoss;
    doc["loss_zipcode"] = "73301";
    doc["prim_ins_lastname"] = insured;
    doc["loss_city"] = "Austin";
    doc["loss_state"] = "TX";
    return doc;
}

json Query(const std::string& insured, const std::string& adjuster, const std::string& policy,
           const std::string& claimNumber, const std::string& dateKind, const std::string& start,
           const std::string& end, const std::string& scope)
{
    json range = json::object();
    if (!dateKind.empty()) {
        range["field"] = dateKind;
    }
    range["start_date"] = start;
    range["end_date"] = end;
    json option = json::object();
    if (!scope.empty()) {
        option["search_scope"] = scope;
    }
    return json { { "insured_lastname", insured }, { "adjuster_lastname", adjuster }, { "policy_num", policy },
                  { "claim_num", claimNumber },    { "date_range", range },           { "option", option } };
}

std::string Repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

std::set<std::int64_t> ResultIds(const json& answer)
{
    std::set<std::int64_t> ids;
    for (const json& hit : answer.at("results")) {
        ids.insert(hit.at("id").get<std::int64_t>());
    }
    return ids;
}

TEST_F(WarehouseServerTest, SignInGivesTheFiveIdsAndRefusesBadOrMissingCredentials)
{
    const Reply good = Send("GET", "/api/status", kJdoe);
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(
        good.Json(),
        (json { { "companyid", 10 }, { "regionid", 20 }, { "officeid", 30 }, { "departmentid", 40 }, { "id", 7 } }));
    // Company and user names match without regard to case; the password does not.
    EXPECT_EQ(Send("GET", "/api/status", "acme/JDOE:pw one").status, 200);

    for (const std::string& credentials :
         { std::string("ACME/jdoe:PW ONE"), std::string("ACME/jdoe:"), std::string("ACME/nobody:pw one"),
           std::string("OTHER/jdoe:pw one"), std::string("jdoe:pw one"), std::string() }) {
        const Reply refused = Send("GET", "/api/status", credentials);
        EXPECT_EQ(refused.status, 401) << credentials;
        EXPECT_TRUE(json::parse(refused.body, nullptr, false).contains("msg")) << credentials << ": " << refused.body;
    }
    // Every request needs a sign-in, not only the status.
    EXPECT_EQ(Send("GET", "/api/claims/", "ACME/jdoe:wrong").status, 401);
    EXPECT_EQ(Send("POST", "/api/sequences/claims", "", std::string()).status, 401);
}

TEST_F(WarehouseServerTest, ChangedPasswordTakesEffectWhileTheServerRuns)
{
    ASSERT_EQ(Send("GET", "/api/status", kJdoe).status, 200);
    ASSERT_EQ(AddUser(m_data, "ACME", "jdoe", "new secret", 10, 7), 0);
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 401);
    EXPECT_EQ(Send("GET", "/api/status", "ACME/jdoe:new secret").status, 200);
}

TEST(WarehouseServerAccounts, AddUserRefusesClashingCompanyIdsAndUnusableNames)
{
    TempTree tree;
    const std::string data = tree.Path("data");
    ASSERT_EQ(AddUser(data, "ACME", "jdoe", "pw", 10, 7), 0);
    EXPECT_NE(AddUser(data, "ACME", "ann", "pw", 12, 8), 0); // ACME is company 10
    EXPECT_NE(AddUser(data, "OTHER", "eve", "pw", 10, 9), 0); // 10 is ACME's
    EXPECT_NE(AddUser(data, "A/B", "eve", "pw", 13, 9), 0); // "/" ends the company in the sign-in name
    EXPECT_NE(AddUser(data, "CO", "e:ve", "pw", 14, 9), 0); // ":" ends the user name
    EXPECT_EQ(AddUser(data, "acme", "ann", "pw", 10, 8), 0); // the same company, written otherwise
}

TEST_F(WarehouseServerTest, SequenceNeverRepeatsAnIdAcrossCompaniesConcurrentCallsAndRestarts)
{
    std::set<std::int64_t> ids;
    ids.insert(NewClaimId(kJdoe));
    ids.insert(NewClaimId(kEve));

    // Several workstations at once.
    std::vector<std::int64_t> parallel(8, -1);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < parallel.size(); ++i) {
        workers.emplace_back([&, i] { parallel[i] = NewClaimId(i % 2 ? kJdoe : kEve); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    ids.insert(parallel.begin(), parallel.end());
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_GT(*ids.begin(), 0);

    const std::int64_t highest = *ids.rbegin();
    ASSERT_EQ(m_server->Process().Stop(SIGTERM, 10000), 0);
    Start();
    EXPECT_GT(NewClaimId(kJdoe), highest);
}

TEST_F(WarehouseServerTest, ClaimArchiveAndDocumentRoundTripAndTheListShowsTheDocumentVersion)
{
    const std::int64_t id = NewClaimId(kJdoe);
    const std::string path = "/api/claims/" + std::to_string(id);
    // Several megabytes, so that the transfer passes through many pieces both ways.
    std::string content;
    for (std::int64_t i = 0; content.size() < 6 * 1024 * 1024; ++i) {
        content += std::to_string(i * 7919 % 100003) + ",";
    }
    const std::string archive = MakeZip("claim.txt", content);

    const Reply putArchive = Send("PUT", path + ".kvz", kJdoe, archive);
    EXPECT_EQ(putArchive.status, 200);
    EXPECT_FALSE(putArchive.body.empty());
    // Listed once stored, with version 0 until its document arrives.
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), (json::array({ { { "id", id }, { "version", 0 } } })));

    const std::string first = ClaimDocument(3, "Smith", "Jones", "P-9", "CN/1", "2024-03-05").dump();
    const Reply putDocument = Send("PUT", path + ".json", kJdoe, first);
    EXPECT_EQ(putDocument.status, 200);
    EXPECT_FALSE(putDocument.body.empty());
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), (json::array({ { { "id", id }, { "version", 3 } } })));

    const Reply archiveBack = Send("GET", path + ".kvz", kJdoe);
    EXPECT_EQ(archiveBack.status, 200);
    EXPECT_TRUE(archiveBack.body == archive) << "the archive came back changed";
    EXPECT_EQ(Send("GET", path + ".json", kJdoe).body, first);

    // A later upload replaces both, and the list follows the new document.
    const std::string second = ClaimDocument(4, "Smith", "Jones", "P-9", "CN/1", "2024-03-05").dump(2);
    EXPECT_EQ(Send("PUT", path + ".json", kJdoe, second).status, 200);
    EXPECT_EQ(Send("GET", path + ".json", kJdoe).body, second);
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), (json::array({ { { "id", id }, { "version", 4 } } })));
    // The list is the user's own: another user of the company has uploaded nothing yet.
    EXPECT_EQ(Send("GET", "/api/claims/", kAnn).Json(), json::array());
    // Once she uploads the claim too, it is hers as well, and stays listed for its first uploader.
    EXPECT_EQ(Send("PUT", path + ".json", kAnn, ClaimDocument(5, "Smith", "", "", "", "").dump()).status, 200);
    EXPECT_EQ(Send("GET", "/api/claims/", kAnn).Json(), (json::array({ { { "id", id }, { "version", 5 } } })));
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), (json::array({ { { "id", id }, { "version", 5 } } })));
}

TEST_F(WarehouseServerTest, CompaniesNeverSeeEachOthersClaimsOrFiles)
{
    const std::int64_t id = NewClaimId(kJdoe);
    const std::string path = "/api/claims/" + std::to_string(id);
    const std::string archive = MakeZip("a.txt", "acme secret");
    ASSERT_EQ(Send("PUT", path + ".kvz", kJdoe, archive).status, 200);
    ASSERT_EQ(
        Send("PUT", path + ".json", kJdoe, ClaimDocument(1, "Smith", "Jones", "P", "C", "2024-01-02").dump()).status,
        200);
    ASSERT_EQ(Send("PUT", "/api/aux/PHB", kJdoe, archive).status, 200);

    EXPECT_EQ(Send("GET", "/api/claims/", kEve).Json(), json::array());
    for (const char* suffix : { ".kvz", ".json" }) {
        const Reply get = Send("GET", path + suffix, kEve);
        EXPECT_EQ(get.status, 404) << suffix;
        EXPECT_TRUE(get.IsRefusal()) << get.body;
        // Nor may it overwrite them.
        const Reply put = Send("PUT", path + suffix, kEve,
                               suffix == std::string(".kvz") ? MakeZip("b.txt", "evil")
                                                             : ClaimDocument(9, "X", "", "", "", "").dump());
        EXPECT_EQ(put.status, 404) << suffix;
        EXPECT_TRUE(put.IsRefusal()) << put.body;
        // ...and cannot tell it from an id never handed out.
        const Reply unissued = Send("PUT", "/api/claims/" + std::to_string(id + 1000) + suffix, kEve,
                                    suffix == std::string(".kvz") ? MakeZip("c.txt", "evil")
                                                                  : ClaimDocument(9, "X", "", "", "", "").dump());
        EXPECT_EQ(unissued.status, put.status) << suffix;
        const std::string theirs = std::to_string(id);
        const std::string never = std::to_string(id + 1000);
        std::string unissuedMsg = unissued.Json().at("msg").get<std::string>();
        unissuedMsg.replace(unissuedMsg.find(never), never.size(), theirs);
        EXPECT_EQ(put.Json().at("msg"), unissuedMsg) << suffix;
    }
    EXPECT_EQ(Send("GET", path + ".kvz", kJdoe).body, archive);
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json().at(0).at("version"), 1);

    const Reply search
        = Send("POST", "/api/claims/search", kEve, Query("smith", "", "", "", "", "", "", "company").dump());
    EXPECT_EQ(search.Json(), (json { { "total", 0 }, { "results", json::array() } }));
    EXPECT_EQ(Send("GET", "/api/aux/", kEve).Json(), json::array());
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kEve).status, 404);
}

class WarehouseSearchTest : public WarehouseServerTest
{
protected:
    void SetUp() override
    {
        WarehouseServerTest::SetUp();
        struct Row
        {
            const std::string* user;
            json document;
        };
        const Row rows[] = {
            { &kJdoe, ClaimDocument(1, "Smith", "Jones", "P-1001", "CN-2024-001", "2024-03-05", "2024-04-01") },
            { &kJdoe, ClaimDocument(1, "Smithers", "Brown", "HO-77-1001", "CN-2024-002", "2024-06-10") },
            { &kAnn, ClaimDocument(1, "Blacksmith", "Jonas", "P-2002", "XY-9", "2023-12-31") },
            { &kEve, ClaimDocument(1, "Smith", "Jones", "P-1001", "CN-2024-001", "2024-03-05") },
        };
        for (const Row& row : rows) {
            const std::int64_t id = NewClaimId(*row.user);
            ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(id) + ".json", *row.user, row.document.dump()).status,
                      200);
            m_ids.push_back(id);
        }
    }

    json Search(const std::string& credentials, const json& query)
    {
        const Reply reply = Send("POST", "/api/claims/search", credentials, query.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    std::vector<std::int64_t> m_ids;
};

TEST_F(WarehouseSearchTest, FiltersMatchNamesAsPrefixesNumbersAnywhereAndDatesInclusively)
{
    struct Case
    {
        const char* what;
        json query;
        std::set<int> rows; // indexes into m_ids
    };
    const Case cases[] = {
        { "insured prefix", Query("smi", "", "", "", "", "", "", "company"), { 0, 1 } },
        { "insured in any case", Query("SMITH", "", "", "", "", "", "", "company"), { 0, 1 } },
        { "insured is no substring", Query("mith", "", "", "", "", "", "", "company"), {} },
        { "adjuster prefix", Query("", "jon", "", "", "", "", "", "company"), { 0, 2 } },
        { "policy anywhere", Query("", "", "1001", "", "", "", "", "company"), { 0, 1 } },
        { "claim number anywhere", Query("", "", "", "cn-2024", "", "", "", "company"), { 0, 1 } },
        { "all filters together", Query("smithe", "b", "ho-", "002", "", "", "", "company"), { 1 } },
        { "wildcards are plain text", Query("%", "", "", "", "", "", "", "company"), {} },
        { "loss dates, ends included",
          Query("", "", "", "", "date_of_loss", "2024-03-05", "2024-06-10", "company"),
          { 0, 1 } },
        { "loss dates, ends excluded",
          Query("", "", "", "", "date_of_loss", "2024-03-06", "2024-06-09", "company"),
          {} },
        { "closing date; claims without one never match",
          Query("", "", "", "", "date_closed", "2000-01-01", "2099-12-31", "company"),
          { 0 } },
        { "upload date",
          Query("", "", "", "", "date_first_uploaded", "2000-01-01", "2999-12-31", "company"),
          { 0, 1, 2 } },
        { "dates without a date kind", Query("", "", "", "", "", "2030-01-01", "2030-01-02", "company"), { 0, 1, 2 } },
        { "user scope", Query("", "", "", "", "", "", "", "user"), { 0, 1 } },
        { "no scope chosen means the user's own", Query("", "", "", "", "", "", "", ""), { 0, 1 } },
    };
    for (const Case& c : cases) {
        const json answer = Search(kJdoe, c.query);
        std::set<std::int64_t> expected;
        for (const int row : c.rows) {
            expected.insert(m_ids[row]);
        }
        EXPECT_EQ(ResultIds(answer), expected) << c.what;
        EXPECT_EQ(answer.at("total"), expected.size()) << c.what;
    }
    EXPECT_EQ(ResultIds(Search(kAnn, Query("", "", "", "", "", "", "", "user"))), std::set<std::int64_t> { m_ids[2] });
}

TEST_F(WarehouseSearchTest, ResultsCarryTheListedMembers)
{
    const json answer = Search(kJdoe, Query("smith", "jones", "", "", "", "", "", "company"));
    ASSERT_EQ(answer.at("results").size(), 1u);
    EXPECT_EQ(answer.at("results").at(0),
              (json { { "id", m_ids[0] },
                      { "adjuster_lastname", "Jones" },
                      { "insured_lastname", "Smith" },
                      { "claim_num", "CN-2024-001" },
                      { "policy_num", "P-1001" },
                      { "loss_city", "Austin" },
                      { "loss_state", "TX" },
                      { "loss_zipcode", "73301" },
                      { "date_of_loss", "2024-03-05" } }));
}

TEST_F(WarehouseSearchTest, TotalCountsEveryMatchButResultsStopAtFifty)
{
    std::set<std::int64_t> stored;
    for (int i = 0; i < 53; ++i) {
        const std::int64_t id = NewClaimId(kAnn);
        const json doc
            = ClaimDocument(1, "Capper", "Many", "M-" + std::to_string(i), "C" + std::to_string(i), "2025-01-01");
        ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(id) + ".json", kAnn, doc.dump()).status, 200);
        stored.insert(id);
    }
    const json answer = Search(kJdoe, Query("capper", "", "", "", "", "", "", "company"));
    EXPECT_EQ(answer.at("total"), 53);
    const std::set<std::int64_t> ids = ResultIds(answer);
    EXPECT_EQ(answer.at("results").size(), 50u);
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_TRUE(std::includes(stored.begin(), stored.end(), ids.begin(), ids.end()));
}

TEST_F(WarehouseServerTest, AuxiliaryFilesRoundTripPerKind)
{
    EXPECT_EQ(Send("GET", "/api/aux/", kJdoe).Json(), json::array());
    const std::string phoneBook = MakeZip("mtadds.DB", "phone book");
    const std::string fees = MakeZip("fees.DB", "fee schedule");
    const Reply put = Send("PUT", "/api/aux/PHB", kJdoe, phoneBook);
    EXPECT_EQ(put.status, 200);
    EXPECT_NE(put.body.find("Successfully stored"), std::string::npos);
    EXPECT_EQ(Send("PUT", "/api/aux/FEE", kAnn, fees).status, 200);

    const json list = Send("GET", "/api/aux/", kJdoe).Json();
    ASSERT_EQ(list.size(), 2u);
    std::set<std::string> types;
    for (const json& entry : list) {
        types.insert(entry.at("type").get<std::string>());
        const std::string date = entry.at("date_modified").get<std::string>();
        ASSERT_GE(date.size(), 10u);
        std::tm parts {};
        EXPECT_NE(strptime(date.substr(0, 10).c_str(), "%Y-%m-%d", &parts), nullptr) << date;
    }
    EXPECT_EQ(types, (std::set<std::string> { "PHB", "FEE" }));
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kAnn).body, phoneBook);
    EXPECT_EQ(Send("GET", "/api/aux/FEE", kJdoe).body, fees);
    EXPECT_EQ(Send("GET", "/api/aux/ACT", kJdoe).status, 404);

    // A second upload replaces the first.
    const std::string newer = MakeZip("mtadds2.DB", "newer phone book");
    EXPECT_EQ(Send("PUT", "/api/aux/PHB", kJdoe, newer).status, 200);
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kJdoe).body, newer);
}

TEST_F(WarehouseServerTest, BadInputGetsAClearRefusalAndTheServerCarriesOn)
{
    const std::int64_t id = NewClaimId(kJdoe);
    const std::string claim = "/api/claims/" + std::to_string(id);
    const std::string zip = MakeZip("x.txt", "x");
    struct Case
    {
        const char* what;
        std::string method;
        std::string path;
        std::optional<std::string> body;
        int status;
    };
    const Case cases[] = {
        { "malformed search", "POST", "/api/claims/search", "{not json", 400 },
        { "search that is no object", "POST", "/api/claims/search", "[1,2]", 400 },
        { "search member of the wrong kind", "POST", "/api/claims/search", R"({"insured_lastname":[]})", 400 },
        { "unknown date kind", "POST", "/api/claims/search", Query("", "", "", "", "date_of_birth", "", "", "").dump(),
          400 },
        { "bad date", "POST", "/api/claims/search", Query("", "", "", "", "date_of_loss", "03/05/2024", "", "").dump(),
          400 },
        { "unknown scope", "POST", "/api/claims/search", Query("", "", "", "", "", "", "", "world").dump(), 400 },
        { "id that is no number", "GET", "/api/claims/abc.kvz", std::nullopt, 400 },
        { "negative id", "GET", "/api/claims/-5.json", std::nullopt, 400 },
        { "id beyond 32 bits", "GET", "/api/claims/99999999999.kvz", std::nullopt, 400 },
        { "unknown extension", "GET", claim + ".zip", std::nullopt, 400 },
        { "claim with nothing stored", "GET", claim + ".kvz", std::nullopt, 404 },
        { "id never handed out", "PUT", "/api/claims/999999.kvz", zip, 404 },
        { "archive that is no ZIP", "PUT", claim + ".kvz", "{\"claim_version\":1}", 400 },
        { "empty archive body", "PUT", claim + ".kvz", "", 400 },
        { "document that is no JSON", "PUT", claim + ".json", zip, 400 },
        { "document without claim_version", "PUT", claim + ".json", R"({"claimnumber":"1"})", 400 },
        { "claim_version with a fraction", "PUT", claim + ".json", R"({"claim_version":1.5})", 400 },
        { "claim_version as text", "PUT", claim + ".json", R"({"claim_version":"3"})", 400 },
        { "unknown auxiliary code", "PUT", "/api/aux/XYZ", zip, 404 },
        { "unknown auxiliary code to fetch", "GET", "/api/aux/XYZ", std::nullopt, 404 },
        { "auxiliary file that is no ZIP", "PUT", "/api/aux/PHB", "just text", 400 },
        { "no such request", "GET", "/api/nothing", std::nullopt, 404 },
        // What once held the store's lock or the memory for long: outsized members, searches and
        // nesting are refused before they reach the database.
        { "claim number of 2 MB", "PUT", claim + ".json",
          json { { "claim_version", 1 }, { "claimnumber", std::string(2'000'000, '7') } }.dump(), 413 },
        { "claim number of 256 characters", "PUT", claim + ".json",
          json { { "claim_version", 1 }, { "claimnumber", std::string(256, '7') } }.dump(), 400 },
        { "insured name of 256 accented characters", "PUT", claim + ".json",
          json { { "claim_version", 1 }, { "prim_ins_lastname", Repeat("\xc3\xa9", 256) } }.dump(), 400 },
        { "search pattern of 5 KB", "POST", "/api/claims/search",
          Query("", "", "", std::string(5000, 'x'), "", "", "", "").dump(), 400 },
        { "document nested 100,000 deep", "PUT", claim + ".json", std::string(100'000, '['), 400 },
        { "search nested 33 deep", "POST", "/api/claims/search", std::string(33, '[') + std::string(33, ']'), 400 },
    };
    for (const Case& c : cases) {
        const Reply reply = Send(c.method, c.path, kJdoe, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_TRUE(reply.IsRefusal()) << c.what << ": " << reply.body;
    }
    // Nothing of the refused uploads was kept.
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), json::array());
    EXPECT_EQ(Send("GET", "/api/aux/", kJdoe).Json(), json::array());
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 200);

    // The longest members the product's tables can hold still go in and are found, accents and all.
    const std::string longest = Repeat("\xc3\xa9", 255);
    const json document { { "claim_version", 1 },
                          { "claimnumber", std::string(255, '7') },
                          { "prim_ins_lastname", longest } };
    ASSERT_EQ(Send("PUT", claim + ".json", kJdoe, document.dump()).status, 200);
    const Reply found = Send("POST", "/api/claims/search", kJdoe,
                             Query(longest, "", "", std::string(255, '7'), "", "", "", "").dump());
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.Json().at("total"), 1);
}

// A JSON body is exactly one object within the documented limits, whatever its shape: a body of
// the most values is answered like any other and a mebibyte of empty objects is refused before its
// parse, 32 levels pass and 33 do not, and nothing may follow the object but white space (a NUL
// byte once hid what came after it).
TEST_F(WarehouseServerTest, JsonBodiesAreOneObjectWithinTheLimitsWhateverTheirShape)
{
    const std::string claim = "/api/claims/" + std::to_string(NewClaimId(kJdoe)) + ".json";
    const std::string document = ClaimDocument(1, "Smith", "Jones", "P-1", "C-1", "2024-01-02").dump();
    // HEAD"a":[0,0,...]} with `elements` zeros.
    const auto wide = [](const std::string& head, std::size_t elements) {
        std::string text = head + "\"a\":[0";
        for (std::size_t i = 1; i < elements; ++i) {
            text += ",0";
        }
        return text + "]}";
    };
    // HEAD"a":[{},{},...]} of just under 1 MiB.
    const auto emptyObjects = [](const std::string& head) {
        std::string text = head + "\"a\":[{}";
        while (text.size() < 1024 * 1024 - 8) {
            text += ",{}";
        }
        return text + "]}";
    };
    // The object and the array count, and each comma: n zeros are n + 1 values, and the
    // document's own member adds one more.
    const std::size_t most = 10000; // the documented limit of members and elements
    const std::string widestDocument = wide("{\"claim_version\":2,", most - 2);
    const std::string nested
        = [](int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }(32);
    const std::string tooDeep = "{\"a\":" + std::string(32, '[') + std::string(32, ']') + "}";
    struct Case
    {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        { "a search of the most values", "POST", "/api/claims/search", wide("{", most - 1), 200 },
        { "a search of one value more", "POST", "/api/claims/search", wide("{", most), 400 },
        { "a search of 1 MiB of empty objects", "POST", "/api/claims/search", emptyObjects("{"), 400 },
        { "a document of 1 MiB of empty objects", "PUT", claim, emptyObjects("{\"claim_version\":3,"), 400 },
        { "a document of the most values", "PUT", claim, widestDocument, 200 },
        { "a search 32 levels deep", "POST", "/api/claims/search", nested, 200 },
        { "a search 33 levels deep", "POST", "/api/claims/search", tooDeep, 400 },
        { "a document, a NUL byte and more", "PUT", claim, document + std::string(1, '\0') + "{\"x\":\"y\"}", 400 },
        { "a document and a NUL byte", "PUT", claim, document + std::string(1, '\0'), 400 },
        { "a search and a NUL byte", "POST", "/api/claims/search", std::string("{}\0", 3), 400 },
        { "a document and text after it", "PUT", claim, document + " trailing", 400 },
        { "two documents", "PUT", claim, document + document, 400 },
    };
    for (const Case& c : cases) {
        const Reply reply = Send(c.method, c.path, kJdoe, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 200);
        if (c.status != 200) {
            EXPECT_TRUE(reply.IsRefusal()) << c.what << ": " << reply.body;
        }
    }
    const std::string stored = Send("GET", claim, kJdoe).body;
    EXPECT_TRUE(stored == widestDocument)
        << "only the whole objects were stored; got " << stored.size() << " bytes: " << stored.substr(0, 80);
    // White space after the object is no fault.
    ASSERT_EQ(Send("PUT", claim, kJdoe, document + " \r\n\t").status, 200);
    EXPECT_EQ(Send("GET", claim, kJdoe).body, document + " \r\n\t");
}

TEST_F(WarehouseServerTest, TheGeneratedCertificateIsTheOneServedAndSignalsStopCleanly)
{
    // curl verifies the peer against the generated certificate here, so it must name 127.0.0.1.
    const Reply verified = Send("GET", "/api/status", kJdoe, std::nullopt, { "--cacert", m_data + "/server.crt" });
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(m_server->Process().Stop(SIGINT, 10000), 0);

    // A restart keeps the certificate.
    const std::string certificate = ReadFile(m_data + "/server.crt");
    Start();
    EXPECT_EQ(ReadFile(m_data + "/server.crt"), certificate);
    EXPECT_EQ(m_server->Process().Stop(SIGTERM, 10000), 0);
}

// Servers that share a fresh data folder and start at the same moment make one certificate
// between them, and each serves it with its own key.
TEST_F(WarehouseServerTest, ServersStartingTogetherShareOneCertificate)
{
    const std::string data = m_tree.Path("together");
    ASSERT_EQ(AddUser(data, "ACME", "jdoe", "pw one", 10, 7), 0);
    std::vector<std::string> argv { kServer, "--data", data, "--listen", "127.0.0.1:0" };
    const std::vector<std::string> database = DatabaseArgs(data);
    argv.insert(argv.end(), database.begin(), database.end());
    // All started before any is waited for.
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (int i = 0; i < 4; ++i) {
        servers.push_back(std::make_unique<ChildProcess>(argv));
    }
    for (const auto& server : servers) {
        const std::string line = server->WaitForLine("listening on", 30000);
        ASSERT_FALSE(line.empty());
        const std::string base = line.substr(std::string("listening on ").size());
        EXPECT_EQ(SendTo(base, "GET", "/api/status", kJdoe, std::nullopt, { "--cacert", data + "/server.crt" }).status,
                  200)
            << base;
    }
}

TEST_F(WarehouseServerTest, GivenCertificateAndKeyAreUsedInstead)
{
    const std::string cert = m_tree.Path("given.crt");
    const std::string key = m_tree.Path("given.key");
    ASSERT_EQ(RunCommand({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=given", "-addext",
                           "subjectAltName=IP:127.0.0.1" }),
              0);
    const std::string data = m_tree.Path("data2");
    ASSERT_EQ(AddUser(data, "ACME", "jdoe", "pw one", 10, 7), 0);
    m_server = std::make_unique<ServerProcess>(data, std::vector<std::string> { "--cert", cert, "--key", key });
    ASSERT_FALSE(m_server->Base().empty());
    EXPECT_EQ(Send("GET", "/api/status", kJdoe, std::nullopt, { "--cacert", cert }).status, 200);
    EXPECT_FALSE(std::filesystem::exists(data + "/server.crt"));
}

// Nothing of the warehouse is readable by other local users: the data folder, the database with
// its journal files and the stored blobs.
TEST_F(WarehouseServerTest, TheDataFolderAndEverythingInItAreTheOwnersAlone)
{
    const std::int64_t id = NewClaimId(kJdoe);
    ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(id) + ".kvz", kJdoe, MakeZip("a.txt", "x")).status, 200);
    ASSERT_EQ(Send("PUT", "/api/aux/PHB", kJdoe, MakeZip("b.txt", "y")).status, 200);
    int checked = 0;
    EXPECT_EQ(std::filesystem::status(m_data).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_data)) {
        const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
        EXPECT_EQ(entry.symlink_status().permissions() & others, std::filesystem::perms::none) << entry.path();
        ++checked;
    }
    if (PostgresHost().empty()) {
        EXPECT_GE(checked, 5) << "the database, its journal and the blobs should all have been looked at";
        EXPECT_TRUE(std::filesystem::exists(m_data + "/warehouse.db-wal"));
    } else {
        EXPECT_GE(checked, 3) << "the blobs should all have been looked at";
    }
}

// Guessing passwords gets slow: after a few wrong passwords an account must wait (401 with
// Retry-After) before any password is looked at, while a password the server already checked
// still passes; the wait ends by itself.
TEST_F(WarehouseServerTest, RepeatedWrongPasswordsMakeTheAccountWait)
{
    const std::string headers = m_tree.Path("headers");
    ASSERT_EQ(Send("GET", "/api/status", kAnn).status, 200); // Ann's password is now remembered
    for (int i = 0; i < 6; ++i) {
        const Reply wrong
            = Send("GET", "/api/status", "ACME/jdoe:guess" + std::to_string(i), std::nullopt, { "-D", headers });
        EXPECT_EQ(wrong.status, 401);
        EXPECT_EQ(ReadFile(headers).find("Retry-After"), std::string::npos) << "attempt " << i;
    }
    const Reply held = Send("GET", "/api/status", kJdoe, std::nullopt, { "-D", headers });
    EXPECT_EQ(held.status, 401) << "the right password waits with the guesses";
    EXPECT_TRUE(held.IsRefusal());
    EXPECT_EQ(held.Json().at("msg"), "Invalid user name or password");
    const std::string received = ReadFile(headers);
    const std::size_t retry = received.find("Retry-After: ");
    ASSERT_NE(retry, std::string::npos) << received;
    const int seconds = std::stoi(received.substr(retry + 13));
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 2);
    EXPECT_EQ(Send("GET", "/api/status", kAnn).status, 200) << "other accounts are not held up";

    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(200));
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 200);
}

// Whether an answer's headers, as curl -D wrote them, carry Retry-After.
bool HasRetryAfter(const std::string& headers)
{
    return headers.find("Retry-After:") != std::string::npos || headers.find("retry-after:") != std::string::npos;
}

// A stranger's guesses do not lock the owner out: the account waits for the stranger's address
// and for addresses it never signed in from, but the owner's address, from which the account
// signed in before, is checked as ever. (A changed password makes the server check it anew.)
TEST_F(WarehouseServerTest, AStrangersGuessesDoNotLockOutTheOwner)
{
    const std::string headers = m_tree.Path("headers");
    ASSERT_EQ(Send("GET", "/api/status", kJdoe).status, 200); // the owner, from 127.0.0.1
    ASSERT_EQ(AddUser(m_data, "ACME", "jdoe", "pw new", 10, 7), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Send("GET", "/api/status", "ACME/jdoe:guess" + std::to_string(i), std::nullopt,
                       { "--interface", "127.0.0.2" })
                      .status,
                  401);
    }
    const std::string rightPassword = "ACME/jdoe:pw new";
    for (const char* address : { "127.0.0.2", "127.0.0.3" }) {
        const Reply held
            = Send("GET", "/api/status", rightPassword, std::nullopt, { "--interface", address, "-D", headers });
        EXPECT_EQ(held.status, 401) << address << " never signed in to the account";
        EXPECT_TRUE(HasRetryAfter(ReadFile(headers))) << address << ": " << ReadFile(headers);
    }
    const Reply owner = Send("GET", "/api/status", rightPassword, std::nullopt, { "-D", headers });
    EXPECT_EQ(owner.status, 200) << "the owner's address is not held up: " << owner.body;
    EXPECT_FALSE(HasRetryAfter(ReadFile(headers)));
}

// Wrong passwords sent at once over many connections get no more real checks than one client
// guessing one try after the other: a try counts as a failure from the moment its check begins.
// One after the other, five tries are free, the sixth earns a wait of a second, and each further
// one a wait twice as long, so within E seconds at most 6 + log2(1 + E) passwords are checked.
TEST_F(WarehouseServerTest, ParallelGuessesGetNoMoreChecksThanGuessesOneByOne)
{
    static const char* script = R"(
import base64, socket, ssl, sys, threading, time
host, port = sys.argv[1].rsplit(":", 1)
count = int(sys.argv[2])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
connections = []
for i in range(count):
    raw = socket.create_connection((host, int(port)), timeout=60)
    connections.append(context.wrap_socket(raw))
go = threading.Barrier(count)
answers = [None] * count
def guess(i):
    token = base64.b64encode(("ACME/jdoe:guess%d" % i).encode()).decode()
    request = "GET /api/status HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\nConnection: close\r\n\r\n" % token
    go.wait()
    tls = connections[i]
    tls.sendall(request.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        piece = tls.recv(4096)
        if not piece:
            break
        head += piece
    answers[i] = (head.split(b" ")[1].decode() if head.startswith(b"HTTP/") else "0",
                  b"\r\nretry-after:" in head.lower(), time.monotonic())
threads = [threading.Thread(target=guess, args=(i,)) for i in range(count)]
start = time.monotonic()
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
checked = sum(1 for a in answers if a and a[0] == "401" and not a[1])
waited = sum(1 for a in answers if a and a[0] == "401" and a[1])
last = max(a[2] for a in answers if a)
print("checked %d waited %d elapsed %.3f" % (checked, waited, last - start))
)";
    std::string out;
    ASSERT_EQ(
        RunCommand({ "python3", "-c", script, m_server->Base().substr(std::string("https://").size()), "50" }, &out), 0)
        << out;
    int checked = -1;
    int waited = -1;
    double elapsed = -1;
    ASSERT_EQ(std::sscanf(out.c_str(), "checked %d waited %d elapsed %lf", &checked, &waited, &elapsed), 3) << out;
    EXPECT_EQ(checked + waited, 50) << "every guess is refused: " << out;
    const int oneByOne = 6 + static_cast<int>(std::floor(std::log2(1 + elapsed)));
    EXPECT_GE(checked, 6) << out;
    EXPECT_LE(checked, oneByOne) << out;
}

// An account name longer than any account can have is refused before any work: it costs no key
// derivation and takes no place in the sign-in waits, so that such names neither fill the
// server's memory nor put the address under a wait. Names are counted in characters.
TEST_F(WarehouseServerTest, OverlongAccountNamesAreRefusedBeforeAnyWork)
{
    const std::string accented = Repeat("\xc3\xa9", 255); // 255 characters in 510 bytes
    ASSERT_EQ(AddUser(m_data, "LONG", accented, "long-pw", 15, 9), 0);
    EXPECT_NE(AddUser(m_data, "LONG", accented + "\xc3\xa9", "long-pw", 15, 10), 0);
    EXPECT_NE(AddUser(m_data, std::string(256, 'C'), "u", "pw", 16, 11), 0);

    const std::string headers = m_tree.Path("headers");
    const std::vector<std::string> names { std::string(256, 'C') + "/jdoe", "ACME/" + std::string(300, 'j'),
                                           "LONG/" + accented + "\xc3\xa9", std::string(4000, 'x') + "/y" };
    for (int i = 0; i < 30; ++i) {
        const Reply refused = Send("GET", "/api/status", names[i % names.size()] + ":pw", std::nullopt,
                                   { "--interface", "127.0.0.4", "-D", headers });
        EXPECT_EQ(refused.status, 401) << i;
        EXPECT_FALSE(HasRetryAfter(ReadFile(headers))) << "try " << i << " was counted";
    }
    EXPECT_EQ(Send("GET", "/api/status", kAnn, std::nullopt, { "--interface", "127.0.0.4" }).status, 200)
        << "the address is not under a wait";
    EXPECT_EQ(Send("GET", "/api/status", "LONG/" + accented + ":long-pw").status, 200)
        << "a name of 255 characters signs in";
}

// A refusal takes as long for an account that does not exist as for a wrong password, so its time
// does not tell which accounts exist. (A margin of three times; the two took 0.4 and 48 ms.) The
// tries alternate, so that both meet the server in the same state: under the address sanitizer the
// first few hundred key derivations are slowed by its allocator taking fresh pages.
TEST_F(WarehouseServerTest, UnknownAccountsAreRefusedAsSlowlyAsWrongPasswords)
{
    const auto refusalSeconds = [this](const std::string& credentials) {
        std::string out;
        RunCommand({ "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{time_starttransfer} %{time_pretransfer}",
                     "-u", credentials, m_server->Base() + "/api/status" },
                   &out);
        std::istringstream fields(out);
        int status = 0;
        double firstByte = 0;
        double sent = 0;
        fields >> status >> firstByte >> sent;
        EXPECT_EQ(status, 401) << credentials;
        return firstByte - sent;
    };
    std::vector<double> wrongPassword;
    std::vector<double> unknownAccount;
    for (int i = 0; i < 5; ++i) {
        wrongPassword.push_back(refusalSeconds("ACME/ann:wrong" + std::to_string(i)));
        unknownAccount.push_back(refusalSeconds("ACME/nobody" + std::to_string(i) + ":pw"));
    }
    std::sort(wrongPassword.begin(), wrongPassword.end());
    std::sort(unknownAccount.begin(), unknownAccount.end());
    EXPECT_GT(unknownAccount[2], wrongPassword[2] / 3)
        << unknownAccount[2] << " s against " << wrongPassword[2] << " s";
}

// An archive must be a whole ZIP archive, and no larger than the server takes: a file that only
// starts and ends like one is refused, and so is anything over the cap, announced or not.
TEST_F(WarehouseServerTest, ArchivesAreWholeZipArchivesWithinTheCap)
{
    m_server = std::make_unique<ServerProcess>(m_data, std::vector<std::string> { "--max-archive-bytes", "200000" });
    ASSERT_FALSE(m_server->Base().empty());
    std::string random(150'000, '\0');
    unsigned state = 12345;
    for (char& c : random) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    const std::string small = MakeZip("small.txt", random.substr(0, 50'000));
    const std::string large = MakeZip("large.bin", random + random); // stored: random data does not shrink
    ASSERT_GT(large.size(), 200'000u);
    const std::string emptyEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    struct Case
    {
        const char* what;
        std::string body;
        std::vector<std::string> curl;
        int status;
    };
    const Case cases[] = {
        { "a real archive", small, {}, 200 },
        { "a local header, junk and an end record",
          std::string("PK\x03\x04", 4) + std::string(100'000, 'j') + emptyEnd,
          {},
          400 },
        { "an archive with bytes after its end", small + "trailing", {}, 400 },
        { "an archive with its first member cut out", small.substr(0, 30) + small.substr(60), {}, 400 },
        { "an archive over the cap", large, {}, 413 },
        { "an archive over the cap, sent in chunks", large, { "-H", "Transfer-Encoding: chunked" }, 413 },
    };
    for (const Case& c : cases) {
        for (const std::string& path :
             { "/api/claims/" + std::to_string(NewClaimId(kJdoe)) + ".kvz", std::string("/api/aux/PHB") }) {
            const Reply reply = Send("PUT", path, kJdoe, c.body, c.curl);
            EXPECT_EQ(reply.status, c.status) << c.what << " to " << path << ": " << reply.body;
            if (c.status != 200) {
                EXPECT_TRUE(reply.IsRefusal()) << c.what << ": " << reply.body;
            }
        }
    }
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kJdoe).body, small) << "only the real archive was kept";
}

TEST_F(WarehouseServerTest, ACompanyCannotDrawClaimIdsWithoutEnd)
{
    m_server = std::make_unique<ServerProcess>(m_data, std::vector<std::string> { "--max-unused-claim-ids", "3" });
    ASSERT_FALSE(m_server->Base().empty());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(NewClaimId(kJdoe));
    }
    const Reply refused = Send("POST", "/api/sequences/claims", kJdoe, std::string());
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(refused.IsRefusal()) << refused.body;
    EXPECT_GT(NewClaimId(kEve), 0) << "another company draws its own ids";
    // A claim stored under one of them makes room for the next.
    ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(ids[0]) + ".json", kJdoe,
                   ClaimDocument(1, "Smith", "Jones", "P", "C", "2024-01-02").dump())
                  .status,
              200);
    EXPECT_GT(NewClaimId(kAnn), ids.back());
}

// Sends a request head (and a few body bytes) over TLS and reads the status of the answer, or 0
// when none came within five seconds: what a client sees when the server does not wait for a body
// it will refuse anyway.
int StatusOfHead(const std::string& base, const std::string& head)
{
    static const char* script = R"(
import socket, ssl, sys
host, port = sys.argv[1].rsplit(":", 1)
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with socket.create_connection((host, int(port)), timeout=5) as raw:
    with context.wrap_socket(raw) as tls:
        tls.sendall(sys.argv[2].encode("latin-1") + b"abc")
        answer = b""
        try:
            while b"\r\n" not in answer:
                piece = tls.recv(4096)
                if not piece:
                    break
                answer += piece
        except (socket.timeout, ssl.SSLError, ConnectionError):
            pass
        print(answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/") else "0")
)";
    std::string out;
    RunCommand({ "python3", "-c", script, base.substr(std::string("https://").size()), head }, &out);
    return out.empty() ? 0 : std::atoi(out.c_str());
}

// A request the server will refuse from its head is answered at once, without the server
// waiting for (or holding) a body it announced.
TEST_F(WarehouseServerTest, RequestsAreRefusedFromTheirHeadBeforeAnyBodyIsRead)
{
    const std::string auth = "Authorization: Basic QUNNRS9qZG9lOnB3IG9uZQ==\r\n"; // ACME/jdoe:pw one
    const std::string id = std::to_string(NewClaimId(kJdoe));
    struct Case
    {
        const char* what;
        std::string head;
        int status;
    };
    const Case cases[] = {
        { "a GET with a 300 MB body",
          "GET /api/status HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 300000000\r\n\r\n", 400 },
        { "a body to an unknown path", "PUT /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n",
          404 },
        { "a search of 300 MB",
          "POST /api/claims/search HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 300000000\r\n\r\n", 413 },
        { "a document of 300 MB",
          "PUT /api/claims/" + id + ".json HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 300000000\r\n\r\n", 413 },
        { "an archive over the cap",
          "PUT /api/claims/" + id + ".kvz HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 3000000000\r\n\r\n", 413 },
        { "two lengths",
          "PUT /api/claims/" + id + ".kvz HTTP/1.1\r\nHost: x\r\n" + auth
              + "Content-Length: 10\r\nContent-Length: 300000000\r\n\r\n",
          400 },
        { "a length and chunks",
          "PUT /api/claims/" + id + ".kvz HTTP/1.1\r\nHost: x\r\n" + auth
              + "Content-Length: 300000000\r\nTransfer-Encoding: chunked\r\n\r\n",
          400 },
        { "a chunked GET", "GET /api/claims/ HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
          400 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusOfHead(m_server->Base(), c.head), c.status) << c.what;
    }
    // The ordinary requests still pass the same check.
    EXPECT_EQ(StatusOfHead(m_server->Base(), "GET /api/status HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"), 200);
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).status, 200);
}

// Starts uploads of the body in `bodyFile` to each path and sends the first half of each, then
// prints "sent". With `goFile` it waits for that file to appear, sends the rest and prints the
// status of each answer ("status 200 ..."); without, it holds the uploads open until it is killed.
const char* kHalfUploads = R"(
import base64, os, socket, ssl, sys, time
host, port = sys.argv[1].rsplit(":", 1)
credentials, go_file, body_file = sys.argv[2], sys.argv[3], sys.argv[4]
body = open(body_file, "rb").read()
half = len(body) // 2
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
token = base64.b64encode(credentials.encode()).decode()
connections = []
for path in sys.argv[5:]:
    tls = context.wrap_socket(socket.create_connection((host, int(port)), timeout=60))
    head = "PUT %s HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\nContent-Length: %d\r\n\r\n" % (path, token, len(body))
    tls.sendall(head.encode() + body[:half])
    connections.append(tls)
print("sent", flush=True)
if not go_file:
    time.sleep(300)
    sys.exit(0)
for i in range(1200):
    if os.path.exists(go_file):
        break
    time.sleep(0.05)
statuses = []
for tls in connections:
    tls.sendall(body[half:])
    answer = b""
    while b"\r\n" not in answer:
        piece = tls.recv(4096)
        if not piece:
            break
        answer += piece
    statuses.append(answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/") else "0")
print("status " + " ".join(statuses), flush=True)
)";

// The files of unfinished uploads in a data folder's incoming folder: "upload-" and six letters
// or digits.
std::vector<std::string> UnfinishedUploads(const std::string& dataDir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir + "/store/incoming", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 13 && name.rfind("upload-", 0) == 0
            && std::all_of(name.begin() + 7, name.end(), [](unsigned char c) { return std::isalnum(c); })
            && entry.is_regular_file() && entry.file_size() > 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Waits (a minute at most) until the incoming folder holds `count` unfinished uploads.
bool AwaitUnfinishedUploads(const std::string& dataDir, std::size_t count)
{
    for (int i = 0; i < 1200 && UnfinishedUploads(dataDir).size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return UnfinishedUploads(dataDir).size() >= count;
}

// A server killed during uploads leaves their files behind; the next start removes them, but only
// the server's own unfinished uploads that no live process holds, and nothing else of the folder.
TEST_F(WarehouseServerTest, UploadsLeftByAKilledServerAreRemovedAtTheNextStart)
{
    const std::string incoming = m_data + "/store/incoming";
    std::filesystem::create_directories(incoming);
    const std::string notes = m_tree.Write("data/store/incoming/notes.txt", "an operator's notes");
    const std::string shortName = m_tree.Write("data/store/incoming/upload-abc", "not one of the server's names");
    const std::string held = m_tree.Write("data/store/incoming/upload-HeLd42", "held by a live process");
    const int heldFd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);

    // A server of its own: killing it must leave no other process serving the folder.
    std::vector<std::string> argv { kServer, "--data", m_data, "--listen", "127.0.0.1:0" };
    const std::vector<std::string> database = DatabaseArgs(m_data);
    argv.insert(argv.end(), database.begin(), database.end());
    m_server.reset();
    auto server = std::make_unique<ChildProcess>(argv);
    std::string line = server->WaitForLine("listening on", 30000);
    ASSERT_FALSE(line.empty());
    std::string base = line.substr(std::string("listening on ").size());

    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        const Reply id = SendTo(base, "POST", "/api/sequences/claims", kJdoe, std::string());
        ASSERT_EQ(id.status, 200) << id.body;
        paths.push_back("/api/claims/" + id.body + ".kvz");
    }
    std::vector<std::string> uploadArgs { "python3",
                                          "-c",
                                          kHalfUploads,
                                          base.substr(std::string("https://").size()),
                                          "ACME/jdoe:pw one",
                                          "",
                                          m_tree.Write("body", std::string(600'000, 'z')) };
    uploadArgs.insert(uploadArgs.end(), paths.begin(), paths.end());
    ChildProcess uploads(uploadArgs);
    ASSERT_FALSE(uploads.WaitForLine("sent", 60000).empty());
    ASSERT_TRUE(AwaitUnfinishedUploads(m_data, 21)) << UnfinishedUploads(m_data).size() << " files";

    ASSERT_EQ(server->Stop(SIGKILL, 10000), 128 + SIGKILL);
    server.reset();
    ASSERT_EQ(UnfinishedUploads(m_data).size(), 21u) << "the killed server's files are left";

    server = std::make_unique<ChildProcess>(argv);
    line = server->WaitForLine("listening on", 30000);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(UnfinishedUploads(m_data), std::vector<std::string> { "upload-HeLd42" })
        << "only the file a live process holds stays";
    EXPECT_TRUE(std::filesystem::exists(notes));
    EXPECT_TRUE(std::filesystem::exists(shortName));
    ::close(heldFd);
    base = line.substr(std::string("listening on ").size());
    EXPECT_EQ(SendTo(base, "GET", "/api/claims/", kJdoe).Json(), json::array()) << "none of the uploads was stored";
}

// With several servers on one data folder, a server that starts leaves alone the uploads that
// another is receiving: they complete and are stored whole.
TEST_F(WarehouseServerTest, AStartingServerLeavesTheUploadsOfALiveOneAlone)
{
    const std::string id = std::to_string(NewClaimId(kJdoe));
    std::string random(300'000, '\0');
    unsigned state = 777;
    for (char& c : random) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    const std::string archive = MakeZip("big.bin", random);
    const std::string base = m_server->Base();
    const std::string go = m_tree.Path("go");
    ChildProcess upload({ "python3", "-c", kHalfUploads, base.substr(std::string("https://").size()),
                          "ACME/jdoe:pw one", go, m_tree.Write("archive", archive), "/api/claims/" + id + ".kvz" });
    ASSERT_FALSE(upload.WaitForLine("sent", 60000).empty());
    ASSERT_TRUE(AwaitUnfinishedUploads(m_data, 1));

    ServerProcess second(m_data);
    ASSERT_FALSE(second.Base().empty());
    EXPECT_EQ(UnfinishedUploads(m_data).size(), 1u) << "the upload under way is still there";
    m_tree.Write("go", "");
    const std::string status = upload.WaitForLine("status", 60000);
    EXPECT_EQ(status, "status 200");
    EXPECT_TRUE(SendTo(second.Base(), "GET", "/api/claims/" + id + ".kvz", kJdoe).body == archive)
        << "the archive is stored whole";
}

// The hostile client's report on a set of its attacks, once it has run them.
json HostileReport(const std::string& base, const std::string& seconds, const std::string& attacks,
                   const std::vector<std::string>& env = {})
{
    const std::string port = base.substr(base.rfind(':') + 1);
    ChildProcess hostile(
        { "python3", WH_SOURCE_DIR "/tests/server/hostile_client.py", "127.0.0.1", port, seconds, kEve, attacks }, env);
    const std::string report = hostile.WaitForLine("{", (std::stoi(seconds) + 60) * 1000);
    return report.empty() ? json() : json::parse(report);
}

// A server whose log goes to a file of the test's.
class LoggedServerTest : public WarehouseServerTest
{
protected:
    void StartLogged(const std::vector<std::string>& extra = {})
    {
        m_log = m_tree.Path("server.log");
        m_server.reset(); // the fixture's server, whose log is not ours
        std::vector<std::string> argv {
            "bash", "-c", "exec \"$0\" --data \"$1\" --listen 127.0.0.1:0 \"${@:3}\" 2>\"$2\"", kServer, m_data, m_log
        };
        const std::vector<std::string> database = DatabaseArgs(m_data);
        argv.insert(argv.end(), database.begin(), database.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_process = std::make_unique<ChildProcess>(argv);
        const std::string line = m_process->WaitForLine("listening on", 30000);
        ASSERT_FALSE(line.empty());
        m_base = line.substr(std::string("listening on ").size());
    }

    int Curl(std::vector<std::string> args)
    {
        std::vector<std::string> argv { "curl", "-sk", "-o", "/dev/null", "--max-time", "20" };
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }

    std::string m_log;
    std::string m_base;
    std::unique_ptr<ChildProcess> m_process;
};

TEST_F(LoggedServerTest, ARequestCannotForgeOrSplitLogLines)
{
    StartLogged();
    Curl({ "--path-as-is", m_base + "/api/x%0a2026-01-01%2000:00:00%20127.0.0.1%20GET%20/api/status%20200%0d" });
    Curl({ "-u", kJdoe, m_base + "/api/status" });
    m_process->Stop(SIGTERM, 10000);
    const std::string log = ReadFile(m_log);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        lines.push_back(log.substr(start, end - start));
        start = end == std::string::npos ? log.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_NE(lines[0].find("/api/x\\x0a2026-01-01 00:00:00 127.0.0.1 GET /api/status 200\\x0d 404"), std::string::npos)
        << lines[0];
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_NE(lines[1].find("GET /api/status 200 "), std::string::npos) << lines[1];
    // Each line ends with the status and the request's duration in milliseconds, so that a reader
    // takes both from the end whatever the path holds.
    // (A plain reading, not std::regex, whose code draws a false warning from the sanitizer build.)
    const auto digits = [](const std::string& text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    const auto wellFormed = [&](const std::string& line) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        if (fields.size() < 7) {
            return false;
        }
        const std::string& date = fields[0];
        const std::string& time = fields[1];
        const std::string& status = fields[fields.size() - 2];
        const std::string& duration = fields.back();
        return date.size() == 10 && date[4] == '-' && date[7] == '-' && time.size() == 8 && time[2] == ':'
            && time[5] == ':' && (status == "-" || (status.size() == 3 && digits(status))) && duration.size() > 2
            && duration.compare(duration.size() - 2, 2, "ms") == 0 && digits(duration.substr(0, duration.size() - 2));
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(wellFormed(line)) << line;
    }
}

// Behind a reverse proxy the client is the one the proxy names, for the log and for the sign-in
// waits, but only when the request comes from the proxy given; anyone else's X-Forwarded-For is
// ignored.
TEST_F(LoggedServerTest, OnlyTheTrustedProxyNamesTheClient)
{
    for (const bool trusted : { true, false }) {
        StartLogged(trusted ? std::vector<std::string> { "--trusted-proxy", "127.0.0.1" }
                            : std::vector<std::string> { "--trusted-proxy", "127.0.0.9" });
        Curl({ "-u", kJdoe, "-H", "X-Forwarded-For: 198.51.100.1, 203.0.113.7", m_base + "/api/status" });
        m_process->Stop(SIGTERM, 10000);
        const std::string log = ReadFile(m_log);
        const std::string seen = trusted ? " 203.0.113.7 GET /api/status 200" : " 127.0.0.1 GET /api/status 200";
        EXPECT_NE(log.find(seen), std::string::npos) << (trusted ? "trusted: " : "not trusted: ") << log;
        EXPECT_EQ(log.find("198.51.100.1"), std::string::npos) << log;
    }
}

// Thousands of connections ended mid-request or mid-handshake do not flood the log: the HTTP
// layer's own messages come a few a second at most, with a count of those left out.
TEST_F(LoggedServerTest, AFloodOfBrokenConnectionsDoesNotFloodTheLog)
{
    StartLogged();
    const auto started = std::chrono::steady_clock::now();
    const json seen = HostileReport(m_base, "10", "crowd");
    ASSERT_TRUE(seen.contains("crowd_opened")) << seen.dump();
    m_process->Stop(SIGTERM, 10000);
    const auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
    std::istringstream log(ReadFile(m_log));
    long layerLines = 0;
    for (std::string line; std::getline(log, line);) {
        layerLines += line.find(" http: ") != std::string::npos ? 1 : 0;
    }
    // 20 a second, and one line a second counting the others.
    EXPECT_LE(layerLines, 21 * seconds) << "in " << seconds << " seconds";
}

TEST_F(LoggedServerTest, OnlyTls12AndLaterWithAuthenticatedEncryptionIsSpoken)
{
    StartLogged();
    const std::string port = m_base.substr(m_base.rfind(':') + 1);
    struct Case
    {
        std::vector<std::string> options;
        bool accepted;
    };
    const Case cases[] = {
        { { "-tls1_3" }, true },
        { { "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256" }, true },
        { { "-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA" }, false },
        { { "-tls1_2", "-cipher", "AES256-GCM-SHA384" }, false }, // no forward secrecy
        { { "-tls1_1", "-cipher", "ALL:@SECLEVEL=0" }, false },
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv { "bash", "-c",
                                        "openssl s_client -connect 127.0.0.1:\"$0\" \"$@\" </dev/null >/dev/null 2>&1",
                                        port };
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(RunCommand(argv) == 0, c.accepted) << c.options[0] << " " << c.options.back();
    }
}

TEST(WarehouseServerAccounts, AddUserTakesThePasswordFromStandardInput)
{
    TempTree tree;
    const std::string data = tree.Path("data");
    const std::vector<std::string> database = DatabaseArgs(data);
    const std::string store = database.empty() ? std::string() : "--database '" + database[1] + "' ";
    const std::string script = "printf 'from stdin\\n' | \"$0\" --data \"$1\" " + store
        + "add-user --company ACME --user jdoe --company-id 10 --region-id 20 --office-id 30 --department-id 40 "
          "--user-id 7";
    ASSERT_EQ(RunCommand({ "bash", "-c", script, kServer, data }), 0);
    // Without a line on standard input there is no password, and no account.
    EXPECT_NE(RunCommand({ "bash", "-c",
                           "\"$0\" --data \"$1\" " + store
                               + "add-user --company ACME --user ann --company-id 10 --region-id 20 --office-id 30 "
                                 "--department-id 40 --user-id 8 </dev/null",
                           kServer, data }),
              0);
    ServerProcess server(data);
    ASSERT_FALSE(server.Base().empty());
    std::string code;
    RunCommand({ "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "ACME/jdoe:from stdin",
                 server.Base() + "/api/status" },
               &code);
    EXPECT_EQ(code, "200");
    RunCommand(
        { "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "ACME/ann:", server.Base() + "/api/status" },
        &code);
    EXPECT_EQ(code, "401");
}

// Several server processes over one store and one data folder serve one warehouse: ids drawn at
// once through either are never the same, an upload through one is there, whole, through the
// other, and companies stay apart. (On PostgreSQL the fixture's own requests already go to two
// processes in turn.)
TEST_F(WarehouseServerTest, ServersSharingOneStoreServeOneWarehouse)
{
    ServerProcess other(m_data);
    ASSERT_FALSE(other.Base().empty());
    constexpr int kWorkstations = 6;
    constexpr int kClaimsEach = 5;
    std::vector<std::string> archives;
    for (int i = 0; i < kWorkstations; ++i) {
        archives.push_back(MakeZip("claim" + std::to_string(i) + ".txt", std::string(100'000 + i, 'a' + i)));
    }
    std::vector<std::vector<std::int64_t>> made(kWorkstations);
    std::vector<std::thread> workstations;
    for (int i = 0; i < kWorkstations; ++i) {
        workstations.emplace_back([&, i] {
            const std::string& user = i % 2 ? kAnn : kJdoe;
            for (int k = 0; k < kClaimsEach; ++k) {
                const std::string one = (i + k) % 2 ? other.Base() : m_server->Base();
                const std::string two = (i + k) % 2 ? m_server->Base() : other.Base();
                const Reply id = SendTo(one, "POST", "/api/sequences/claims", user, std::string());
                if (id.status != 200) {
                    ADD_FAILURE() << "no claim id: " << id.status << " " << id.body;
                    return;
                }
                const std::string path = "/api/claims/" + id.body;
                EXPECT_EQ(SendTo(two, "PUT", path + ".kvz", user, archives[i]).status, 200);
                EXPECT_EQ(
                    SendTo(one, "PUT", path + ".json", user,
                           ClaimDocument(k + 1, "Insured" + std::to_string(i), "Adj", "P", "C" + id.body, "2024-01-02")
                               .dump())
                        .status,
                    200);
                made[i].push_back(std::stoll(id.body));
            }
        });
    }
    for (std::thread& workstation : workstations) {
        workstation.join();
    }

    std::set<std::int64_t> all;
    for (const auto& ids : made) {
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(kClaimsEach));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kWorkstations * kClaimsEach)) << "an id was handed out twice";
    std::map<std::int64_t, int> versions;
    for (const auto& ids : made) {
        for (std::size_t k = 0; k < ids.size(); ++k) {
            versions[ids[k]] = static_cast<int>(k) + 1;
        }
    }
    for (const std::string& base : { m_server->Base(), other.Base() }) {
        std::set<std::int64_t> listed;
        for (const std::string& user : { kJdoe, kAnn }) {
            for (const json& claim : SendTo(base, "GET", "/api/claims/", user).Json()) {
                const std::int64_t id = claim.at("id").get<std::int64_t>();
                listed.insert(id);
                EXPECT_EQ(claim.at("version"), versions[id]) << "claim " << id << " shows another's document";
            }
        }
        EXPECT_EQ(listed, all) << "an upload is missing through " << base;
        const Reply found = SendTo(base, "POST", "/api/claims/search", kJdoe,
                                   json { { "option", { { "search_scope", "company" } } } }.dump());
        EXPECT_EQ(found.Json().at("total"), kWorkstations * kClaimsEach);
    }
    for (int i = 0; i < kWorkstations; ++i) {
        const std::string path = "/api/claims/" + std::to_string(made[i].back()) + ".kvz";
        const std::string& user = i % 2 ? kAnn : kJdoe;
        EXPECT_EQ(SendTo(other.Base(), "GET", path, user).body, archives[i]);
        EXPECT_EQ(SendTo(m_server->Base(), "GET", path, user).body, archives[i]);
        EXPECT_EQ(SendTo(other.Base(), "GET", path, kEve).status, 404);
    }
}

// The limit on ids with nothing stored under them holds for the company as a whole, however many
// servers its workstations reach at once.
TEST_F(WarehouseServerTest, TheUnusedClaimIdLimitHoldsAcrossServers)
{
    const std::vector<std::string> limit { "--max-unused-claim-ids", "5" };
    m_server = std::make_unique<ServerProcess>(m_data, limit);
    ServerProcess other(m_data, limit);
    ASSERT_FALSE(m_server->Base().empty());
    ASSERT_FALSE(other.Base().empty());
    std::vector<int> statuses(12, 0);
    std::vector<std::thread> workstations;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        workstations.emplace_back([&, i] {
            statuses[i] = SendTo(i % 2 ? other.Base() : m_server->Base(), "POST", "/api/sequences/claims",
                                 i % 3 ? kJdoe : kAnn, std::string())
                              .status;
        });
    }
    for (std::thread& workstation : workstations) {
        workstation.join();
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 5);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 7);
}

// While a hostile client holds connections idle, drips request heads, floods headers, announces
// huge bodies, sends deep JSON and long patterns as a signed-in user of another company and
// guesses passwords, a well-behaved workstation still signs in, lists and uploads, and the server
// stays small. Each attack comes from a loopback address of its own.
TEST_F(WarehouseServerTest, AHostileClientNeitherStopsNorStarvesTheOthers)
{
    m_server
        = std::make_unique<ServerProcess>(m_data, std::vector<std::string> { "--max-connections-per-address", "32" });
    ASSERT_FALSE(m_server->Base().empty());
    const std::string port = m_server->Base().substr(m_server->Base().rfind(':') + 1);
    ChildProcess hostile({ "python3", WH_SOURCE_DIR "/tests/server/hostile_client.py", "127.0.0.1", port, "14", kEve });

    const std::string archive = MakeZip("claim.txt", std::string(200'000, 'c'));
    const std::vector<std::string> patient { "--max-time", "5" };
    std::vector<std::int64_t> stored;
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(Send("GET", "/api/status", kJdoe, std::nullopt, patient).status, 200) << "round " << round;
        EXPECT_EQ(Send("GET", "/api/claims/", kJdoe, std::nullopt, patient).status, 200) << "round " << round;
        const Reply id = Send("POST", "/api/sequences/claims", kJdoe, std::string(), patient);
        ASSERT_EQ(id.status, 200) << "round " << round;
        const std::string path = "/api/claims/" + id.body;
        EXPECT_EQ(Send("PUT", path + ".kvz", kJdoe, archive, patient).status, 200) << "round " << round;
        EXPECT_EQ(Send("PUT", path + ".json", kJdoe,
                       ClaimDocument(1, "Smith", "Jones", "P" + id.body, "C", "2024-01-02").dump(), patient)
                      .status,
                  200)
            << "round " << round;
        stored.push_back(std::stoll(id.body));
    }

    const std::string report = hostile.WaitForLine("{", 90000);
    ASSERT_FALSE(report.empty()) << "the hostile client gave no report";
    const json seen = json::parse(report);
    // Connections that never finish their head are ended by the server, not by the attacker.
    // So are refused requests whose bodies drip in.
    for (const char* attack : { "idle_tcp_closed", "idle_tls_closed", "slow_head_cut", "refused_drip_closed" }) {
        ASSERT_TRUE(seen.contains(attack)) << attack;
        for (const json& when : seen[attack]) {
            EXPECT_FALSE(when.is_null()) << attack << ": a connection outlived the attack";
        }
    }
    // Every other attack got its refusal, every time.
    const std::map<std::string, int> refusals { { "header_flood_status", 431 }, { "huge_archive", 413 },
                                                { "huge_get_body", 400 },       { "chunked_unsigned", 401 },
                                                { "deep_json", 400 },           { "json_over_limit", 413 },
                                                { "long_search", 400 },         { "guess", 401 } };
    for (const auto& [attack, status] : refusals) {
        ASSERT_TRUE(seen.contains(attack) && !seen[attack].empty()) << attack << " never ran";
        for (const json& got : seen[attack]) {
            EXPECT_EQ(got.get<int>(), status) << attack;
        }
    }
    const long peak = PeakMemoryKiB(m_server->Process().Pid());
    EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer the shadow memory and the freed-memory quarantine swamp the figure.
    EXPECT_LT(peak, 128 * 1024) << "the server's peak memory in KiB";
#endif

    // What the workstation stored is all there.
    const Reply list = Send("GET", "/api/claims/", kJdoe);
    for (const std::int64_t id : stored) {
        EXPECT_NE(list.body.find("\"id\":" + std::to_string(id)), std::string::npos) << id;
    }
    EXPECT_EQ(Send("GET", "/api/claims/" + std::to_string(stored.back()) + ".kvz", kJdoe).body, archive);
}

// A command of warehouse-server on a data folder (with its database on PostgreSQL); standard
// output and error both go to `output`.
int ServerCommand(const std::string& dataDir, const std::vector<std::string>& args, std::string* output = nullptr,
                  const std::string& input = "")
{
    std::vector<std::string> argv { "bash", "-c", "printf %s \"$0\" | \"$@\" 2>&1", input, kServer, "--data", dataDir };
    const std::vector<std::string> database = DatabaseArgs(dataDir);
    argv.insert(argv.end(), database.begin(), database.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, output);
}

// A person typing the password of add-user at a terminal sees no echo of it, must type it twice
// alike, and gets the terminal back with its echo however the command ends.
TEST(WarehouseServerAccounts, ATypedPasswordIsNotEchoedAndTheTerminalIsPutBack)
{
    TempTree tree;
    const std::string data = tree.Path("data");
    std::vector<std::string> addUser { kServer, "--data", data };
    const std::vector<std::string> database = DatabaseArgs(data);
    addUser.insert(addUser.end(), database.begin(), database.end());
    for (const char* option : { "add-user", "--company", "ACME", "--user", "jdoe", "--company-id", "10", "--region-id",
                                "20", "--office-id", "30", "--department-id", "40", "--user-id", "7" }) {
        addUser.emplace_back(option);
    }
    const auto type = [&](const std::string& mode, const std::string& password) {
        std::vector<std::string> argv { "python3", WH_SOURCE_DIR "/tests/server/type_password.py", mode, password };
        argv.insert(argv.end(), addUser.begin(), addUser.end());
        std::string output;
        EXPECT_EQ(RunCommand(argv, &output), 0) << output;
        return json::parse(output, nullptr, false);
    };

    const json differ = type("differ", "first try");
    EXPECT_NE(differ.value("code", 0), 0) << differ.dump();
    EXPECT_TRUE(differ.value("echoes", false)) << "the terminal was left without echo";
    const json interrupted = type("interrupt", "unused");
    EXPECT_EQ(interrupted.value("code", 0), -SIGINT) << interrupted.dump();
    EXPECT_TRUE(interrupted.value("echoes", false)) << "Ctrl-C left the terminal without echo";

    const json typed = type("same", "typed secret");
    ASSERT_EQ(typed.value("code", -1), 0) << typed.dump();
    const std::string shown = typed.value("shown", "");
    EXPECT_NE(shown.find("Password: "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("typed secret"), std::string::npos) << "the password was echoed: " << shown;
    EXPECT_TRUE(typed.value("echoes", false));

    ServerProcess server(data);
    ASSERT_FALSE(server.Base().empty());
    for (const auto& [credentials, expected] :
         { std::pair { "ACME/jdoe:typed secret", "200" }, std::pair { "ACME/jdoe:first try", "401" } }) {
        std::string code;
        RunCommand({ "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", credentials,
                     server.Base() + "/api/status" },
                   &code);
        EXPECT_EQ(code, expected) << credentials;
    }
}

TEST_F(WarehouseServerTest, AccountsAreListedDisabledEnabledRemovedAndGivenNewPasswordsWhileTheServerRuns)
{
    std::string listed;
    ASSERT_EQ(ServerCommand(m_data, { "users", "list" }, &listed), 0) << listed;
    EXPECT_NE(listed.find("ACME/jdoe\t10\t20\t30\t40\t7\tenabled\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("ACME/ann\t10\t20\t30\t40\t8\tenabled\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("OTHER/eve\t11\t20\t30\t40\t9\tenabled\n"), std::string::npos) << listed;

    // jdoe's password is remembered by the server: disabling still takes effect at once, and the
    // refusal is the very one of an account that does not exist.
    ASSERT_EQ(Send("GET", "/api/status", kJdoe).status, 200);
    const Reply unknown = Send("GET", "/api/status", "ACME/nobody:pw one");
    ASSERT_EQ(ServerCommand(m_data, { "users", "disable", "--company", "acme", "--user", "JDOE" }), 0);
    for (int i = 0; i < 2; ++i) { // on PostgreSQL each of the two servers
        const Reply refused = Send("GET", "/api/status", kJdoe);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, unknown.body);
    }
    EXPECT_EQ(Send("GET", "/api/status", kAnn).status, 200);
    ASSERT_EQ(ServerCommand(m_data, { "users", "list" }, &listed), 0);
    EXPECT_NE(listed.find("ACME/jdoe\t10\t20\t30\t40\t7\tdisabled\n"), std::string::npos) << listed;
    ASSERT_EQ(ServerCommand(m_data, { "users", "enable", "--company", "ACME", "--user", "jdoe" }), 0);
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 200);
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 200);

    // A new password from standard input, as add-user takes it; the old one stops working at once.
    ASSERT_EQ(ServerCommand(m_data, { "password", "--company", "ACME", "--user", "jdoe" }, nullptr, "changed pw\n"), 0);
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 401);
    const Reply status = Send("GET", "/api/status", "ACME/jdoe:changed pw");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.Json()["id"], 7);

    // A removed account cannot sign in; the claims it stored stay its company's.
    const std::int64_t id = NewClaimId(kAnn);
    ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(id) + ".json", kAnn,
                   ClaimDocument(1, "Removed", "", "", "", "2024-01-01").dump())
                  .status,
              200);
    ASSERT_EQ(ServerCommand(m_data, { "users", "remove", "--company", "ACME", "--user", "ann" }), 0);
    EXPECT_EQ(Send("GET", "/api/status", kAnn).status, 401);
    const Reply found = Send("POST", "/api/claims/search", "ACME/jdoe:changed pw",
                             Query("removed", "", "", "", "", "", "", "company").dump());
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(ResultIds(found.Json()), std::set<std::int64_t> { id });
    ASSERT_EQ(ServerCommand(m_data, { "users", "list" }, &listed), 0);
    EXPECT_EQ(listed.find("ACME/ann"), std::string::npos) << listed;

    // An account that is not there is named in the refusal; nothing changes.
    for (const std::vector<std::string>& command :
         { std::vector<std::string> { "users", "disable", "--company", "ACME", "--user", "ann" },
           std::vector<std::string> { "users", "enable", "--company", "NOBODY", "--user", "jdoe" },
           std::vector<std::string> { "users", "remove", "--company", "ACME", "--user", "ann" } }) {
        std::string output;
        EXPECT_NE(ServerCommand(m_data, command, &output), 0) << command[1];
        EXPECT_NE(output.find("no account"), std::string::npos) << output;
    }
    std::string output;
    EXPECT_NE(ServerCommand(m_data, { "password", "--company", "ACME", "--user", "ann" }, &output, "pw\n"), 0);
    EXPECT_NE(output.find("no account ACME/ann"), std::string::npos) << output;
}

// A data folder (or database) from before accounts could be disabled is brought up to date in
// place: its accounts still sign in, and can be disabled.
TEST_F(WarehouseServerTest, RecordsFromBeforeDisabledAccountsAreUpgradedInPlace)
{
    ASSERT_EQ(Send("GET", "/api/status", kJdoe).status, 200);
    m_server.reset();
    const std::vector<std::string> database = DatabaseArgs(m_data);
    const std::string drop = "ALTER TABLE accounts DROP COLUMN disabled";
    if (database.empty()) {
        ASSERT_EQ(RunCommand({ "python3", "-c",
                               "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\nc.execute(sys.argv[2])\n"
                               "c.commit()",
                               m_data + "/warehouse.db", drop }),
                  0);
    } else {
        ASSERT_EQ(RunCommand({ "psql", "-qX", database[1], "-c", drop }), 0);
    }
    Start();
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 200);
    ASSERT_EQ(ServerCommand(m_data, { "users", "disable", "--company", "ACME", "--user", "jdoe" }), 0);
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 401);
    EXPECT_EQ(Send("GET", "/api/status", kAnn).status, 200);
}

// A backup taken while the server serves and uploads go on restores into a new data folder with
// every claim archive, document and auxiliary file the same to the byte, every listed claim
// with its file, and the same certificate.
TEST_F(WarehouseServerTest, ABackupTakenWhileServingRestoresEveryFileByteForByte)
{
    std::map<std::string, std::pair<std::string, std::string>> files; // path -> (credentials, bytes)
    for (int i = 0; i < 6; ++i) {
        const std::string& who = i % 3 == 2 ? kEve : kJdoe;
        const std::string path = "/api/claims/" + std::to_string(NewClaimId(who));
        const std::string archive
            = MakeZip("claim" + std::to_string(i) + ".txt", Repeat(std::to_string(i), 50'000 + i));
        const std::string document
            = ClaimDocument(i + 1, "Insured" + std::to_string(i), "Adj", "P-" + std::to_string(i),
                            "C-" + std::to_string(i), "2024-02-0" + std::to_string(i + 1))
                  .dump();
        ASSERT_EQ(Send("PUT", path + ".kvz", who, archive).status, 200);
        ASSERT_EQ(Send("PUT", path + ".json", who, document).status, 200);
        files[path + ".kvz"] = { who, archive };
        files[path + ".json"] = { who, document };
    }
    for (const auto& [kind, who] : { std::pair { "PHB", kJdoe }, std::pair { "FEE", kEve } }) {
        const std::string aux = MakeZip(std::string(kind) + ".DB", std::string("auxiliary ") + kind);
        ASSERT_EQ(Send("PUT", std::string("/api/aux/") + kind, who, aux).status, 200);
        files[std::string("/api/aux/") + kind] = { who, aux };
    }
    std::string fingerprint;
    ASSERT_EQ(RunCommand({ kServer, "--data", m_data, "fingerprint" }, &fingerprint), 0);

    // Ann keeps uploading while the backup runs: new claims, and new versions of one claim.
    const std::int64_t replaced = NewClaimId(kAnn);
    std::atomic<bool> backedUp { false };
    std::thread uploads([&] {
        for (int i = 0; i < 40 && !backedUp; ++i) {
            const std::int64_t id = i % 2 ? replaced : NewClaimId(kAnn);
            Send("PUT", "/api/claims/" + std::to_string(id) + ".json", kAnn,
                 ClaimDocument(100 + i, "During", "", "", "", "2024-01-01").dump());
        }
    });
    const std::string backup = m_tree.Path("backup");
    std::string output;
    const int backupCode = ServerCommand(m_data, { "backup", backup }, &output);
    backedUp = true;
    uploads.join();
    ASSERT_EQ(backupCode, 0) << output;
    EXPECT_NE(ServerCommand(m_data, { "backup", backup }), 0) << "a second backup into the same folder";

    m_server.reset();
    std::filesystem::remove_all(m_data);
    const std::string restored = m_tree.Path("restored");
    ASSERT_EQ(ServerCommand(restored, { "restore", backup }, &output), 0) << output;
    m_data = restored;
    Start();
    for (const auto& [path, expected] : files) {
        const Reply reply = Send("GET", path, expected.first);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_TRUE(reply.body == expected.second) << path << " came back changed";
    }
    // What Ann's list shows is there, each document with its listed version.
    const Reply listed = Send("GET", "/api/claims/", kAnn);
    ASSERT_EQ(listed.status, 200);
    for (const json& claim : listed.Json()) {
        const Reply document
            = Send("GET", "/api/claims/" + std::to_string(claim.at("id").get<std::int64_t>()) + ".json", kAnn);
        ASSERT_EQ(document.status, 200) << claim.dump();
        EXPECT_EQ(document.Json().at("claim_version"), claim.at("version"));
    }
    std::string restoredFingerprint;
    ASSERT_EQ(RunCommand({ kServer, "--data", restored, "fingerprint" }, &restoredFingerprint), 0);
    EXPECT_EQ(restoredFingerprint, fingerprint);

    // A restore never overwrites a data folder that holds something, unless told to.
    m_server.reset();
    EXPECT_NE(ServerCommand(restored, { "restore", backup }, &output), 0);
    EXPECT_NE(output.find("not empty"), std::string::npos) << output;
    ASSERT_EQ(ServerCommand(restored, { "restore", backup, "--force" }, &output), 0) << output;
    Start();
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kJdoe).body, files["/api/aux/PHB"].second);
}

TEST_F(WarehouseServerTest, HealthAnswersWithoutSignInAndTellsWhenTheStoreIsOutOfReach)
{
    for (int i = 0; i < 2; ++i) { // on PostgreSQL each of the two servers
        const Reply healthy = Send("GET", "/health", "");
        EXPECT_EQ(healthy.status, 200) << healthy.body;
        EXPECT_EQ(healthy.Json(), (json { { "status", "ok" } }));
    }
    EXPECT_EQ(Send("POST", "/health", "", std::string("x")).status, 404);
    // The store folder gone (an unmounted share, say): no file can be made there.
    std::filesystem::rename(m_data + "/store", m_data + "/store-away");
    for (int i = 0; i < 2; ++i) {
        const Reply broken = Send("GET", "/health", "");
        EXPECT_EQ(broken.status, 503) << broken.body;
        EXPECT_TRUE(json::parse(broken.body, nullptr, false).contains("msg")) << broken.body;
    }
    std::filesystem::rename(m_data + "/store-away", m_data + "/store");
    EXPECT_EQ(Send("GET", "/health", "").status, 200);
}

TEST_F(WarehouseServerTest, AConfigurationFileGivesTheOptionsAndTheCommandLineWins)
{
    const std::vector<std::string> database = DatabaseArgs(m_data);
    std::string config = "# the warehouse of the tests\n\ndata = " + m_data + "\n  max-unused-claim-ids = 2  \n";
    if (!database.empty()) {
        config += "database = \"" + database[1] + "\"\n";
    }
    const std::string file = m_tree.Write("warehouse.conf", config);
    std::string listed;
    ASSERT_EQ(RunCommand({ kServer, "--config", file, "users", "list" }, &listed), 0);
    EXPECT_NE(listed.find("ACME/jdoe"), std::string::npos) << listed;

    m_server = std::make_unique<ServerProcess>(m_data, std::vector<std::string> { "--config", file });
    ASSERT_FALSE(m_server->Base().empty());
    EXPECT_GT(NewClaimId(kEve), 0);
    EXPECT_GT(NewClaimId(kEve), 0);
    EXPECT_EQ(Send("POST", "/api/sequences/claims", kEve, std::string()).status, 429);

    m_server = std::make_unique<ServerProcess>(
        m_data, std::vector<std::string> { "--config", file, "--max-unused-claim-ids", "3" });
    ASSERT_FALSE(m_server->Base().empty());
    EXPECT_GT(NewClaimId(kEve), 0);
    EXPECT_EQ(Send("POST", "/api/sequences/claims", kEve, std::string()).status, 429);

    struct Case
    {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        { "data = " + m_data + "\nmax-conections = 5\n", "bad.conf:2: unknown key \"max-conections\"" },
        { "# limits\nmax-connections = none\n", "bad.conf:2: bad value for \"max-connections\"" },
        { "max-connections = 0\n", "bad.conf:1: bad value for \"max-connections\"" },
        { "listen 127.0.0.1:0\n", "bad.conf:1: \"key = value\" expected" },
        { "listen = 127.0.0.1:0\nlisten = 127.0.0.1:1\n", "bad.conf:2: \"listen\" was given already on line 1" },
    };
    for (const Case& c : cases) {
        const std::string bad = m_tree.Write("bad.conf", c.text);
        std::string output;
        EXPECT_NE(RunCommand({ "bash", "-c", "\"$@\" 2>&1", "sh", kServer, "--config", bad, "--data", m_data,
                               "--listen", "127.0.0.1:0" },
                             &output),
                  0)
            << c.text;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

// A request refused from its head is not held open by a body that comes a byte at a time, and an
// accepted body far below the least rate is cut off, whether it would go to memory or to disk.
TEST_F(WarehouseServerTest, SlowBodiesAreNotWaitedFor)
{
    const json seen = HostileReport(m_server->Base(), "45", "slow_body");
    ASSERT_TRUE(seen.contains("slow_body_closed")) << seen.dump();
    EXPECT_EQ(seen["slow_body_closed"].size(), 2u);
    for (const json& when : seen["slow_body_closed"]) {
        EXPECT_FALSE(when.is_null()) << "a body at 1 byte a second was taken in for 45 seconds";
    }
    EXPECT_EQ(Send("GET", "/api/status", kEve).status, 200);
}

// Connections that never complete a request, from a few addresses, cannot take every slot: with
// the default limits a workstation from another address signs in while they keep coming.
TEST_F(WarehouseServerTest, ACrowdOfIdleConnectionsLeavesRoomForOthers)
{
    const std::string port = m_server->Base().substr(m_server->Base().rfind(':') + 1);
    ChildProcess hostile(
        { "python3", WH_SOURCE_DIR "/tests/server/hostile_client.py", "127.0.0.1", port, "20", kEve, "crowd" });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::vector<std::string> patient { "--max-time", "6" };
    for (int round = 0; round < 8; ++round) {
        EXPECT_EQ(Send("GET", "/api/status", kJdoe, std::nullopt, patient).status, 200) << "sign-in " << round;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string report = hostile.WaitForLine("{", 90000);
    ASSERT_FALSE(report.empty()) << "the hostile client gave no report";
    const json seen = json::parse(report);
    ASSERT_TRUE(seen.contains("crowd_opened")) << report;
    int opened = 0;
    for (const json& count : seen["crowd_opened"]) {
        opened += count.get<int>();
    }
    EXPECT_GE(opened, 1024) << "the crowd never stood";
}

// JSON bodies wait in memory until they are whole: one user holding many of them half-sent gets
// only a share of the memory for them (an eighth of the server's), the others are refused with
// 503 before their bodies are read, and what was held is given back.
TEST_F(WarehouseServerTest, BodiesHeldInMemoryGetOnlyAFairShare)
{
    struct Case
    {
        std::vector<std::string> options;
        long taken; // bodies of 1 MiB in an eighth of the budget
    };
    const Case cases[] = {
        { {}, 8 }, // 64 MiB
        { { "--max-buffered-body-bytes", std::to_string(16 << 20) }, 2 },
    };
    for (const Case& c : cases) {
        m_server = std::make_unique<ServerProcess>(m_data, c.options);
        ASSERT_FALSE(m_server->Base().empty());
        const json seen = HostileReport(m_server->Base(), "5", "budget");
        ASSERT_TRUE(seen.contains("budget_status")) << seen.dump();
        const std::vector<int> statuses = seen["budget_status"].get<std::vector<int>>();
        ASSERT_EQ(statuses.size(), 16u);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), c.taken) << seen.dump();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 16 - c.taken) << seen.dump();
        // The share held is given back: the same user searches again, and so does another.
        const std::string query = json { { "claim_num", "x" } }.dump();
        EXPECT_EQ(Send("POST", "/api/claims/search", kEve, query).status, 200);
        EXPECT_EQ(Send("POST", "/api/claims/search", kJdoe, query).status, 200);
    }
}

// Searches hold only their share of the workers: while 32 clients search without pause, each
// search running for seconds, sign-ins and lists are answered at once.
TEST_F(WarehouseServerTest, SignInsDoNotWaitBehindSearches)
{
    if (!PostgresHost().empty()) {
        GTEST_SKIP() << "the slow claims are written straight into the SQLite records";
    }
    // Claims with long claim numbers that a search for a long number almost matches everywhere,
    // written straight into the records: each search then takes seconds.
    m_server.reset();
    const std::string fill = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
company = db.execute("SELECT id FROM companies WHERE name = 'OTHER'").fetchone()[0]
for _ in range(20000):
    claim = db.execute("INSERT INTO claim_ids (company, issued) VALUES (?, '2024-01-01')", (company,)).lastrowid
    db.execute("INSERT INTO claims (id, company, has_document, version, claim_num, date_first_uploaded, "
               "date_last_uploaded) VALUES (?, ?, 1, 1, ?, '2024-01-01', '2024-01-01')", (claim, company, "a" * 255))
db.commit()
)py";
    ASSERT_EQ(RunCommand({ "python3", "-c", fill, m_data + "/warehouse.db" }), 0);
    Start();
    const std::string search
        = json { { "claim_num", std::string(254, 'a') + "b" }, { "option", { { "search_scope", "company" } } } }.dump();
    const std::string port = m_server->Base().substr(m_server->Base().rfind(':') + 1);
    ChildProcess hostile(
        { "python3", WH_SOURCE_DIR "/tests/server/hostile_client.py", "127.0.0.1", port, "25", kEve, "searchers" },
        { "SEARCH=" + search });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::vector<std::string> patient { "--max-time", "10" };
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(Send("GET", "/api/status", kJdoe, std::nullopt, patient).status, 200) << "sign-in " << round;
        EXPECT_EQ(Send("GET", "/api/claims/", kJdoe, std::nullopt, patient).status, 200) << "list " << round;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string report = hostile.WaitForLine("{", 120000);
    ASSERT_FALSE(report.empty()) << "the hostile client gave no report";
    const json seen = json::parse(report);
    ASSERT_TRUE(seen.contains("search_status") && !seen["search_status"].empty()) << report;
    // The searches ran: a search that runs out of its time gets 503, and a searcher that waited
    // its turn for 10 seconds gave up (0); none was refused otherwise.
    int answered = 0;
    for (const json& status : seen["search_status"]) {
        EXPECT_TRUE(status == 200 || status == 503 || status == 0) << status;
        answered += status == 200 || status == 503 ? 1 : 0;
    }
    EXPECT_GT(answered, 0) << report;
}

} // namespace
