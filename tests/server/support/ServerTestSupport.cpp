#include "server/support/ServerTestSupport.h"

#include <csignal>
#include <cstdlib>
#include <signal.h>
#include <functional>

namespace wh::servertest {

std::string PostgresHost()
{
    const char* host = std::getenv("WH_TEST_POSTGRES_HOST");
    return host ? host : "";
}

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
    std::vector<std::string> argv { wh::test::WarehouseServerProgram(),           "--data", dataDir,        "add-user",
                                    "--company",       company,  "--user",       user,
                                    "--password",      password, "--company-id", std::to_string(companyId),
                                    "--region-id",     "20",     "--office-id",  "30",
                                    "--department-id", "40",     "--user-id",    std::to_string(userId) };
    const std::vector<std::string> database = DatabaseArgs(dataDir);
    argv.insert(argv.begin() + 3, database.begin(), database.end());
    return RunCommand(argv);
}

ServerGroup::ServerGroup(const std::string& dataDir, std::vector<std::string> extra)
{
    const std::vector<std::string> database = DatabaseArgs(dataDir);
    wh::test::WarehouseServerProcess::Options options;
    options.extraArgs = database;
    options.extraArgs.insert(options.extraArgs.end(), extra.begin(), extra.end());
    const int count = database.empty() ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        m_servers.push_back(std::make_unique<wh::test::WarehouseServerProcess>(dataDir, options));
        m_bases.push_back(m_servers.back()->BaseUrl());
    }
}

json ClaimDocument(int version, const std::string& insured, const std::string& adjuster, const std::string& policy,
                   const std::string& claimNumber, const std::string& dateOfLoss, const std::string& dateClosed)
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

json HostileReport(const std::string& base, const std::string& seconds, const std::string& attacks,
                   const std::vector<std::string>& env)
{
    const std::string port = base.substr(base.rfind(':') + 1);
    ChildProcess hostile(
        { "python3", WH_SOURCE_DIR "/tests/server/hostile_client.py", "127.0.0.1", port, seconds, kEve, attacks }, env);
    const std::string report = hostile.WaitForLine("{", (std::stoi(seconds) + 60) * 1000);
    return report.empty() ? json() : json::parse(report);
}

int ServerCommand(const std::string& dataDir, const std::vector<std::string>& args, std::string* output,
                  const std::string& input)
{
    std::vector<std::string> argv { "bash", "-c", "printf %s \"$0\" | \"$@\" 2>&1", input, wh::test::WarehouseServerProgram(), "--data", dataDir };
    const std::vector<std::string> database = DatabaseArgs(dataDir);
    argv.insert(argv.end(), database.begin(), database.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, output);
}

namespace {

std::vector<std::string> HoldEnvironment(std::vector<std::string> env)
{
    env.push_back("HOLD=1");
    return env;
}

} // namespace

HeldAttack::HeldAttack(const std::string& base, const std::string& seconds, const std::string& attacks,
                       std::vector<std::string> env)
    : m_seconds(std::stoi(seconds))
    , m_client({ "python3", WH_SOURCE_DIR "/tests/server/hostile_client.py", "127.0.0.1",
                 base.substr(base.rfind(':') + 1), seconds, kEve, attacks },
               HoldEnvironment(std::move(env)))
{
    m_standing = !m_client.WaitForLine("ready", (m_seconds + 60) * 1000).empty();
}

json HeldAttack::End()
{
    ::kill(m_client.Pid(), SIGUSR1);
    const std::string report = m_client.WaitForLine("{", (m_seconds + 60) * 1000);
    return report.empty() ? json() : json::parse(report);
}

} // namespace wh::servertest
