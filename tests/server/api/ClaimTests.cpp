// The claim requests of warehouse-server: the claim id sequence, archives and documents, the
// search, the auxiliary files, and the refusals of bad input, JSON bodies and archives.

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

#include "server/support/ServerTestSupport.h"

using namespace wh::servertest;

namespace {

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
    // Builds about 6 MiB (6 * 1024 * 1024 = 6291456 bytes) of comma-separated numbers that vary
    // from step to step; for example, i = 1 gives "7919," and i = 13 gives 102947 % 100003 = 2944,
    // so "2944,".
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

    // ClaimDocument's first argument is the claim_version that the list reports, so this upload
    // moves the listed version from 0 to 3.
    const std::string first = ClaimDocument(3, "Smith", "Jones", "P-9", "CN/1", "2024-03-05").dump();
    const Reply putDocument = Send("PUT", path + ".json", kJdoe, first);
    EXPECT_EQ(putDocument.status, 200);
    EXPECT_FALSE(putDocument.body.empty());
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), (json::array({ { { "id", id }, { "version", 3 } } })));

    const Reply archiveBack = Send("GET", path + ".kvz", kJdoe);
    EXPECT_EQ(archiveBack.status, 200);
    // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print megabytes of
    // archive into the log.
    EXPECT_TRUE(archiveBack.body == archive) << "the archive came back changed";
    // The document must come back exactly as sent, byte for byte; the indented dump(2) below
    // checks that the server keeps the client's layout instead of writing out its own.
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
    // The list is kept per user, but the version shown is the claim's latest, so both uploaders
    // now see 5.
    EXPECT_EQ(Send("GET", "/api/claims/", kAnn).Json(), (json::array({ { { "id", id }, { "version", 5 } } })));
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), (json::array({ { { "id", id }, { "version", 5 } } })));
}

// Everything of kJdoe's company is stored first (archive, document and an auxiliary file), then
// kEve of another company tries to read, overwrite, search and list it.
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
        // Swaps the unissued id in its message for the real id; the two messages must then agree
        // word for word.
        unissuedMsg.replace(unissuedMsg.find(never), never.size(), theirs);
        EXPECT_EQ(put.Json().at("msg"), unissuedMsg) << suffix;
    }
    // kEve's refused uploads left kJdoe's archive and document (version 1) unchanged.
    EXPECT_EQ(Send("GET", path + ".kvz", kJdoe).body, archive);
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json().at(0).at("version"), 1);

    const Reply search
        = Send("POST", "/api/claims/search", kEve, Query("smith", "", "", "", "", "", "", "company").dump());
    EXPECT_EQ(search.Json(), (json { { "total", 0 }, { "results", json::array() } }));
    EXPECT_EQ(Send("GET", "/api/aux/", kEve).Json(), json::array());
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kEve).status, 404);
}

// Seeds four claims per test, and later tests address them by index into m_ids. Rows 0 and 1 are
// kJdoe's, row 2 belongs to kAnn of the same company, and row 3 belongs to kEve's company, so row
// 3 never appears in kJdoe's searches.
class WarehouseSearchTest : public WarehouseServerTest
{
protected:
    void SetUp() override
    {
        WarehouseServerTest::SetUp();
        // Holds a pointer to the credential constant, so the rows can be written as one braced
        // array.
        struct Row
        {
            const std::string* user;
            json document;
        };
        // Row 0 is the only row given a seventh date, and it is the only row the closing-date
        // search finds.
        const Row rows[] = {
            { &kJdoe, ClaimDocument(1, "Smith", "Jones", "P-1001", "CN-2024-001", "2024-03-05", "2024-04-01") },
            { &kJdoe, ClaimDocument(1, "Smithers", "Brown", "HO-77-1001", "CN-2024-002", "2024-06-10") },
            { &kAnn, ClaimDocument(1, "Blacksmith", "Jonas", "P-2002", "XY-9", "2023-12-31") },
            { &kEve, ClaimDocument(1, "Smith", "Jones", "P-1001", "CN-2024-001", "2024-03-05") },
        };
        for (const Row& row : rows) {
            // A failed ASSERT_EQ only returns from SetUp, so m_ids can be shorter than four after
            // a failure.
            const std::int64_t id = NewClaimId(*row.user);
            ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(id) + ".json", *row.user, row.document.dump()).status,
                      200);
            m_ids.push_back(id);
        }
    }

    // Posts the query and parses the reply with exceptions turned off. A reply that is not JSON
    // therefore yields a discarded value instead of throwing, while the status check still records
    // the failure.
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
    // Query takes insured, adjuster, policy, claim number, date kind, from, to and scope, in that
    // order. For example, "smi" finds Smith and Smithers but not Blacksmith, because names match
    // only as prefixes. "1001" finds both P-1001 and HO-77-1001, because numbers match anywhere.
    // "smithe", "b", "ho-" and "002" together narrow the result to row 1 alone.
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
    // Each case runs as kJdoe. None of these results comes near the cap of fifty, so total must
    // equal the number of expected ids.
    for (const Case& c : cases) {
        const json answer = Search(kJdoe, c.query);
        std::set<std::int64_t> expected;
        for (const int row : c.rows) {
            expected.insert(m_ids[row]);
        }
        EXPECT_EQ(ResultIds(answer), expected) << c.what;
        EXPECT_EQ(answer.at("total"), expected.size()) << c.what;
    }
    // User scope for kAnn yields only row 2, the one claim she uploaded.
    EXPECT_EQ(ResultIds(Search(kAnn, Query("", "", "", "", "", "", "", "user"))), std::set<std::int64_t> { m_ids[2] });
}

TEST_F(WarehouseSearchTest, ResultsCarryTheListedMembers)
{
    // Only row 0 fits both filters: row 1's adjuster is Brown, and Blacksmith in row 2 does not
    // start with "smith".
    const json answer = Search(kJdoe, Query("smith", "jones", "", "", "", "", "", "company"));
    ASSERT_EQ(answer.at("results").size(), 1u);
    // The expected object lists every member allowed. The city, state, zip code and date of loss
    // come from ClaimDocument even though the call passes no such values, and any extra member
    // would fail the comparison.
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
    // Fifty-three matching claims are uploaded by kAnn and then searched by kJdoe with company
    // scope, so the rows come from a colleague's uploads.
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
    // Both sets are ordered, as std::includes requires, so every one of the fifty returned ids
    // must be one of the stored ones.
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
    // kAnn's upload appears in kJdoe's list, so, unlike the claim list, auxiliary files are shared
    // across the company.
    EXPECT_EQ(Send("PUT", "/api/aux/FEE", kAnn, fees).status, 200);

    const json list = Send("GET", "/api/aux/", kJdoe).Json();
    ASSERT_EQ(list.size(), 2u);
    std::set<std::string> types;
    for (const json& entry : list) {
        types.insert(entry.at("type").get<std::string>());
        const std::string date = entry.at("date_modified").get<std::string>();
        ASSERT_GE(date.size(), 10u);
        std::tm parts {};
        // Only the first ten characters must parse as YYYY-MM-DD; strptime returns nullptr when
        // they do not.
        EXPECT_NE(strptime(date.substr(0, 10).c_str(), "%Y-%m-%d", &parts), nullptr) << date;
    }
    EXPECT_EQ(types, (std::set<std::string> { "PHB", "FEE" }));
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kAnn).body, phoneBook);
    EXPECT_EQ(Send("GET", "/api/aux/FEE", kJdoe).body, fees);
    // A kind that nobody has uploaded is a 404, just like the unknown code XYZ below.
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
        // std::nullopt marks a request sent without a body.
        std::optional<std::string> body;
        int status;
    };
    // 99999999999 is above 2147483647, so an id of that form gets 400. The well-formed but
    // unissued 999999 gets 404 instead. The size cases count characters rather than bytes:
    // "\xc3\xa9" is two bytes, so 256 of them is 512 bytes and is refused, while the 255 used
    // further down (510 bytes) are accepted. A 2 MB member is refused as too large (413), and a
    // 256-character one as bad input (400).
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
    // Every case must be refused with its own status and a refusal body, and the server must keep
    // answering after each one.
    for (const Case& c : cases) {
        const Reply reply = Send(c.method, c.path, kJdoe, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_TRUE(reply.IsRefusal()) << c.what << ": " << reply.body;
    }
    // Nothing of the refused uploads was kept.
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).Json(), json::array());
    EXPECT_EQ(Send("GET", "/api/aux/", kJdoe).Json(), json::array());
    // The server still answers /api/status after all the refusals above.
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 200);

    // The longest members the product's tables can hold still go in and are found, accents and all.
    const std::string longest = Repeat("\xc3\xa9", 255);
    const json document { { "claim_version", 1 },
                          { "claimnumber", std::string(255, '7') },
                          { "prim_ins_lastname", longest } };
    ASSERT_EQ(Send("PUT", claim + ".json", kJdoe, document.dump()).status, 200);
    // The search uses the longest values in full, so it checks that they were stored without being
    // cut.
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
    // Every document case writes to this one claim, so what is left stored shows which upload was
    // the last to succeed.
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
    // Per the counting rule above, 9998 zeros make 9999 values, plus claim_version, for exactly
    // 10000. In the same way, wide("{", most - 1) is exactly at the limit and wide("{", most) is
    // one over it.
    const std::string widestDocument = wide("{\"claim_version\":2,", most - 2);
    // The object and 31 nested arrays make 32 levels; tooDeep uses 32 arrays, which makes 33.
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
    // The NUL bodies are built from explicit lengths, because a plain literal would end the string
    // at the NUL and the byte would never be sent.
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
        // Only the first 200 bytes of a reply are printed, so a failure with a large body does not
        // flood the log.
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 200);
        if (c.status != 200) {
            EXPECT_TRUE(reply.IsRefusal()) << c.what << ": " << reply.body;
        }
    }
    const std::string stored = Send("GET", claim, kJdoe).body;
    // The widest document was the last upload accepted. Neither the 1 MiB document nor anything
    // before a NUL byte or trailing text may have replaced it.
    EXPECT_TRUE(stored == widestDocument)
        << "only the whole objects were stored; got " << stored.size() << " bytes: " << stored.substr(0, 80);
    // White space after the object is no fault.
    ASSERT_EQ(Send("PUT", claim, kJdoe, document + " \r\n\t").status, 200);
    // Trailing white space is kept in the stored document along with the rest.
    EXPECT_EQ(Send("GET", claim, kJdoe).body, document + " \r\n\t");
}

// An archive must be a whole ZIP archive, and no larger than the server takes: a file that only
// starts and ends like one is refused, and so is anything over the cap, announced or not.
TEST_F(WarehouseServerTest, ArchivesAreWholeZipArchivesWithinTheCap)
{
    // Replaces the running server group with one that caps archives at 200000 bytes; the test
    // requires a non-empty Base before sending anything.
    m_server = std::make_unique<ServerGroup>(m_data, std::vector<std::string> { "--max-archive-bytes", "200000" });
    ASSERT_FALSE(m_server->Base().empty());
    // A linear congruential generator with the fixed seed 12345 makes the same noisy bytes on
    // every run, and bits 16 and up of each state are used. Random data does not compress, so the
    // archives keep their size.
    std::string random(150'000, '\0');
    unsigned state = 12345;
    for (char& c : random) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    const std::string small = MakeZip("small.txt", random.substr(0, 50'000));
    const std::string large = MakeZip("large.bin", random + random); // stored: random data does not shrink
    // 300,000 random bytes must give an archive above the 200000-byte cap, or the two cap cases
    // would test nothing.
    ASSERT_GT(large.size(), 200'000u);
    // Four signature bytes plus 18 zero bytes: 22 bytes, an end record that counts no entries.
    const std::string emptyEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    struct Case
    {
        const char* what;
        std::string body;
        std::vector<std::string> curl;
        int status;
    };
    // Cutting out bytes 30 to 59 breaks the first member while keeping the ZIP signatures at both
    // ends. The chunked case sends no length up front, so the cap has to be enforced while the
    // body is still arriving.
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
        // Each case goes to a newly drawn claim id and to the PHB auxiliary file, so both kinds of
        // upload are checked against the same rules.
        for (const std::string& path :
             { "/api/claims/" + std::to_string(NewClaimId(kJdoe)) + ".kvz", std::string("/api/aux/PHB") }) {
            const Reply reply = Send("PUT", path, kJdoe, c.body, c.curl);
            EXPECT_EQ(reply.status, c.status) << c.what << " to " << path << ": " << reply.body;
            if (c.status != 200) {
                EXPECT_TRUE(reply.IsRefusal()) << c.what << ": " << reply.body;
            }
        }
    }
    // The real archive was the first case, and the later refused uploads to PHB did not replace
    // it.
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kJdoe).body, small) << "only the real archive was kept";
}

TEST_F(WarehouseServerTest, ACompanyCannotDrawClaimIdsWithoutEnd)
{
    // Caps each company at three ids that have been drawn but have no claim stored under them.
    m_server = std::make_unique<ServerGroup>(m_data, std::vector<std::string> { "--max-unused-claim-ids", "3" });
    ASSERT_FALSE(m_server->Base().empty());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(NewClaimId(kJdoe));
    }
    const Reply refused = Send("POST", "/api/sequences/claims", kJdoe, std::string());
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(refused.IsRefusal()) << refused.body;
    // The cap is counted per company, so kEve's company can still draw ids.
    EXPECT_GT(NewClaimId(kEve), 0) << "another company draws its own ids";
    // A claim stored under one of them makes room for the next.
    ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(ids[0]) + ".json", kJdoe,
                   ClaimDocument(1, "Smith", "Jones", "P", "C", "2024-01-02").dump())
                  .status,
              200);
    // Storing a document under ids[0] leaves two unused ids, so kAnn, of kJdoe's company, can draw
    // again and gets a higher id.
    EXPECT_GT(NewClaimId(kAnn), ids.back());
}

} // namespace
