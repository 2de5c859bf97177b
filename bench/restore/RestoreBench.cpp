// restore_bench [MEGABYTES] [--work DIR]: a claim archive of about MEGABYTES (200 by default) of
// mixed members (many small documents and tables, some large scans) is built by the upload's own
// builder, then restored as a new claim by the tool's restore and, for comparison, unpacked by
// `unzip -q`. Each runs in a child process of its own so that its peak resident memory is its own;
// each runs twice, alternately, and the faster run counts.
#include "ClaimsFixture.h"
#include "env/EnginePaths.h"
#include "env/UserNotice.h"
#include "env/WarehouseEnv.h"
#include "restore/ClaimArchiveRestore.h"
#include "support/paradox/Table.h"
#include "support/platform/Paths.h"
#include "support/text/Clock.h"
#include "support/text/DateTime.h"
#include "upload/BuildClaimArchive.h"
#include "upload/UploadClaim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wh;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The server id passed both to BuildClaimArchive and to ClaimArchivePath, and used as the
// download's file name, so that the archive built and the archive restored are the same one.
constexpr std::int64_t kServerId = 4711;

// Nobody is there to answer: messages go to standard error, every yes/no question is answered yes
// so that the restore never stops to wait, and the tray and cursor calls do nothing.
class QuietNotice : public UserNotice
{
public:
    void ShowMessage(MessageKind, const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    bool AskYesNo(const std::string&) override { return true; }
    void ShowBalloon(const std::string&) override { }
    void SetTrayState(TrayState, const std::string&) override { }
    void SetTrayHint(const std::string&) override { }
    void SetBusyCursor(bool) override { }
};

// One child run: its wall time, its ru_maxrss (KiB on Linux) and whether it exited normally with
// code 0.
struct Figures
{
    double seconds = 0;
    long peakKb = 0;
    bool ok = false;
};

// Runs `work` in a child process; its time and peak memory.
Figures InChild(const std::function<int()>& work)
{
    // The clock starts before the fork, so the fork and the child's start-up count in the time.
    const auto start = Clock::now();
    const pid_t child = ::fork();
    // In the child, work's return value becomes the exit code. An exception is printed and leaves
    // code 1. _exit skips atexit handlers and the flushing of the stdio buffers copied from the
    // parent.
    if (child == 0) {
        int code = 1;
        try {
            code = work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        ::_exit(code);
    }
    int status = 0;
    // wait4 fills usage for the waited child alone, so ru_maxrss is that child's own peak and not
    // the parent's.
    struct rusage usage = {};
    ::wait4(child, &status, 0, &usage);
    Figures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.peakKb = usage.ru_maxrss;
    // A run killed by a signal or exiting with any code other than 0 counts as failed.
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return figures;
}

// Writes size bytes in 1 MiB chunks, each made by DocumentBytes with the seed advanced per chunk.
// For example, 3.5 MiB gives four chunks with seeds seed to seed+3, the last chunk 0.5 MiB. A size
// of 0 leaves an empty file.
void WriteDocument(const fs::path& path, std::size_t size, unsigned seed)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::size_t chunk = 1 << 20;
    for (std::size_t written = 0; written < size; written += chunk) {
        const std::string bytes = fixtures::DocumentBytes(std::min(chunk, size - written), seed++);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t megabytes = 200;
    std::string work;
    // "--work DIR" names the work folder. Any other argument is read by stoul as the size in MB,
    // which throws on text that is not a number; the last size given wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else {
            megabytes = static_cast<std::size_t>(std::stoul(arg));
        }
    }
    if (work.empty()) {
        // mkdtemp replaces the X's of pattern in place, so made points into pattern.
        char pattern[] = "/tmp/restore-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        work = made;
    }
    // The claims tree goes under root. The data and tmp folders become XDG_DATA_HOME and TMPDIR
    // below, which keeps the tool's own files inside work.
    const fs::path root = fs::path(work) / "root";
    fs::create_directories(fs::path(work) / "data");
    fs::create_directories(fs::path(work) / "tmp");
    ::setenv("WHUPLOAD_PROGRAM_DIR", (root / "Program").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (fs::path(work) / "data").c_str(), 1);
    ::setenv("TMPDIR", (fs::path(work) / "tmp").c_str(), 1);

    // One claim and no fixture files; the claim folder is filled below.
    fixtures::ClaimsDirOptions options;
    options.root = root.string();
    options.claims = 1;
    options.filesPerClaim = 0;
    const fixtures::ClaimsDirLayout layout = fixtures::BuildClaimsDirectory(options);
    const fixtures::ClaimInfo& claim = layout.claims.front();

    // The claim folder: a few large scans, many small documents, in the folder and a subfolder.
    const std::size_t total = megabytes << 20;
    // Half the total goes to eight scans. For 200 MB, total = 209,715,200 bytes and each scan gets
    // 13,107,200 (12.5 MiB).
    const std::size_t large = total / 2 / 8;
    std::size_t made = 0;
    int members = 0;
    for (int i = 0; i < 8; ++i, ++members) {
        WriteDocument(fs::path(claim.folder) / ("scan" + std::to_string(i) + ".jpg"), large, 100 + i);
        made += large;
    }
    fs::create_directories(fs::path(claim.folder) / "Photos");
    // The small documents cycle through 32 KiB + (i % 16) × 16 KiB, that is 32 to 272 KiB, and
    // every third one goes into Photos. The loop stops once made reaches total, so made can pass
    // it by at most one document.
    for (int i = 0; made < total; ++i, ++members) {
        const std::size_t size = (32u << 10) + (i % 16) * (16u << 10);
        const fs::path folder = i % 3 == 0 ? fs::path(claim.folder) / "Photos" : fs::path(claim.folder);
        WriteDocument(folder / ("doc" + std::to_string(i) + ".pdf"), size, 1000 + i);
        made += size;
    }

    QuietNotice notice;
    text::SystemClock clock;
    // The tool's start-up order: engine paths, local folders and date conventions are all set
    // before any table is opened.
    env::WarehouseEnv environment(notice, clock, [] {});
    const env::EngineFolders engine = env::SetEnginePaths(environment);
    environment.PrepareLocalFolders();
    text::SetProcessDateConventions(text::StartupDateConventions());
    {
        // The claim's record in the ARCS table, as the upload leaves it before packing.
        paradox::Table own(claim.folder, "Claims.DB");
        // Copies the claim's own record into a freshly emptied Arcs.DB in the temporary ARCS
        // folder; the block closes both tables before the archive is built.
        own.Open();
        paradox::Table::EmptyTable(environment.TempArcsDir(), "Arcs.DB");
        paradox::Table arcs(environment.TempArcsDir(), "Arcs.DB");
        arcs.Open();
        arcs.Append();
        upload::CopyRecordFields(own, arcs);
        arcs.Post();
    }
    BuildClaimArchive(environment, claim.claimDir, claim.claimSubdir, kServerId, true);
    const std::string archive = ClaimArchivePath(environment, kServerId);
    if (!fs::exists(archive)) {
        std::fprintf(stderr, "the claim archive was not built\n");
        return 1;
    }
    const std::string download = layout.claimsDir + "/Warehouse/Downloads/" + std::to_string(kServerId) + ".kvz";
    fs::create_directories(fs::path(download).parent_path());
    // The printed member count is the files written here plus three.
    std::printf("claim archive: %d members, %.1f MB of files, %.1f MB packed\n", members + 3,
                static_cast<double>(made) / (1 << 20), static_cast<double>(fs::file_size(archive)) / (1 << 20));

    Figures ours;
    Figures unzip;
    for (int round = 0; round < 2; ++round) {
        // The archive is copied to the download place anew each round, because the restore child
        // uses it up.
        fs::copy_file(archive, download, fs::copy_options::overwrite_existing);
        // The child's exit code is 0 only when the download is gone afterwards.
        const Figures restored = InChild([&] {
            paradox::Table claims(layout.claimsDir, "Claims.DB");
            claims.Open();
            restore::RestoreClaimArchive(environment, engine.privateDir, claims, download,
                                         restore::kRestoreNotOnThisSystem, true, 0);
            return fs::exists(download) ? 1 : 0; // a complete restore removes the download
        });
        // Each round unpacks into its own folder, which is removed at the end of the round.
        const std::string target = work + "/unzipped" + std::to_string(round);
        const Figures unzipped = InChild([&] {
            ::execlp("unzip", "unzip", "-q", "-o", archive.c_str(), "-d", target.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        if (!restored.ok || !unzipped.ok) {
            std::fprintf(stderr, "round %d failed: restore %s, unzip %s\n", round, restored.ok ? "ok" : "failed",
                         unzipped.ok ? "ok" : "failed");
            return 1;
        }
        // The faster run is kept along with its peak memory, so the time and the memory printed
        // come from the same run.
        if (round == 0 || restored.seconds < ours.seconds) {
            ours = restored;
        }
        if (round == 0 || unzipped.seconds < unzip.seconds) {
            unzip = unzipped;
        }
        fs::remove_all(target);
    }
    std::printf("%-28s %8.3f s   peak %8ld KiB\n", "restore (ours)", ours.seconds, ours.peakKb);
    std::printf("%-28s %8.3f s   peak %8ld KiB\n", "unzip -q", unzip.seconds, unzip.peakKb);
    std::printf("time ratio ours/unzip: %.2f (goal: under 1.5)   peak memory ratio: %.2f\n",
                ours.seconds / unzip.seconds, static_cast<double>(ours.peakKb) / static_cast<double>(unzip.peakKb));
    // The work folder is removed even when it was named by --work.
    fs::remove_all(work);
    return 0;
}
