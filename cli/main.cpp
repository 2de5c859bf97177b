#include <CLI/CLI.hpp>

#include <memory>

#include "Commands.h"
#include "ExitCodes.h"
#include "support/version/Version.h"

int main(int argc, char** argv)
{
    CLI::App app { "Warehouse Upload Tool, headless: runs the tool's jobs without a display" };
    app.require_subcommand(1);
    app.set_version_flag("--version", wh::version::VersionLine("whupload-cli"), "Print the version and exit");
    int exitCode = wh::cli::ExitDone;
    wh::cli::AddCheckCommand(app, exitCode);
    wh::cli::AddTableCommands(app, exitCode);
    wh::cli::AddClaimCommands(app, exitCode);
    wh::cli::AddRunCommand(app, exitCode);
    wh::cli::AddRestoreCommand(app, exitCode);
    wh::cli::AddSearchCommand(app, exitCode);
    wh::cli::AddAuxCommand(app, exitCode);
    wh::cli::AddTrustCommand(app, exitCode);
    // The program's own help lists each command on one line, as git and systemctl do, then the
    // common exit codes once; each command's help has its own. Set after the commands are added,
    // so that they keep the default layout, whose wider name column suits their options.
    auto listFormatter = std::make_shared<CLI::Formatter>();
    listFormatter->column_width(12);
    app.formatter(listFormatter);
    app.footer(wh::cli::CommonExitCodeHelp());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 prints the message; its own codes (105, 106, 109, ...) all mean wrong usage to a
        // script, while --help and --version are done.
        return app.exit(error) == 0 ? wh::cli::ExitDone : wh::cli::ExitCannotStart;
    }
    return exitCode;
}
