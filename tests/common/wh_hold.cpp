// Holds a file the way another program on the workstation would, until it is ended: the second
// process of the tests that need something held elsewhere (see HeldElsewhere.h).
//   wh_hold table-shared|table-exclusive FOLDER TABLE   the table open (with the engine's lock)
//   wh_hold lockout FOLDER                              the claim folder's lock-out file held
//   wh_hold open FILE                                   the file open as this program opens files
//   wh_hold open-keep-name FILE                         (Windows) open without letting others delete or rename it
// Prints "held" once it holds it, then waits to be ended.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

#include "support/paradox/Table.h"
#include "support/platform/Files.h"
#ifdef _WIN32
#include "support/platform/WindowsText.h"
#endif
#include "upload/ClaimLockOut.h"

int main(int argc, char** argv)
{
    using namespace wh;
    const std::string what = argc > 2 ? argv[1] : "";
    try {
        paradox::Table table(argc > 3 ? argv[2] : "", argc > 3 ? argv[3] : "");
        upload::ClaimLockOut lockOut;
        platform::UniqueFile file;
#ifdef _WIN32
        HANDLE keepName = INVALID_HANDLE_VALUE;
#endif
        if (what == "table-shared" && argc > 3) {
            table.Open(paradox::OpenMode::Shared);
        } else if (what == "table-exclusive" && argc > 3) {
            table.Open(paradox::OpenMode::Exclusive);
        } else if (what == "lockout") {
            if (!lockOut.AcquireClaimLockOut(argv[2])) {
                std::printf("refused\n");
                return 1;
            }
        } else if (what == "open") {
            file.Reset(platform::OpenFile(argv[2], platform::kReadWrite));
            if (file.Get() < 0) {
                std::printf("refused\n");
                return 1;
            }
#ifdef _WIN32
        } else if (what == "open-keep-name") {
            keepName = ::CreateFileW(platform::windows::Wide(argv[2]).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (keepName == INVALID_HANDLE_VALUE) {
                std::printf("refused\n");
                return 1;
            }
#endif
        } else {
            std::fprintf(stderr, "usage: wh_hold table-shared|table-exclusive|lockout|open|open-keep-name ...\n");
            return 2;
        }
        std::printf("held\n");
        std::fflush(stdout);
        // Holds until the test ends this process.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(60));
        }
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
