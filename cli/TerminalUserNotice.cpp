/*
 * Shows the core's messages, questions and balloons on a terminal instead of a display: each
 * becomes a Windows-1252 line on standard error through PrintErrorLine, with CR LF breaks turned
 * into plain line feeds first. A question is answered from standard input only when that input is
 * a terminal; otherwise the answer is No. The tray state is only stored, and the tray hint and
 * busy cursor do nothing.
 */
#include "TerminalUserNotice.h"

#include <iostream>
#include <string>

#include "TerminalOutput.h"
#include "support/platform/Files.h"
#include "support/text/StringUtil.h"

namespace wh::cli {
namespace {

// Message texts use CR LF line breaks; a terminal wants plain line feeds. Still Windows-1252.
std::string WithoutCarriageReturns(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly followed by LF is dropped, so "a\r\nb" becomes "a\nb" while a lone CR
        // is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

void TerminalUserNotice::ShowMessage(MessageKind kind, const std::string& text)
{
    const char* prefix = kind == MessageKind::Error ? "Error: " : kind == MessageKind::Warning ? "Warning: " : "";
    PrintErrorLine(prefix + WithoutCarriageReturns(text));
}

bool TerminalUserNotice::AskYesNo(const std::string& text)
{
    PrintErrorLine(WithoutCarriageReturns(text));
    // Piped or scripted input gets No, rather than having one of its lines read as the answer.
    if (!platform::StandardInputIsTerminal()) {
        PrintErrorLine("(no terminal to answer on: No)");
        return false;
    }
    // No line break, so the answer is typed on the prompt's line.
    WriteErrorsUtf8("[y/N] ");
    std::string answer;
    std::getline(std::cin, answer);
    // Trimmed and upper-cased, so " y " or "Yes" count as Yes; an empty line, end of input or any
    // other word is No.
    answer = text::UpperCase(text::Trim(answer));
    return answer == "Y" || answer == "YES";
}

void TerminalUserNotice::ShowBalloon(const std::string& text)
{
    PrintErrorLine(std::string(kBalloonTitle) + ": " + WithoutCarriageReturns(CutBalloonText(text)));
}

void TerminalUserNotice::SetTrayState(TrayState state, const std::string&)
{
    m_state = state;
}

void TerminalUserNotice::SetTrayHint(const std::string&) { }

void TerminalUserNotice::SetBusyCursor(bool) { }

} // namespace wh::cli
