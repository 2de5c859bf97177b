/*
 * Turns a command line already read into a run and its exit code. RunCommandLine checks that a
 * data folder was given, then prints the fingerprint before any umask change or folder is made.
 * After umask(077), which makes every file and folder created later its owner's alone, it runs
 * backup and restore on folders directly. Every other command makes the data folder private, gets
 * the password, opens the store and goes through RunOnStore. An exception becomes a message on
 * standard error and exit code 1; a missing option gives 2.
 */
#include "server/commands/CommandLine.h"

#include <iostream>
#include <memory>
#include <sys/stat.h>

#include "server/commands/AccountCommands.h"
#include "server/commands/Backup.h"
#include "server/commands/DataFolder.h"
#include "server/commands/PasswordInput.h"
#include "server/commands/ServeCommand.h"

namespace wh::server {
namespace {

// The commands that work on the records of an opened store.
int RunOnStore(const CommandLine& line, WarehouseStore& store, const std::string& password)
{
    using Command = CommandLine::Command;
    // Fingerprint, Backup and Restore return in RunCommandLine before a store is opened, so here
    // they only fall through to the final 2.
    switch (line.command) {
    case Command::AddUser:
        return AddUser(store, line.account, password);
    case Command::ChangePassword:
        // Nobody types a new password twice for an account that is not there.
        if (!store.FindAccount(line.company, line.user)) {
            return NoSuchAccount(line.company, line.user);
        }
        // The password is read only after the account was found, and only when --password was not
        // given.
        return ChangePassword(store, line.company, line.user,
                              line.password ? *line.password : ReadPasswordFromInput());
    case Command::ListUsers:
        return ListUsers(store);
    case Command::DisableUser:
        return ChangeAccountState(store, "disable", line.company, line.user);
    case Command::EnableUser:
        return ChangeAccountState(store, "enable", line.company, line.user);
    case Command::RemoveUser:
        return ChangeAccountState(store, "remove", line.company, line.user);
    case Command::Serve:
        // A serve without --listen is a command line that lacks something, hence 2 rather than 1.
        if (line.listen.empty()) {
            std::cerr << "warehouse-server: --listen HOST:PORT is needed to serve (or use a command: add-user, "
                         "users, password, backup, restore, fingerprint)\n";
            return 2;
        }
        return Serve(store, line.dataDir, line.listen, line.certPath, line.keyPath, line.limits,
                     line.connectionLimits);
    case Command::Fingerprint:
    case Command::Backup:
    case Command::Restore:
        break; // need no store
    }
    // Reached only for the commands that need no store.
    return 2;
}

} // namespace

int RunCommandLine(CommandLine line)
{
    using Command = CommandLine::Command;
    if (line.dataDir.empty()) {
        std::cerr << "warehouse-server: --data DIR is needed (on the command line or in the configuration file)\n";
        return 2;
    }
    // Placed before umask and MakePrivateDataFolder, so printing the fingerprint creates and
    // changes nothing.
    if (line.command == Command::Fingerprint) {
        try {
            return PrintCertificateFingerprint(line.dataDir, line.certPath);
        } catch (const std::exception& error) {
            std::cerr << "warehouse-server: " << error.what() << std::endl;
            return 1;
        }
    }

    ::umask(077);
    try {
        if (line.command == Command::Restore) {
            return Restore(line.dataDir, line.database, line.restoreFolder, line.force);
        }
        if (line.command == Command::Backup) {
            return Backup(line.dataDir, line.database, line.backupFolder);
        }
        // Made private before the store is opened, so the records created in it land in a folder
        // its owner's alone.
        MakePrivateDataFolder(line.dataDir);
        std::string password = line.password.value_or("");
        // Only add-user reads its password here, before the store opens; password reads later,
        // once the account is known to exist.
        if (line.command == Command::AddUser && !line.password) {
            password = ReadPasswordFromInput();
        }
        // The store lives until RunOnStore returns, including the whole of Serve.
        const std::unique_ptr<WarehouseStore> store = OpenWarehouseStore(line.database, line.dataDir);
        return RunOnStore(line, *store, password);
    } catch (const std::exception& error) {
        std::cerr << "warehouse-server: " << error.what() << std::endl;
        return 1;
    }
}

} // namespace wh::server
