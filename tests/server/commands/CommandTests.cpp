// The commands of warehouse-server: the account commands, the password typed on a terminal, the
// private data folder, backup and restore, and the configuration file.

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

// AddUser takes the data folder, company, user, password, company id and user id, and returns 0
// once the account is made. A company name must keep the id it first got, and an id must keep its
// name. The last call shows that company names match without regard to case, so "acme" with id 10
// joins ACME.
TEST(WarehouseServerAccounts, AddUserRefusesClashingCompanyIdsAndUnusableNames)
{
    TempTree tree;
    const std::string data = tree.Path("data");
    // ASSERT rather than EXPECT, because each refusal below only means something once ACME holds
    // id 10.
    ASSERT_EQ(AddUser(data, "ACME", "jdoe", "pw", 10, 7), 0);
    EXPECT_NE(AddUser(data, "ACME", "ann", "pw", 12, 8), 0); // ACME is company 10
    EXPECT_NE(AddUser(data, "OTHER", "eve", "pw", 10, 9), 0); // 10 is ACME's
    EXPECT_NE(AddUser(data, "A/B", "eve", "pw", 13, 9), 0); // "/" ends the company in the sign-in name
    EXPECT_NE(AddUser(data, "CO", "e:ve", "pw", 14, 9), 0); // ":" ends the user name
    EXPECT_EQ(AddUser(data, "acme", "ann", "pw", 10, 8), 0); // the same company, written otherwise
}

// Nothing of the warehouse is readable by other local users: the data folder, the database with
// its journal files and the stored blobs.
TEST_F(WarehouseServerTest, TheDataFolderAndEverythingInItAreTheOwnersAlone)
{
    // The upload paths name a claim id, so one is issued for jdoe first.
    const std::int64_t id = NewClaimId(kJdoe);
    // A claim archive and an auxiliary file make the server write blobs, so the walk below has
    // more to check than the database.
    ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(id) + ".kvz", kJdoe, MakeZip("a.txt", "x")).status, 200);
    ASSERT_EQ(Send("PUT", "/api/aux/PHB", kJdoe, MakeZip("b.txt", "y")).status, 200);
    int checked = 0;
    // Masking with perms::all drops the set-id and sticky bits, and the rest must be exactly
    // owner_all. For example, 0700 passes while 0750 or 0711 fail.
    EXPECT_EQ(std::filesystem::status(m_data).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_data)) {
        const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
        // symlink_status judges each entry by its own bits, not by those of whatever a link points
        // to.
        EXPECT_EQ(entry.symlink_status().permissions() & others, std::filesystem::perms::none) << entry.path();
        ++checked;
    }
    // With no PostgreSQL host the SQLite database, its -wal journal and the blobs all sit in the
    // folder, so at least five entries must have been walked. With PostgreSQL only the blobs are
    // local, hence the floor of three.
    if (PostgresHost().empty()) {
        EXPECT_GE(checked, 5) << "the database, its journal and the blobs should all have been looked at";
        EXPECT_TRUE(std::filesystem::exists(m_data + "/warehouse.db-wal"));
    } else {
        EXPECT_GE(checked, 3) << "the blobs should all have been looked at";
    }
}

TEST(WarehouseServerAccounts, AddUserTakesThePasswordFromStandardInput)
{
    TempTree tree;
    const std::string data = tree.Path("data");
    const std::vector<std::string> database = DatabaseArgs(data);
    // When DatabaseArgs is not empty, its second element is the value for --database, and it is
    // wrapped in single quotes for the shell.
    const std::string store = database.empty() ? std::string() : "--database '" + database[1] + "' ";
    // Under bash -c the program arrives as $0 and the data folder as $1, so neither path is parsed
    // by the shell. printf supplies the single line "from stdin" as the password.
    const std::string script = "printf 'from stdin\\n' | \"$0\" --data \"$1\" " + store
        + "add-user --company ACME --user jdoe --company-id 10 --region-id 20 --office-id 30 --department-id 40 "
          "--user-id 7";
    ASSERT_EQ(RunCommand({ "bash", "-c", script, wh::test::WarehouseServerProgram(), data }), 0);
    // Without a line on standard input there is no password, and no account.
    EXPECT_NE(RunCommand({ "bash", "-c",
                           "\"$0\" --data \"$1\" " + store
                               + "add-user --company ACME --user ann --company-id 10 --region-id 20 --office-id 30 "
                                 "--department-id 40 --user-id 8 </dev/null",
                           wh::test::WarehouseServerProgram(), data }),
              0);
    // An empty Base() means the server did not come up, and the sign-ins below would then prove
    // nothing.
    ServerGroup server(data);
    ASSERT_FALSE(server.Base().empty());
    std::string code;
    // curl prints only the HTTP status into code, and -k accepts the server's own certificate. The
    // password is the stdin line without its newline.
    RunCommand({ "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "ACME/jdoe:from stdin",
                 server.Base() + "/api/status" },
               &code);
    EXPECT_EQ(code, "200");
    RunCommand(
        { "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-u", "ACME/ann:", server.Base() + "/api/status" },
        &code);
    // ann was never made, so her sign-in gets the 401 of any unknown account.
    EXPECT_EQ(code, "401");
}

// A person typing the password of add-user at a terminal sees no echo of it, must type it twice
// alike, and gets the terminal back with its echo however the command ends.
TEST(WarehouseServerAccounts, ATypedPasswordIsNotEchoedAndTheTerminalIsPutBack)
{
    TempTree tree;
    const std::string data = tree.Path("data");
    std::vector<std::string> addUser { wh::test::WarehouseServerProgram(), "--data", data };
    const std::vector<std::string> database = DatabaseArgs(data);
    // The database options go between --data and the command name, as in the shell form of the
    // previous test.
    addUser.insert(addUser.end(), database.begin(), database.end());
    for (const char* option : { "add-user", "--company", "ACME", "--user", "jdoe", "--company-id", "10", "--region-id",
                                "20", "--office-id", "30", "--department-id", "40", "--user-id", "7" }) {
        addUser.emplace_back(option);
    }
    // type runs the add-user command through type_password.py in the given mode with the given
    // password. It parses the JSON report the helper prints, with parse exceptions turned off.
    const auto type = [&](const std::string& mode, const std::string& password) {
        std::vector<std::string> argv { "python3", WH_SOURCE_DIR "/tests/server/type_password.py", mode, password };
        argv.insert(argv.end(), addUser.begin(), addUser.end());
        std::string output;
        EXPECT_EQ(RunCommand(argv, &output), 0) << output;
        return json::parse(output, nullptr, false);
    };

    // In "differ" mode the two typings do not match: the code must be nonzero, and "echoes" must
    // show the echo was restored afterwards.
    const json differ = type("differ", "first try");
    EXPECT_NE(differ.value("code", 0), 0) << differ.dump();
    EXPECT_TRUE(differ.value("echoes", false)) << "the terminal was left without echo";
    const json interrupted = type("interrupt", "unused");
    // A code of -SIGINT means the command was ended by the interrupt itself, and even then echo
    // must be back.
    EXPECT_EQ(interrupted.value("code", 0), -SIGINT) << interrupted.dump();
    EXPECT_TRUE(interrupted.value("echoes", false)) << "Ctrl-C left the terminal without echo";

    // Only this run may create jdoe; the 401 for "first try" at the end confirms the refused run
    // left no account.
    const json typed = type("same", "typed secret");
    ASSERT_EQ(typed.value("code", -1), 0) << typed.dump();
    // "shown" is what appeared on the terminal: the prompt must be there, and the typed password
    // must not.
    const std::string shown = typed.value("shown", "");
    EXPECT_NE(shown.find("Password: "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("typed secret"), std::string::npos) << "the password was echoed: " << shown;
    EXPECT_TRUE(typed.value("echoes", false));

    ServerGroup server(data);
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
    // Each account is one tab-separated line: company/user, then the company, region, office,
    // department and user ids, then its state.
    ASSERT_EQ(ServerCommand(m_data, { "users", "list" }, &listed), 0) << listed;
    EXPECT_NE(listed.find("ACME/jdoe\t10\t20\t30\t40\t7\tenabled\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("ACME/ann\t10\t20\t30\t40\t8\tenabled\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("OTHER/eve\t11\t20\t30\t40\t9\tenabled\n"), std::string::npos) << listed;

    // jdoe's password is remembered by the server: disabling still takes effect at once, and the
    // refusal is the very one of an account that does not exist.
    ASSERT_EQ(Send("GET", "/api/status", kJdoe).status, 200);
    // The reply for an account that does not exist is kept so the refusal of a disabled account
    // can be compared with it body for body.
    const Reply unknown = Send("GET", "/api/status", "ACME/nobody:pw one");
    // Company and user are given in other cases here, so the command must match names without
    // regard to case.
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
    // Two requests, as in the loop above, so that on PostgreSQL both servers see the account
    // enabled again.
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 200);

    // A new password from standard input, as add-user takes it; the old one stops working at once.
    ASSERT_EQ(ServerCommand(m_data, { "password", "--company", "ACME", "--user", "jdoe" }, nullptr, "changed pw\n"), 0);
    EXPECT_EQ(Send("GET", "/api/status", kJdoe).status, 401);
    const Reply status = Send("GET", "/api/status", "ACME/jdoe:changed pw");
    EXPECT_EQ(status.status, 200);
    // The id in the status reply is user id 7 from the fixture, so the new password still belongs
    // to the same account.
    EXPECT_EQ(status.Json()["id"], 7);

    // A removed account cannot sign in; the claims it stored stay its company's.
    const std::int64_t id = NewClaimId(kAnn);
    // Ann stores a document with insured name "Removed", which the company-wide search below looks
    // for after she is gone.
    ASSERT_EQ(Send("PUT", "/api/claims/" + std::to_string(id) + ".json", kAnn,
                   ClaimDocument(1, "Removed", "", "", "", "2024-01-01").dump())
                  .status,
              200);
    ASSERT_EQ(ServerCommand(m_data, { "users", "remove", "--company", "ACME", "--user", "ann" }), 0);
    EXPECT_EQ(Send("GET", "/api/status", kAnn).status, 401);
    // jdoe finds ann's claim through a company-scope search, which shows the claim stayed with
    // ACME.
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
        // command[1] names the subcommand in a failure message, and every refusal must say "no
        // account".
        EXPECT_NE(ServerCommand(m_data, command, &output), 0) << command[1];
        EXPECT_NE(output.find("no account"), std::string::npos) << output;
    }
    std::string output;
    // Changing the password of the removed ann fails and names her as company/user.
    EXPECT_NE(ServerCommand(m_data, { "password", "--company", "ACME", "--user", "ann" }, &output, "pw\n"), 0);
    EXPECT_NE(output.find("no account ACME/ann"), std::string::npos) << output;
}

// A backup taken while the server serves and uploads go on restores into a new data folder with
// every claim archive, document and auxiliary file the same to the byte, every listed claim
// with its file, and the same certificate.
TEST_F(WarehouseServerTest, ABackupTakenWhileServingRestoresEveryFileByteForByte)
{
    std::map<std::string, std::pair<std::string, std::string>> files; // path -> (credentials, bytes)
    for (int i = 0; i < 6; ++i) {
        // i % 3 == 2 makes claims 2 and 5 Eve's, in the other company, so the restore must keep
        // both companies' files.
        const std::string& who = i % 3 == 2 ? kEve : kJdoe;
        const std::string path = "/api/claims/" + std::to_string(NewClaimId(who));
        // Each archive repeats its own digit 50'000 + i times, so contents and sizes all differ: i
        // = 3 gives 50'003 threes.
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
    // The certificate fingerprint is taken now so it can be compared with the restored folder's.
    ASSERT_EQ(RunCommand({ wh::test::WarehouseServerProgram(), "--data", m_data, "fingerprint" }, &fingerprint), 0);

    // Ann keeps uploading while the backup runs: new claims, and new versions of one claim.
    const std::int64_t replaced = NewClaimId(kAnn);
    std::atomic<bool> backedUp { false };
    std::thread uploads([&] {
        // The uploads stop after 40 requests or once the backup has returned; their replies are
        // not checked, because they are only there as load.
        for (int i = 0; i < 40 && !backedUp; ++i) {
            const std::int64_t id = i % 2 ? replaced : NewClaimId(kAnn);
            Send("PUT", "/api/claims/" + std::to_string(id) + ".json", kAnn,
                 ClaimDocument(100 + i, "During", "", "", "", "2024-01-01").dump());
        }
    });
    const std::string backup = m_tree.Path("backup");
    std::string output;
    const int backupCode = ServerCommand(m_data, { "backup", backup }, &output);
    // The flag is set before join, so the upload loop ends at its next check.
    backedUp = true;
    uploads.join();
    ASSERT_EQ(backupCode, 0) << output;
    // A second backup into a folder that already holds one must be refused rather than overwrite
    // it.
    EXPECT_NE(ServerCommand(m_data, { "backup", backup }), 0) << "a second backup into the same folder";

    // The server is stopped and the old folder deleted, so the restored server can draw on nothing
    // but the backup.
    m_server.reset();
    std::filesystem::remove_all(m_data);
    const std::string restored = m_tree.Path("restored");
    ASSERT_EQ(ServerCommand(restored, { "restore", backup }, &output), 0) << output;
    // m_data now points at the restored folder, so Start and Send use it.
    m_data = restored;
    Start();
    for (const auto& [path, expected] : files) {
        const Reply reply = Send("GET", path, expected.first);
        EXPECT_EQ(reply.status, 200) << path;
        // The bodies are compared with == inside EXPECT_TRUE, so a mismatch reports the path
        // rather than both bodies.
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
    ASSERT_EQ(RunCommand({ wh::test::WarehouseServerProgram(), "--data", restored, "fingerprint" }, &restoredFingerprint), 0);
    EXPECT_EQ(restoredFingerprint, fingerprint);

    // A restore never overwrites a data folder that holds something, unless told to.
    m_server.reset();
    // The restored folder is not empty, so the restore must refuse and say so.
    EXPECT_NE(ServerCommand(restored, { "restore", backup }, &output), 0);
    EXPECT_NE(output.find("not empty"), std::string::npos) << output;
    ASSERT_EQ(ServerCommand(restored, { "restore", backup, "--force" }, &output), 0) << output;
    Start();
    // After the forced restore, the auxiliary file must read back as it was stored.
    EXPECT_EQ(Send("GET", "/api/aux/PHB", kJdoe).body, files["/api/aux/PHB"].second);
}

TEST_F(WarehouseServerTest, AConfigurationFileGivesTheOptionsAndTheCommandLineWins)
{
    const std::vector<std::string> database = DatabaseArgs(m_data);
    // A comment line, a blank line and spaces around a key and value are all accepted.
    // max-unused-claim-ids is set to 2.
    std::string config = "# the warehouse of the tests\n\ndata = " + m_data + "\n  max-unused-claim-ids = 2  \n";
    if (!database.empty()) {
        // The database value is written in double quotes, so quoted values must be read without
        // the quotes.
        config += "database = \"" + database[1] + "\"\n";
    }
    const std::string file = m_tree.Write("warehouse.conf", config);
    std::string listed;
    // users list is given only --config, so the data folder and database must come from the file.
    ASSERT_EQ(RunCommand({ wh::test::WarehouseServerProgram(), "--config", file, "users", "list" }, &listed), 0);
    EXPECT_NE(listed.find("ACME/jdoe"), std::string::npos) << listed;

    m_server = std::make_unique<ServerGroup>(m_data, std::vector<std::string> { "--config", file });
    ASSERT_FALSE(m_server->Base().empty());
    EXPECT_GT(NewClaimId(kEve), 0);
    EXPECT_GT(NewClaimId(kEve), 0);
    // With at most 2 unused ids, two are issued and the third request gets 429.
    EXPECT_EQ(Send("POST", "/api/sequences/claims", kEve, std::string()).status, 429);

    // The command line raises the limit to 3 while the two ids from before stay unused, so exactly
    // one more is issued before 429.
    m_server = std::make_unique<ServerGroup>(
        m_data, std::vector<std::string> { "--config", file, "--max-unused-claim-ids", "3" });
    ASSERT_FALSE(m_server->Base().empty());
    EXPECT_GT(NewClaimId(kEve), 0);
    EXPECT_EQ(Send("POST", "/api/sequences/claims", kEve, std::string()).status, 429);

    struct Case
    {
        std::string text;
        std::string message;
    };
    // Each case pairs a file's text with the message expected, which names the file and the line
    // number.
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
        // "$@" runs the program with its standard error merged into output, and "sh" fills $0.
        EXPECT_NE(RunCommand({ "bash", "-c", "\"$@\" 2>&1", "sh", wh::test::WarehouseServerProgram(), "--config", bad, "--data", m_data,
                               "--listen", "127.0.0.1:0" },
                             &output),
                  0)
            << c.text;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

} // namespace
