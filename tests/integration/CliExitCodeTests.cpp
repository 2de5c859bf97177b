// Every whupload-cli command keeps to one table of exit codes: 0 done, 1 the job failed or was
// refused, 2 the job could not start, 3 the job ran but some claims were not stored. Each command
// meets each cause it can meet, against a real warehouse-server (and the scripted server for a
// warehouse that signs the user in and then answers nothing useful).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "common/ScriptedServer.h"
#include "common/TempTree.h"
#include "common/WarehouseServerProcess.h"
#include "fixtures/ClaimsFixture.h"
#include "support/paradox/Table.h"

using namespace wh;

namespace {

const std::string kCli = WH_BINARY_DIR "/cli/whupload-cli";

enum class Desk {
    Good, // jdoe with the right password; its claims have been uploaded
    Target, // another workstation of jdoe, to restore into
    WrongPassword,
    NoSettings, // no warehouse password stored for the user
    Unreachable, // warehouse.ini names a port nobody listens on
    ChangedKey, // the key pinned for the server is not the one it shows
    NoClaimsDir, // DBAlias.ini names a claims directory that is not there
    Plain, // a warehouse that signs in and then answers everything with plain text
    RefusedClaim, // one claim carries a server id the server never handed out
    // Windows-1252 texts beyond ASCII, as a Windows workstation keeps them: the desk's folder is
    // "café" with é as the byte E9 (so are the claims directory and the data folder below it),
    // and claim 2, numbered "CAFÉ-2" (É as C9), carries a server id the server never handed out.
    NonAscii,
    NonAsciiNoIni, // the same, without warehouse.ini, whose path every start-up error then names
};

class CliExitCodeTest : public ::testing::Test
{
protected:
    CliExitCodeTest()
        : server(tree.Path("server"))
    {
        EXPECT_TRUE(server.AddUser("Acme", "jdoe", "pw1", 11, 22, 33, 44, 55));
        // Refused sign-ins go to an account of their own, so that no guard against guessing
        // slows down or locks out the account the other cases use.
        EXPECT_TRUE(server.AddUser("Acme", "mallory", "pw2", 11, 22, 33, 44, 56));
        tree.MakeDir("tmp");
        std::string output;
        EXPECT_EQ(Cli(Desk::Good, { "run" }, output), 0) << output;
        paradox::Table claims(Layout(Desk::Good).claimsDir, "Claims.DB");
        claims.Open();
        EXPECT_TRUE(claims.FindKey(1));
        uploadedId = std::to_string(claims.FieldByName("SrvClaimID").AsInteger());
    }

    static const char* Name(Desk desk)
    {
        static const std::map<Desk, const char*> names {
            { Desk::Good, "good" },
            { Desk::Target, "target" },
            { Desk::WrongPassword, "wrong-password" },
            { Desk::NoSettings, "no-settings" },
            { Desk::Unreachable, "unreachable" },
            { Desk::ChangedKey, "changed-key" },
            { Desk::NoClaimsDir, "no-claims-dir" },
            { Desk::Plain, "plain" },
            { Desk::RefusedClaim, "refused-claim" },
            { Desk::NonAscii, "caf\xE9" },
            { Desk::NonAsciiNoIni, "caf\xE9-without-ini" },
        };
        return names.at(desk);
    }

    const fixtures::ClaimsDirLayout& Layout(Desk desk)
    {
        const auto found = desks.find(desk);
        if (found != desks.end()) {
            return found->second;
        }
        const std::string root = tree.Path(Name(desk));
        fixtures::ClaimsDirOptions options;
        options.root = root;
        options.claims = 3;
        options.serverAddress = server.BaseUrl();
        options.warehouseUser = "jdoe";
        options.warehousePassword = "pw1";
        options.warehouseCompany = "Acme";
        switch (desk) {
        case Desk::WrongPassword:
            options.warehouseUser = "mallory";
            options.warehousePassword = "wrong";
            break;
        case Desk::NoSettings:
            options.warehousePassword = "";
            break;
        case Desk::Unreachable:
            options.serverAddress = "https://127.0.0.1:1";
            break;
        case Desk::Plain:
            options.serverAddress = test::SharedScriptedServer().BaseUrl() + "/plain";
            break;
        default:
            break;
        }
        fixtures::ClaimsDirLayout layout = fixtures::BuildClaimsDirectory(options);
        if (desk == Desk::ChangedKey) {
            tree.Write(std::string(Name(desk)) + "/data/Korvan/Warehouse/trusted-servers",
                       "https://127.0.0.1:" + server.Port() + " " + std::string(64, 'a') + "\n");
        } else if (desk == Desk::NoClaimsDir) {
            std::ofstream(layout.programDir + "/DBAlias.ini", std::ios::binary | std::ios::trunc)
                << "KVXClaimsDB=" << root << "/gone\r\n";
        } else if (desk == Desk::RefusedClaim || desk == Desk::NonAscii || desk == Desk::NonAsciiNoIni) {
            paradox::Table claims(layout.claimsDir, "Claims.DB");
            claims.Open();
            EXPECT_TRUE(claims.FindKey(2));
            claims.Edit();
            claims.FieldByName("SrvClaimID").SetInteger(987654);
            if (desk != Desk::RefusedClaim) {
                claims.FieldByName("ClaimNumber").SetText("CAF\xC9-2");
            }
            claims.Post();
            claims.Close();
        }
        if (desk == Desk::NonAsciiNoIni) {
            EXPECT_TRUE(std::filesystem::remove(layout.claimsDir + "/Warehouse/warehouse.ini"));
        }
        return desks.emplace(desk, layout).first->second;
    }

    // Runs the tool on the desk with both output streams in `output`; "{id}" in an argument
    // stands for the server id of the good desk's first claim.
    int Cli(Desk desk, std::vector<std::string> args, std::string& output)
    {
        const fixtures::ClaimsDirLayout& layout = Layout(desk);
        for (std::string& arg : args) {
            if (arg == "{id}") {
                arg = uploadedId;
            } else if (arg.starts_with("{claims}")) {
                arg = layout.claimsDir + arg.substr(8);
            }
        }
        args.insert(args.begin(), kCli);
        const std::string root = tree.Path(Name(desk));
        return test::RunCommand(args, &output,
                                { "WHUPLOAD_PROGRAM_DIR=" + layout.programDir, "XDG_DATA_HOME=" + root + "/data",
                                  "TMPDIR=" + tree.Path("tmp"), "HOME=" + root },
                                120000, test::Collect::OutputAndErrors);
    }

    test::TempTree tree;
    test::WarehouseServerProcess server;
    std::map<Desk, fixtures::ClaimsDirLayout> desks;
    std::string uploadedId;
};

} // namespace

TEST_F(CliExitCodeTest, EveryCommandKeepsToTheOneTable)
{
    struct Case
    {
        const char* cause;
        Desk desk;
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        // 0: done.
        { "done", Desk::Good, { "run" }, 0 },
        { "done", Desk::Good, { "search", "--from", "2023-01-01", "--to", "2023-12-31" }, 0 },
        { "done, nothing found", Desk::Good, { "search", "--from", "2024-01-01", "--to", "2024-01-31" }, 0 },
        { "done", Desk::Target, { "restore", "{id}", "--yes" }, 0 },
        { "done", Desk::Good, { "aux", "list" }, 0 },
        { "done", Desk::Good, { "trust" }, 0 },
        { "done, nothing to change", Desk::Good, { "trust", "--accept" }, 0 },
        { "done", Desk::Good, { "check" }, 0 },
        { "done, the server is only reported", Desk::Unreachable, { "check" }, 0 },
        { "done", Desk::Good, { "table", "dump", "{claims}/Claims.DB" }, 0 },
        { "done", Desk::Good, { "claim", "json", "1" }, 0 },
        { "help", Desk::Good, { "--help" }, 0 },
        { "help", Desk::Good, { "search", "--help" }, 0 },
        { "version", Desk::Good, { "--version" }, 0 },

        // 1: the job failed or was refused.
        { "claim list failed", Desk::Plain, { "run" }, 1 },
        { "search failed", Desk::Plain, { "search", "--claim", "CLM" }, 1 },
        { "claim not on the server", Desk::Target, { "restore", "999999", "--yes" }, 1 },
        { "list failed", Desk::Plain, { "aux", "list" }, 1 },
        { "kind not on the server", Desk::Good, { "aux", "get", "FEE" }, 1 },
        { "answered No", Desk::ChangedKey, { "trust", "--accept" }, 1 },
        { "installation broken", Desk::NoClaimsDir, { "check" }, 1 },
        { "no such table", Desk::Good, { "table", "check", "{claims}/Nothing.DB" }, 1 },
        { "no such claim", Desk::Good, { "claim", "json", "99" }, 1 },

        // 2: the job could not start.
        { "usage", Desk::Good, {}, 2 },
        { "usage", Desk::Good, { "--bogus" }, 2 },
        { "usage", Desk::Good, { "run", "--bogus" }, 2 },
        { "usage", Desk::Good, { "search", "--from", "2024-02-30" }, 2 },
        { "usage", Desk::Good, { "restore" }, 2 },
        { "usage", Desk::Good, { "restore", "abc" }, 2 },
        { "usage", Desk::Good, { "aux" }, 2 },
        { "usage", Desk::Good, { "aux", "get", "XYZ" }, 2 },
        { "usage", Desk::Good, { "trust", "--bogus" }, 2 },
        { "usage", Desk::Good, { "check", "extra" }, 2 },
        { "usage", Desk::Good, { "table", "dump" }, 2 },
        { "usage", Desk::Good, { "claim", "json" }, 2 },
        { "wrong password", Desk::WrongPassword, { "run" }, 2 },
        { "wrong password", Desk::WrongPassword, { "search" }, 2 },
        { "wrong password", Desk::WrongPassword, { "restore", "{id}", "--yes" }, 2 },
        { "wrong password", Desk::WrongPassword, { "aux", "list" }, 2 },
        { "settings missing", Desk::NoSettings, { "run" }, 2 },
        { "settings missing", Desk::NoSettings, { "search" }, 2 },
        { "settings missing", Desk::NoSettings, { "restore", "{id}", "--yes" }, 2 },
        { "settings missing", Desk::NoSettings, { "aux", "list" }, 2 },
        { "server unreachable", Desk::Unreachable, { "run" }, 2 },
        { "server unreachable", Desk::Unreachable, { "search" }, 2 },
        { "server unreachable", Desk::Unreachable, { "restore", "{id}", "--yes" }, 2 },
        { "server unreachable", Desk::Unreachable, { "aux", "list" }, 2 },
        { "server unreachable", Desk::Unreachable, { "trust" }, 2 },
        { "server key changed", Desk::ChangedKey, { "run" }, 2 },
        { "server key changed", Desk::ChangedKey, { "search" }, 2 },
        { "server key changed", Desk::ChangedKey, { "restore", "{id}", "--yes" }, 2 },
        { "server key changed", Desk::ChangedKey, { "aux", "list" }, 2 },
        { "no claims directory", Desk::NoClaimsDir, { "run" }, 2 },
        { "no claims directory", Desk::NoClaimsDir, { "search" }, 2 },
        { "no claims directory", Desk::NoClaimsDir, { "restore", "{id}", "--yes" }, 2 },
        { "no claims directory", Desk::NoClaimsDir, { "aux", "list" }, 2 },
        { "no claims directory", Desk::NoClaimsDir, { "trust" }, 2 },
        { "no claims directory", Desk::NoClaimsDir, { "claim", "json", "1" }, 2 },

        // 3: the job ran, but some claims were not stored.
        { "a claim refused", Desk::RefusedClaim, { "run" }, 3 },
    };
    for (const Case& c : cases) {
        std::string line = std::string(c.cause) + " (" + Name(c.desk) + "):";
        for (const std::string& arg : c.args) {
            line += " " + arg;
        }
        SCOPED_TRACE(line);
        std::string output;
        EXPECT_EQ(Cli(c.desk, c.args, output), c.exitCode) << output;
    }
}

namespace {

// Whether `bytes` is well-formed UTF-8 (no stray Windows-1252 bytes, no overlong forms).
bool IsUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80 ? 1
            : lead >= 0xC2 && lead < 0xE0      ? 2
            : lead >= 0xE0 && lead < 0xF0      ? 3
            : lead >= 0xF0 && lead < 0xF5      ? 4
                                               : 0;
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

} // namespace

// The core's texts are Windows-1252; every command shows them on the terminal as UTF-8, converted
// exactly once: a claim number, a folder name and the error texts that name them.
TEST_F(CliExitCodeTest, CoreTextsReachTheTerminalAsUtf8)
{
    const std::string claimNumber = "CAF\xC3\x89-2"; // CAFÉ-2
    const std::string desk = "/caf\xC3\xA9/"; // the desk's folder, café
    const std::string deskWithoutIni = "/caf\xC3\xA9-without-ini/";
    const std::string iniUnreadable = "Error: I/O error: cannot read \"";
    struct Case
    {
        Desk desk;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> shown; // each must be in the output
    };
    const Case cases[] = {
        { Desk::NonAscii,
          { "run" },
          3,
          { "] examining claim " + claimNumber + "\n", "] claim " + claimNumber + " not stored: ",
            "Not stored on the server, to be tried again by the next run: " + claimNumber + "\n" } },
        { Desk::NonAscii, { "trust" }, 0, { "; pins in ", desk + "data/" } },
        { Desk::NonAscii, { "claim", "archive", "1", "77" }, 0, { desk + "data/" } },
        { Desk::NonAscii, { "check" }, 0, { desk + "Claims" } },
        { Desk::NonAsciiNoIni, { "run" }, 2, { iniUnreadable, deskWithoutIni + "Claims/Warehouse/warehouse.ini" } },
        { Desk::NonAsciiNoIni,
          { "restore", "{id}", "--yes" },
          2,
          { iniUnreadable, deskWithoutIni + "Claims/Warehouse/warehouse.ini" } },
        { Desk::NonAsciiNoIni, { "trust" }, 2, { iniUnreadable, deskWithoutIni + "Claims/Warehouse/warehouse.ini" } },
        { Desk::NonAsciiNoIni, { "search" }, 2, { iniUnreadable, deskWithoutIni + "Claims/Warehouse/warehouse.ini" } },
        { Desk::NonAsciiNoIni,
          { "aux", "list" },
          2,
          { iniUnreadable, deskWithoutIni + "Claims/Warehouse/warehouse.ini" } },
    };
    for (const Case& c : cases) {
        std::string line = Name(c.desk);
        for (const std::string& arg : c.args) {
            line += " " + arg;
        }
        SCOPED_TRACE(line);
        std::string output;
        EXPECT_EQ(Cli(c.desk, c.args, output), c.exitCode) << output;
        EXPECT_TRUE(IsUtf8(output)) << output;
        for (const std::string& text : c.shown) {
            EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
        }
    }

    // A table dump is the table's stored bytes, to be compared with what other readers of the
    // table give; it is the one output that is not converted.
    std::string dump;
    EXPECT_EQ(Cli(Desk::NonAscii, { "table", "dump", "{claims}/Claims.DB" }, dump), 0) << dump;
    EXPECT_NE(dump.find("\tCAF\xC9-2\t"), std::string::npos) << dump;
}

namespace {

// Each line of `text`, without its line break.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The exit codes that a command's help lists under its "Exit codes:" heading.
std::vector<int> ListedExitCodes(const std::string& help)
{
    std::vector<int> codes;
    bool inTable = false;
    for (const std::string& line : Lines(help)) {
        if (line == "Exit codes:") {
            inTable = true;
        } else if (inTable && line.size() > 4 && line.starts_with("  ") && line[2] >= '0' && line[2] <= '9'
                   && line[3] == ' ') {
            codes.push_back(line[2] - '0');
        } else if (inTable && !line.starts_with("     ")) {
            inTable = false;
        }
    }
    return codes;
}

} // namespace

// The program's help names each command on one line and gives the common exit codes once, within
// 80 columns; the help of every command, and of every action of a command, names the exit codes
// that command can end with.
TEST(CliHelp, EachCommandOnOneLineAndEachCommandsHelpNamesItsExitCodes)
{
    std::string help;
    ASSERT_EQ(test::RunCommand({ kCli, "--help" }, &help), 0) << help;
    std::vector<std::string> commands;
    bool inList = false;
    for (const std::string& line : Lines(help)) {
        EXPECT_LE(line.size(), 80u) << line;
        if (line == "Subcommands:") {
            inList = true;
        } else if (inList && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else {
            EXPECT_FALSE(inList && !line.empty()) << "a command's entry goes on: " << line;
            inList = inList && !line.empty();
        }
    }
    EXPECT_EQ(commands,
              (std::vector<std::string> { "check", "table", "claim", "run", "restore", "search", "aux", "trust" }))
        << help;
    std::size_t tables = 0;
    for (std::size_t at = help.find("Exit codes"); at != std::string::npos; at = help.find("Exit codes", at + 1)) {
        ++tables;
    }
    EXPECT_EQ(tables, 1u) << help;
    EXPECT_NE(help.find("Exit codes (every command):\n  0  done"), std::string::npos) << help;
    EXPECT_NE(help.find("\n  3  "), std::string::npos) << help;

    // Every command the program lists, and the actions of those that have them.
    const std::map<std::string, std::vector<int>> codes {
        { "check", { 0, 1, 2 } },
        { "table", { 0, 1, 2 } },
        { "table dump", { 0, 1, 2 } },
        { "table check", { 0, 1, 2 } },
        { "table rebuild-indexes", { 0, 1, 2 } },
        { "claim", { 0, 1, 2 } },
        { "claim json", { 0, 1, 2 } },
        { "claim archive", { 0, 1, 2 } },
        { "run", { 0, 1, 2, 3 } },
        { "restore", { 0, 1, 2 } },
        { "search", { 0, 1, 2 } },
        { "aux", { 0, 1, 2 } },
        { "aux list", { 0, 1, 2 } },
        { "aux get", { 0, 1, 2 } },
        { "aux put", { 0, 1, 2 } },
        { "trust", { 0, 1, 2 } },
    };
    for (const std::string& command : commands) {
        EXPECT_TRUE(codes.contains(command)) << command << " has no expected exit codes in this test";
    }
    for (const auto& [command, expected] : codes) {
        SCOPED_TRACE(command);
        std::vector<std::string> argv { kCli };
        std::size_t start = 0;
        while (start <= command.size()) {
            const std::size_t end = std::min(command.find(' ', start), command.size());
            argv.push_back(command.substr(start, end - start));
            start = end + 1;
        }
        argv.push_back("--help");
        std::string commandHelp;
        ASSERT_EQ(test::RunCommand(argv, &commandHelp), 0) << commandHelp;
        EXPECT_EQ(ListedExitCodes(commandHelp), expected) << commandHelp;
        const std::size_t table = commandHelp.find("Exit codes:");
        ASSERT_NE(table, std::string::npos) << commandHelp;
        for (const std::string& line : Lines(commandHelp.substr(table))) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}
