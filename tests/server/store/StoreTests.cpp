// The records of warehouse-server: servers sharing one store, limits that hold across them, records
// of an older version upgraded, and the health check of the store.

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

// Several server processes over one store and one data folder serve one warehouse: ids drawn at
// once through either are never the same, an upload through one is there, whole, through the
// other, and companies stay apart. (On PostgreSQL the fixture's own requests already go to two
// processes in turn.)
TEST_F(WarehouseServerTest, ServersSharingOneStoreServeOneWarehouse)
{
    ServerGroup other(m_data);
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
    m_server = std::make_unique<ServerGroup>(m_data, limit);
    ServerGroup other(m_data, limit);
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

} // namespace
