// warehouse-server under attack by the hostile client (tests/server/hostile_client.py): idle and
// slow connections, bodies held in memory, searches without pause. Each test waits for the
// client's "ready" line, printed once its attack stands, and ends the attack when done.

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

// While a hostile client holds connections idle, drips request heads, floods headers, announces
// huge bodies, sends deep JSON and long patterns as a signed-in user of another company and
// guesses passwords, a well-behaved workstation still signs in, lists and uploads, and the server
// stays small. Each attack comes from a loopback address of its own.
TEST_F(WarehouseServerTest, AHostileClientNeitherStopsNorStarvesTheOthers)
{
    m_server
        = std::make_unique<ServerGroup>(m_data, std::vector<std::string> { "--max-connections-per-address", "32" });
    ASSERT_FALSE(m_server->Base().empty());
    const std::string archive = MakeZip("claim.txt", std::string(200'000, 'c'));
    HeldAttack hostile(m_server->Base(), "14", "default");
    ASSERT_TRUE(hostile.Standing()) << "the hostile client's attacks never stood";

    const std::vector<std::string> patient { "--max-time", "5" };
    std::vector<std::int64_t> stored;
    for (int round = 0; round < 8; ++round) {
        if (round > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1)); // the rounds spread over the attacks
        }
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

    const json seen = hostile.End();
    ASSERT_FALSE(seen.is_null()) << "the hostile client gave no report";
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
    // The crowd stands once each of its connections is opened; the sign-ins come while it keeps
    // coming back.
    HeldAttack hostile(m_server->Base(), "20", "crowd");
    ASSERT_TRUE(hostile.Standing()) << "the crowd never stood";
    const std::vector<std::string> patient { "--max-time", "6" };
    for (int round = 0; round < 8; ++round) {
        EXPECT_EQ(Send("GET", "/api/status", kJdoe, std::nullopt, patient).status, 200) << "sign-in " << round;
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the rounds spread over the attack
    }
    const json seen = hostile.End();
    ASSERT_FALSE(seen.is_null()) << "the hostile client gave no report";
    const std::string report = seen.dump();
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
        m_server = std::make_unique<ServerGroup>(m_data, c.options);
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
    // The searchers stand once each has sent its first search.
    HeldAttack hostile(m_server->Base(), "25", "searchers", { "SEARCH=" + search });
    ASSERT_TRUE(hostile.Standing()) << "the searchers never stood";
    const std::vector<std::string> patient { "--max-time", "10" };
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(Send("GET", "/api/status", kJdoe, std::nullopt, patient).status, 200) << "sign-in " << round;
        EXPECT_EQ(Send("GET", "/api/claims/", kJdoe, std::nullopt, patient).status, 200) << "list " << round;
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the rounds spread over the attack
    }
    const json seen = hostile.End();
    ASSERT_FALSE(seen.is_null()) << "the hostile client gave no report";
    const std::string report = seen.dump();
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
