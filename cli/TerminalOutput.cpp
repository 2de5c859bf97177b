#include "TerminalOutput.h"

#include <cstdio>
#include <string>

#include "support/text/Win1252.h"

namespace wh::cli {
namespace {

void Write(std::FILE* stream, std::string_view utf8)
{
    // Standard output first, so that a line on standard error follows what was printed before it.
    std::fflush(stdout);
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

} // namespace

void PrintLine(std::string_view windows1252)
{
    Write(stdout, text::Win1252ToUtf8(windows1252) + "\n");
}

void PrintErrorLine(std::string_view windows1252)
{
    Write(stderr, text::Win1252ToUtf8(windows1252) + "\n");
}

void PrintError(std::string_view windows1252)
{
    Write(stderr, "Error: " + text::Win1252ToUtf8(windows1252) + "\n");
}

void PrintStoredLine(std::string_view stored)
{
    // Buffered: a dump may run to millions of lines, and nothing else is printed between them.
    std::fwrite(stored.data(), 1, stored.size(), stdout);
    std::fputc('\n', stdout);
}

void WriteOutputUtf8(std::string_view utf8)
{
    Write(stdout, utf8);
}

void WriteErrorsUtf8(std::string_view utf8)
{
    Write(stderr, utf8);
}

} // namespace wh::cli
