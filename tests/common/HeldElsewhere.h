#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "support/paradox/Table.h"

namespace wh::test {

// Something held by a second process (wh_hold.cpp of this folder) the way another program on the
// workstation holds it, until the object goes or End is called.
class HeldElsewhere
{
public:
    // wh_hold's arguments: what to hold and where (see wh_hold.cpp).
    explicit HeldElsewhere(const std::vector<std::string>& what);
    // The table `name` in `folder` open in `mode`, with the engine's lock.
    HeldElsewhere(const std::string& folder, const std::string& name, paradox::OpenMode mode);

    // Whether the other process holds it; otherwise Answer() says why not.
    bool Holding() const { return m_answer == "held"; }
    const std::string& Answer() const { return m_answer; }
    // Ends the other process, and with it the hold.
    void End() { m_process.reset(); }

private:
    std::unique_ptr<ChildProcess> m_process;
    std::string m_answer;
};

} // namespace wh::test
