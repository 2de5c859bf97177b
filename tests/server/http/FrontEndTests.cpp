// The HTTPS front end of warehouse-server: its certificate, the refusals from a request head, the
// request log and the TLS it speaks.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/support/ServerTestSupport.h"

using namespace wh::servertest;

namespace {

TEST_F(WarehouseServerTest, TheGeneratedCertificateIsTheOneServedAndSignalsStopCleanly)
{
    // curl verifies the peer against the generated certificate here, so it must name 127.0.0.1.
    const Reply verified = Send("GET", "/api/status", kJdoe, std::nullopt, { "--cacert", m_data + "/server.crt" });
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(m_server->Process().Stop(SIGINT, 10000), 0);

    // A restart keeps the certificate.
    const std::string certificate = ReadFile(m_data + "/server.crt");
    Start();
    EXPECT_EQ(ReadFile(m_data + "/server.crt"), certificate);
    EXPECT_EQ(m_server->Process().Stop(SIGTERM, 10000), 0);
}

// Servers that share a fresh data folder and start at the same moment make one certificate
// between them, and each serves it with its own key.
TEST_F(WarehouseServerTest, ServersStartingTogetherShareOneCertificate)
{
    const std::string data = m_tree.Path("together");
    ASSERT_EQ(AddUser(data, "ACME", "jdoe", "pw one", 10, 7), 0);
    std::vector<std::string> argv { wh::test::WarehouseServerProgram(), "--data", data, "--listen", "127.0.0.1:0" };
    const std::vector<std::string> database = DatabaseArgs(data);
    argv.insert(argv.end(), database.begin(), database.end());
    // All started before any is waited for.
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (int i = 0; i < 4; ++i) {
        servers.push_back(std::make_unique<ChildProcess>(argv));
    }
    for (const auto& server : servers) {
        const std::string line = server->WaitForLine("listening on", 30000);
        ASSERT_FALSE(line.empty());
        const std::string base = line.substr(std::string("listening on ").size());
        EXPECT_EQ(SendTo(base, "GET", "/api/status", kJdoe, std::nullopt, { "--cacert", data + "/server.crt" }).status,
                  200)
            << base;
    }
}

TEST_F(WarehouseServerTest, GivenCertificateAndKeyAreUsedInstead)
{
    const std::string cert = m_tree.Path("given.crt");
    const std::string key = m_tree.Path("given.key");
    ASSERT_EQ(RunCommand({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=given", "-addext",
                           "subjectAltName=IP:127.0.0.1" }),
              0);
    const std::string data = m_tree.Path("data2");
    ASSERT_EQ(AddUser(data, "ACME", "jdoe", "pw one", 10, 7), 0);
    m_server = std::make_unique<ServerGroup>(data, std::vector<std::string> { "--cert", cert, "--key", key });
    ASSERT_FALSE(m_server->Base().empty());
    EXPECT_EQ(Send("GET", "/api/status", kJdoe, std::nullopt, { "--cacert", cert }).status, 200);
    EXPECT_FALSE(std::filesystem::exists(data + "/server.crt"));
}

// Sends a request head (and a few body bytes) over TLS and reads the status of the answer, or 0
// when none came within five seconds: what a client sees when the server does not wait for a body
// it will refuse anyway.
int StatusOfHead(const std::string& base, const std::string& head)
{
    static const char* script = R"(
import socket, ssl, sys
host, port = sys.argv[1].rsplit(":", 1)
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with socket.create_connection((host, int(port)), timeout=5) as raw:
    with context.wrap_socket(raw) as tls:
        tls.sendall(sys.argv[2].encode("latin-1") + b"abc")
        answer = b""
        try:
            while b"\r\n" not in answer:
                piece = tls.recv(4096)
                if not piece:
                    break
                answer += piece
        except (socket.timeout, ssl.SSLError, ConnectionError):
            pass
        print(answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/") else "0")
)";
    std::string out;
    RunCommand({ "python3", "-c", script, base.substr(std::string("https://").size()), head }, &out);
    return out.empty() ? 0 : std::atoi(out.c_str());
}

// A request the server will refuse from its head is answered at once, without the server
// waiting for (or holding) a body it announced.
TEST_F(WarehouseServerTest, RequestsAreRefusedFromTheirHeadBeforeAnyBodyIsRead)
{
    const std::string auth = "Authorization: Basic QUNNRS9qZG9lOnB3IG9uZQ==\r\n"; // ACME/jdoe:pw one
    const std::string id = std::to_string(NewClaimId(kJdoe));
    struct Case
    {
        const char* what;
        std::string head;
        int status;
    };
    const Case cases[] = {
        { "a GET with a 300 MB body",
          "GET /api/status HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 300000000\r\n\r\n", 400 },
        { "a body to an unknown path", "PUT /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n",
          404 },
        { "a search of 300 MB",
          "POST /api/claims/search HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 300000000\r\n\r\n", 413 },
        { "a document of 300 MB",
          "PUT /api/claims/" + id + ".json HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 300000000\r\n\r\n", 413 },
        { "an archive over the cap",
          "PUT /api/claims/" + id + ".kvz HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 3000000000\r\n\r\n", 413 },
        { "two lengths",
          "PUT /api/claims/" + id + ".kvz HTTP/1.1\r\nHost: x\r\n" + auth
              + "Content-Length: 10\r\nContent-Length: 300000000\r\n\r\n",
          400 },
        { "a length and chunks",
          "PUT /api/claims/" + id + ".kvz HTTP/1.1\r\nHost: x\r\n" + auth
              + "Content-Length: 300000000\r\nTransfer-Encoding: chunked\r\n\r\n",
          400 },
        { "a chunked GET", "GET /api/claims/ HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
          400 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusOfHead(m_server->Base(), c.head), c.status) << c.what;
    }
    // The ordinary requests still pass the same check.
    EXPECT_EQ(StatusOfHead(m_server->Base(), "GET /api/status HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"), 200);
    EXPECT_EQ(Send("GET", "/api/claims/", kJdoe).status, 200);
}

// A server whose log goes to a file of the test's.
class LoggedServerTest : public WarehouseServerTest
{
protected:
    void StartLogged(const std::vector<std::string>& extra = {})
    {
        // A log of its own for every start.
        m_log = m_tree.Path("server-" + std::to_string(m_starts++) + ".log");
        m_server.reset(); // the fixture's server, whose log is not ours
        m_process.reset();
        wh::test::WarehouseServerProcess::Options options;
        options.requestLogPath = m_log;
        options.extraArgs = DatabaseArgs(m_data);
        options.extraArgs.insert(options.extraArgs.end(), extra.begin(), extra.end());
        m_process = std::make_unique<wh::test::WarehouseServerProcess>(m_data, options);
        m_base = m_process->BaseUrl();
    }

    int Curl(std::vector<std::string> args)
    {
        std::vector<std::string> argv { "curl", "-sk", "-o", "/dev/null", "--max-time", "20" };
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }

    std::string m_log;
    std::string m_base;
    int m_starts = 0;
    std::unique_ptr<wh::test::WarehouseServerProcess> m_process;
};

TEST_F(LoggedServerTest, ARequestCannotForgeOrSplitLogLines)
{
    StartLogged();
    Curl({ "--path-as-is", m_base + "/api/x%0a2026-01-01%2000:00:00%20127.0.0.1%20GET%20/api/status%20200%0d" });
    Curl({ "-u", kJdoe, m_base + "/api/status" });
    m_process->Process().Stop(SIGTERM, 10000);
    const std::string log = ReadFile(m_log);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        lines.push_back(log.substr(start, end - start));
        start = end == std::string::npos ? log.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_NE(lines[0].find("/api/x\\x0a2026-01-01 00:00:00 127.0.0.1 GET /api/status 200\\x0d 404"), std::string::npos)
        << lines[0];
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_NE(lines[1].find("GET /api/status 200 "), std::string::npos) << lines[1];
    // Each line ends with the status and the request's duration in milliseconds, so that a reader
    // takes both from the end whatever the path holds.
    // (A plain reading, not std::regex, whose code draws a false warning from the sanitizer build.)
    const auto digits = [](const std::string& text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    const auto wellFormed = [&](const std::string& line) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        if (fields.size() < 7) {
            return false;
        }
        const std::string& date = fields[0];
        const std::string& time = fields[1];
        const std::string& status = fields[fields.size() - 2];
        const std::string& duration = fields.back();
        return date.size() == 10 && date[4] == '-' && date[7] == '-' && time.size() == 8 && time[2] == ':'
            && time[5] == ':' && (status == "-" || (status.size() == 3 && digits(status))) && duration.size() > 2
            && duration.compare(duration.size() - 2, 2, "ms") == 0 && digits(duration.substr(0, duration.size() - 2));
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(wellFormed(line)) << line;
    }
}

// Behind a reverse proxy the client is the one the proxy names, for the log and for the sign-in
// waits, but only when the request comes from the proxy given; anyone else's X-Forwarded-For is
// ignored.
TEST_F(LoggedServerTest, OnlyTheTrustedProxyNamesTheClient)
{
    for (const bool trusted : { true, false }) {
        StartLogged(trusted ? std::vector<std::string> { "--trusted-proxy", "127.0.0.1" }
                            : std::vector<std::string> { "--trusted-proxy", "127.0.0.9" });
        Curl({ "-u", kJdoe, "-H", "X-Forwarded-For: 198.51.100.1, 203.0.113.7", m_base + "/api/status" });
        m_process->Process().Stop(SIGTERM, 10000);
        const std::string log = ReadFile(m_log);
        const std::string seen = trusted ? " 203.0.113.7 GET /api/status 200" : " 127.0.0.1 GET /api/status 200";
        EXPECT_NE(log.find(seen), std::string::npos) << (trusted ? "trusted: " : "not trusted: ") << log;
        EXPECT_EQ(log.find("198.51.100.1"), std::string::npos) << log;
    }
}

// Thousands of connections ended mid-request or mid-handshake do not flood the log: the HTTP
// layer's own messages come a few a second at most, with a count of those left out.
TEST_F(LoggedServerTest, AFloodOfBrokenConnectionsDoesNotFloodTheLog)
{
    StartLogged();
    const auto started = std::chrono::steady_clock::now();
    const json seen = HostileReport(m_base, "10", "crowd");
    ASSERT_TRUE(seen.contains("crowd_opened")) << seen.dump();
    m_process->Process().Stop(SIGTERM, 10000);
    const auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
    std::istringstream log(ReadFile(m_log));
    long layerLines = 0;
    for (std::string line; std::getline(log, line);) {
        layerLines += line.find(" http: ") != std::string::npos ? 1 : 0;
    }
    // 20 a second, and one line a second counting the others.
    EXPECT_LE(layerLines, 21 * seconds) << "in " << seconds << " seconds";
}

TEST_F(LoggedServerTest, OnlyTls12AndLaterWithAuthenticatedEncryptionIsSpoken)
{
    StartLogged();
    const std::string port = m_base.substr(m_base.rfind(':') + 1);
    struct Case
    {
        std::vector<std::string> options;
        bool accepted;
    };
    const Case cases[] = {
        { { "-tls1_3" }, true },
        { { "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256" }, true },
        { { "-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA" }, false },
        { { "-tls1_2", "-cipher", "AES256-GCM-SHA384" }, false }, // no forward secrecy
        { { "-tls1_1", "-cipher", "ALL:@SECLEVEL=0" }, false },
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv { "bash", "-c",
                                        "openssl s_client -connect 127.0.0.1:\"$0\" \"$@\" </dev/null >/dev/null 2>&1",
                                        port };
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(RunCommand(argv) == 0, c.accepted) << c.options[0] << " " << c.options.back();
    }
}

} // namespace
