/*
 * Builds the exit-code help texts for the command-line tool's help output. Wrap fills words
 * greedily into lines no wider than kHelpColumns, with one indent for the first line and another
 * for the rest. CodeTable puts a title line above one wrapped entry per code, using the code
 * number as a hanging indent. CommonExitCodeHelp and CommandHelpFooter both build on CodeTable.
 */
#include "ExitCodes.h"

#include <vector>

namespace wh::cli {
namespace {

// `words` filled into lines of at most kHelpColumns, the first starting with `firstIndent`, the
// others with `indent`; each line ends in a line break.
std::string Wrap(std::string_view words, const std::string& firstIndent, const std::string& indent)
{
    std::string out;
    std::string line = firstIndent;
    bool lineHasWord = false;
    std::size_t start = 0;
    // Words are split on single spaces only, so two spaces in a row yield an empty word, which the
    // loop skips.
    while (start < words.size()) {
        const std::size_t blank = words.find(' ', start);
        const std::size_t end = blank == std::string_view::npos ? words.size() : blank;
        const std::string_view word = words.substr(start, end - start);
        start = end + 1;
        if (word.empty()) {
            continue;
        }
        // A line breaks only after it holds a word, so a word longer than kHelpColumns still goes
        // onto a line of its own rather than looping forever.
        if (lineHasWord && line.size() + 1 + word.size() > kHelpColumns) {
            out += line + "\n";
            line = indent;
            lineHasWord = false;
        }
        line += (lineHasWord ? " " : "") + std::string(word);
        lineHasWord = true;
    }
    // The last line is always added, so the result ends in a line break even for empty `words`.
    return out + line + "\n";
}

std::string CodeTable(std::string_view title, std::initializer_list<ExitCodeMeaning> meanings)
{
    std::string out = std::string(title) + "\n";
    for (const ExitCodeMeaning& meaning : meanings) {
        // For a one-digit code the prefix is five characters, such as "  2  ", which matches the
        // five-space indent of the continuation lines.
        out += Wrap(meaning.meaning, "  " + std::to_string(static_cast<int>(meaning.code)) + "  ", "     ");
    }
    return out;
}

} // namespace

std::string CommonExitCodeHelp()
{
    return CodeTable("Exit codes (every command):",
                     {
                         { ExitDone, "done (also: a search that found nothing)" },
                         { ExitFailed, "the job failed or was refused" },
                         { ExitCannotStart,
                           "the job could not start: wrong usage, settings missing or unreadable, sign-in "
                           "failed, server unreachable or its key changed, installation incomplete" },
                         { ExitNotAllStored, "the job ran, but some claims were not stored on the server" },
                     })
        + "\nSee whupload-cli COMMAND --help for what the codes mean for each command.";
}

std::string CommandHelpFooter(std::string_view about, std::initializer_list<ExitCodeMeaning> meanings)
{
    const std::string table = CodeTable("Exit codes:", meanings);
    // CLI11 ends the footer with its own line break.
    const std::string footer = about.empty() ? table : Wrap(about, "", "") + "\n" + table;
    // Both branches end in the line break that Wrap or CodeTable appends, so dropping the last
    // character removes exactly that break.
    return footer.substr(0, footer.size() - 1);
}

} // namespace wh::cli
