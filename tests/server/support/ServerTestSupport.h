#pragma once

// What the tests of warehouse-server as a real process share: the accounts they sign in as, the
// server they start (one process, or on PostgreSQL two over one database), the fixture that
// speaks to it with curl, and the documents, queries and commands they send.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "common/TempTree.h"
#include "common/WarehouseServerProcess.h"

namespace wh::servertest {

using nlohmann::json;
using wh::test::ChildProcess;
using wh::test::PeakMemoryKiB;
using wh::test::ReadFile;
using wh::test::RunCommand;
using wh::test::TempTree;

inline const std::string kJdoe = "ACME/jdoe:pw one";
inline const std::string kAnn = "acme/Ann:ann-pw";
inline const std::string kEve = "OTHER/eve:pw2";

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
std::string PostgresHost();

// The options that put a data folder's records in a database of its own on the test cluster;
// none for SQLite. The database is made on first use.
std::vector<std::string> DatabaseArgs(const std::string& dataDir);

int AddUser(const std::string& dataDir, const std::string& company, const std::string& user,
            const std::string& password, int companyId, int userId);

// The server of a test, on a free loopback port of its own (wh::test::WarehouseServerProcess).
// On PostgreSQL it is two processes over one database and one data folder, and the requests of a
// test go to each in turn.
class ServerGroup
{
public:
    explicit ServerGroup(const std::string& dataDir, std::vector<std::string> extra = {});
    std::string Base() const { return m_bases.empty() ? std::string() : m_bases[m_next++ % m_bases.size()]; }
    // The first server's process.
    ChildProcess& Process() { return m_servers.front()->Process(); }

private:
    std::vector<std::unique_ptr<wh::test::WarehouseServerProcess>> m_servers;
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
        m_server = std::make_unique<ServerGroup>(m_data);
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
    std::unique_ptr<ServerGroup> m_server;
    std::atomic<int> m_requests { 0 };
};

json ClaimDocument(int version, const std::string& insured, const std::string& adjuster, const std::string& policy,
                   const std::string& claimNumber, const std::string& dateOfLoss, const std::string& dateClosed = "");

json Query(const std::string& insured, const std::string& adjuster, const std::string& policy,
           const std::string& claimNumber, const std::string& dateKind, const std::string& start,
           const std::string& end, const std::string& scope);

std::string Repeat(const std::string& piece, int times);

std::set<std::int64_t> ResultIds(const json& answer);

// The hostile client's report on a set of its attacks, once it has run them.
json HostileReport(const std::string& base, const std::string& seconds, const std::string& attacks,
                   const std::vector<std::string>& env = {});

// A command of warehouse-server on a data folder (with its database on PostgreSQL); standard
// output and error both go to `output`.
int ServerCommand(const std::string& dataDir, const std::vector<std::string>& args, std::string* output = nullptr,
                  const std::string& input = "");

// The hostile client (tests/server/hostile_client.py) running `attacks` against the server at
// `base`, for `seconds` at least and then until End: the constructor returns once the client has
// said that its attacks stand, so that what a test does next happens under them.
class HeldAttack
{
public:
    HeldAttack(const std::string& base, const std::string& seconds, const std::string& attacks,
               std::vector<std::string> env = {});
    // False when the client never said its attacks stand (within a minute of their start).
    bool Standing() const { return m_standing; }
    // Lets the attacks end (once `seconds` are past) and returns the client's report, or null
    // when none came.
    json End();

private:
    int m_seconds;
    ChildProcess m_client;
    bool m_standing = false;
};

} // namespace wh::servertest
