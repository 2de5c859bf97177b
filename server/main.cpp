// warehouse-server: the HTTPS warehouse the workstation tool uploads claims to.
//
//   warehouse-server --data DIR --listen HOST:PORT [--cert FILE --key FILE]
//   warehouse-server --data DIR [--cert FILE] fingerprint
//   warehouse-server --data DIR add-user --company NAME --user NAME [--password PW] --company-id N
//                    --region-id N --office-id N --department-id N --user-id N
//   warehouse-server --data DIR users list|disable|enable|remove [--company NAME --user NAME]
//   warehouse-server --data DIR password --company NAME --user NAME [--password PW]
//   warehouse-server --data DIR backup DEST
//   warehouse-server --data DIR restore SRC [--force]
//   (without --password the password is read from standard input, so that it never shows in the
//   process list; typed on a terminal it is not echoed and asked twice)
//   --config FILE takes the options above the subcommands from a file, one "key = value" a line.

#include <CLI/CLI.hpp>

#include <iostream>
#include <map>

#include "server/commands/CommandLine.h"
#include "server/commands/ConfigFile.h"
#include "support/version/Version.h"

using namespace wh::server;

// Reads the command line (and the configuration file) only; the commands are the library's.
int main(int argc, char** argv)
{
    // Every option below writes straight into a field of `line`, so whatever is not given keeps
    // the default that CommandLine and its ConnectionLimits and ServerLimits carry.
    CommandLine line;
    CLI::App app { "warehouse-server: the HTTPS warehouse for the claims upload tool" };
    app.set_version_flag("--version", wh::version::VersionLine("warehouse-server"), "print the version and exit");
    std::string configPath;
    app.add_option("--config", configPath,
                   "file of options, one \"key = value\" a line (keys: the long options without --)");
    app.add_option("--data", line.dataDir, "data folder (created on first start)");
    app.add_option("--listen", line.listen, "address to serve, HOST:PORT (port 0 picks a free port)");
    app.add_option("--cert", line.certPath, "certificate file (PEM) instead of the generated one");
    app.add_option("--key", line.keyPath, "private key file (PEM) for --cert");
    app.add_option("--database", line.database,
                   "records in PostgreSQL (postgresql://...) instead of DATA/warehouse.db; several servers may "
                   "share one database and one data folder");
    ServerLimits& limits = line.limits;
    // CLI11 refuses a value outside the range with a usage error before any command runs.
    app.add_option("--max-archive-bytes", limits.maxArchiveBytes,
                   "largest claim archive or auxiliary file taken (default 2 GiB)")
        ->check(CLI::Range(std::uint64_t { 22 }, std::uint64_t { 0xFFFFFFFFu }));
    app.add_option("--max-unused-claim-ids", limits.maxUnusedClaimIds,
                   "claim ids a company may hold with nothing stored under them (default 1000)")
        ->check(CLI::Range(std::int64_t { 1 }, std::int64_t { 1'000'000 }));
    ConnectionLimits& connectionLimits = line.connectionLimits;
    app.add_option("--max-connections", connectionLimits.maxConnections, "connections served at once (default 512)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--max-connections-per-address", connectionLimits.maxConnectionsPerAddress,
                   "connections served at once from one client address (default 128)")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--max-buffered-body-bytes", connectionLimits.maxBufferedBodyBytes,
                   "memory all JSON bodies being received may hold together; one user or address an eighth of it "
                   "(default 64 MiB)")
        ->check(CLI::Range(std::uint64_t { 1 } << 20, std::uint64_t { 1 } << 40));
    app.add_option("--trusted-proxy", connectionLimits.trustedProxy,
                   "address of a reverse proxy in front of the server, whose X-Forwarded-For names the client");

    Account& account = line.account;
    std::string password;
    // Every id is required, so an account is never stored with an id left at its default.
    CLI::App* addUser = app.add_subcommand("add-user", "add an account, or update an existing one");
    addUser->add_option("--company", account.companyName, "company name")->required();
    addUser->add_option("--user", account.userName, "user name")->required();
    CLI::Option* passwordOption
        = addUser->add_option("--password", password, "password (read from standard input when not given)");
    addUser->add_option("--company-id", account.companyId, "company id")->required();
    addUser->add_option("--region-id", account.regionId, "region id")->required();
    addUser->add_option("--office-id", account.officeId, "office id")->required();
    addUser->add_option("--department-id", account.departmentId, "department id")->required();
    addUser->add_option("--user-id", account.userId, "the user's id on the server")->required();

    // The account subcommands and the password command share these two strings; only one
    // subcommand is parsed per run, so they never overwrite each other.
    std::string& company = line.company;
    std::string& user = line.user;
    CLI::App* users = app.add_subcommand("users", "list the accounts, or disable, enable or remove one");
    // Exactly one of list, disable, enable or remove must follow "users"; "users" alone is a usage
    // error.
    users->require_subcommand(1);
    CLI::App* listUsers = users->add_subcommand("list", "list every account, one a line");
    std::map<std::string, CLI::App*> accountCommands;
    // The three commands take the same two options; the map keeps each one so the dispatch below
    // can ask which was parsed.
    for (const auto& [name, what] :
         { std::pair { "disable", "refuse the account's sign-ins from now on (its claims stay)" },
           std::pair { "enable", "let a disabled account sign in again" },
           std::pair { "remove", "remove the account; the claims it stored stay its company's" } }) {
        CLI::App* command = users->add_subcommand(name, what);
        command->add_option("--company", company, "company name")->required();
        command->add_option("--user", user, "user name")->required();
        accountCommands[name] = command;
    }
    CLI::App* passwordCommand = app.add_subcommand("password", "change the password of an account");
    passwordCommand->add_option("--company", company, "company name")->required();
    passwordCommand->add_option("--user", user, "user name")->required();
    CLI::Option* newPasswordOption = passwordCommand->add_option(
        "--password", password, "the new password (read from standard input when not given)");

    std::string& backupFolder = line.backupFolder;
    CLI::App* backup = app.add_subcommand(
        "backup", "copy the records and the store to a new or empty folder, also while the server runs");
    backup->add_option("DEST", backupFolder, "folder for the backup")->required();
    std::string& restoreFolder = line.restoreFolder;
    bool& force = line.force;
    CLI::App* restore = app.add_subcommand("restore", "restore a backup into an empty or new data folder");
    restore->add_option("SRC", restoreFolder, "folder of the backup")->required();
    restore->add_flag("--force", force, "replace what the data folder (and database) already hold");
    CLI::App* fingerprint = app.add_subcommand(
        "fingerprint", "print the SHA-256 of the certificate's public key, as the workstations show it");
    // On a parse error, --help or --version this returns from main with CLI11's exit code, so
    // nothing below runs.
    CLI11_PARSE(app, argc, argv);

    try {
        // The configuration file is read only after the command line has been parsed; a file that
        // cannot be applied ends the run with status 2, the same as other start-up refusals here.
        if (!configPath.empty()) {
            ApplyConfigFile(app, configPath);
        }
    } catch (const std::exception& error) {
        std::cerr << "warehouse-server: " << error.what() << std::endl;
        return 2;
    }

    using Command = CommandLine::Command;
    // At most one subcommand is parsed, so the order of these tests does not matter; with none,
    // line.command keeps the value CommandLine starts with, which is the serving mode.
    if (fingerprint->parsed()) {
        line.command = Command::Fingerprint;
    } else if (restore->parsed()) {
        line.command = Command::Restore;
    } else if (backup->parsed()) {
        line.command = Command::Backup;
    } else if (addUser->parsed()) {
        line.command = Command::AddUser;
    } else if (passwordCommand->parsed()) {
        line.command = Command::ChangePassword;
    } else if (listUsers->parsed()) {
        line.command = Command::ListUsers;
    } else if (accountCommands["disable"]->parsed()) {
        line.command = Command::DisableUser;
    } else if (accountCommands["enable"]->parsed()) {
        line.command = Command::EnableUser;
    } else if (accountCommands["remove"]->parsed()) {
        line.command = Command::RemoveUser;
    }
    // The password is passed on only when --password appeared, so an empty --password "" stays
    // distinct from no option at all.
    if (passwordOption->count() > 0 || newPasswordOption->count() > 0) {
        line.password = password;
    }
    // The parsed line is moved into the library; its result is the process's exit status.
    return RunCommandLine(std::move(line));
}
