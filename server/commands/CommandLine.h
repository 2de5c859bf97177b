#pragma once

#include <optional>
#include <string>

#include "server/api/WarehouseServer.h"
#include "server/http/HttpFrontEnd.h"
#include "server/store/WarehouseStore.h"

namespace wh::server {

// The command line of warehouse-server once read (main.cpp reads it, with the configuration file).
struct CommandLine
{
    enum class Command {
        Serve,
        Fingerprint,
        AddUser,
        ListUsers,
        DisableUser,
        EnableUser,
        RemoveUser,
        ChangePassword,
        Backup,
        Restore
    };
    Command command = Command::Serve;

    std::string dataDir;
    std::string listen;
    std::string certPath;
    std::string keyPath;
    std::string database;
    ServerLimits limits;
    ConnectionLimits connectionLimits;

    // add-user: the account; its password below.
    Account account;
    // add-user and password: the password given, or none to read it from standard input.
    std::optional<std::string> password;
    // users disable|enable|remove and password: the account named.
    std::string company;
    std::string user;
    // backup DEST, restore SRC [--force]
    std::string backupFolder;
    std::string restoreFolder;
    bool force = false;
};

// Runs the command; errors are printed on standard error. Returns the exit code: 0, 1 when the
// command failed, 2 when the command line lacks something.
int RunCommandLine(CommandLine commandLine);

} // namespace wh::server
