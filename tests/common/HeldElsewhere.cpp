#include "common/HeldElsewhere.h"

namespace wh::test {

HeldElsewhere::HeldElsewhere(const std::vector<std::string>& what)
{
    std::vector<std::string> argv { WH_HOLD_PROGRAM };
    argv.insert(argv.end(), what.begin(), what.end());
    m_process = std::make_unique<ChildProcess>(argv);
    // The first line is "held" once it holds, or why it could not (empty when it died silently).
    m_answer = m_process->WaitForLine("", 60000);
}

HeldElsewhere::HeldElsewhere(const std::string& folder, const std::string& name, paradox::OpenMode mode)
    : HeldElsewhere({ mode == paradox::OpenMode::Exclusive ? "table-exclusive" : "table-shared", folder, name })
{
}

} // namespace wh::test
