#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace wh::cli {

// The exit codes of every whupload-cli command, so that a script can tell "try again later" from
// "call someone" without knowing which command it ran.
enum ExitCode : int {
    // The job is done: also a search that found nothing, a restore whose every claim was restored
    // or deliberately left alone, a trust with nothing to change, --help and --version.
    ExitDone = 0,
    // The job ran and failed or was refused: the server refused it or a transfer failed, a claim
    // could not be restored, a file could not be built or extracted, the question was answered No,
    // a local table or claim command failed on its input; "check" found the installation broken.
    ExitFailed = 1,
    // The job could not start: the command line is wrong, the settings are missing or unreadable,
    // the sign-in failed, the server cannot be reached or its key changed, or the installation is
    // incomplete (no claims directory, no ARCS table).
    ExitCannotStart = 2,
    // The job ran, but the server did not store some of the claims it was to; the next run tries
    // them again.
    ExitNotAllStored = 3,
};

// What one exit code means for one command, for its help.
struct ExitCodeMeaning
{
    ExitCode code;
    std::string_view meaning;
};

// What 2 means for the commands that sign in with the stored settings.
inline constexpr std::string_view kSignedInCannotStart
    = "the job could not start: wrong usage, the settings missing or unreadable, the sign-in failed, the server "
      "unreachable or its key changed, or no claims directory";

// The table of the program's help, shown once below the list of commands.
std::string CommonExitCodeHelp();

// The footer of one command's help: `about` (what the command does beyond its one-line
// description; may be empty), then the codes the command can end with and what each means for it.
// Lines are wrapped to fit 80 columns.
std::string CommandHelpFooter(std::string_view about, std::initializer_list<ExitCodeMeaning> meanings);

// The widest line the help texts made here may have.
inline constexpr std::size_t kHelpColumns = 80;

} // namespace wh::cli
