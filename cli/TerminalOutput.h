#pragma once

#include <string_view>

// The one way out to the terminal. Texts of the core (claim numbers, folder names, server
// messages, error texts) are Windows-1252 bytes and the terminal reads UTF-8, so every core text
// is converted here, exactly once. Texts the command has already made UTF-8 (the search's CSV and
// JSON, the claim document as it is sent) go out as they are, through the Utf8 functions only.
namespace wh::cli {

// A core text and a line break on standard output, flushed so that progress shows as it happens.
void PrintLine(std::string_view windows1252);

// A core text and a line break on standard error.
void PrintErrorLine(std::string_view windows1252);

// "Error: " and a core text on standard error.
void PrintError(std::string_view windows1252);

// A table's stored bytes and a line break on standard output, unconverted: a dump must read
// byte for byte as the table holds it, whatever its code page.
void PrintStoredLine(std::string_view stored);

// UTF-8 written to standard output as it is, without a line break of its own.
void WriteOutputUtf8(std::string_view utf8);

// UTF-8 written to standard error as it is, without a line break of its own (a question's prompt).
void WriteErrorsUtf8(std::string_view utf8);

} // namespace wh::cli
