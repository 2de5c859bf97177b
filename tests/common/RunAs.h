#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace wh::test {

// Runs `job` in a child process that first becomes `uid`/`gid` (only a superuser can become
// another; anyone can stay who they are). 0 when the job returned true, 1 when false, 2 when the
// ids could not be taken, 3 when the child cannot reach `folder`, -1 when the child did not end
// normally. POSIX only: Windows files carry no owners or modes.
int RunAs(uid_t uid, gid_t gid, const std::string& folder, const std::function<bool()>& job);

} // namespace wh::test
