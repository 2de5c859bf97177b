/*
 * Runs a job in a forked child under other ids and returns the child's exit code, which encodes
 * the outcome.
 */
#include "common/RunAs.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wh::test {

int RunAs(uid_t uid, gid_t gid, const std::string& folder, const std::function<bool()>& job)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != ::geteuid() || gid != ::getegid()) {
            // Supplementary groups and the group go first: once the user id is given up, these
            // calls would no longer be allowed.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(2);
            }
        }
        if (::access(folder.c_str(), X_OK) != 0) {
            ::_exit(3);
        }
        ::_exit(job() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace wh::test
