/*
 * Starts the Python HTTPS test server as a child process, shared as one instance per test program,
 * and takes its base URL from the line it prints once listening. Also builds answering URLs with a
 * percent-encoded body and finds a loopback port that refuses connections.
 */
#include "common/ScriptedServer.h"

#include <cctype>
#include <stdexcept>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace wh::test {

ScriptedServer::ScriptedServer()
{
#ifdef _WIN32
    const std::string python = "/usr/bin/python3"; // the machine's own, a Linux program under Wine
#else
    const std::string python = "python3";
#endif
    m_process = std::make_unique<ChildProcess>(
        std::vector<std::string> { python, HostPath(WH_SOURCE_DIR "/tests/common/scripted_https_server.py") });
    const std::string line = m_process->WaitForLine("listening on ", 30000);
    if (line.empty()) {
        throw std::runtime_error("the scripted HTTPS server did not start");
    }
    m_baseUrl = line.substr(line.find("https://"));
}

std::string ScriptedServer::BaseAnswering(const std::string& body) const
{
    // The trailing "&x=" turns whatever the client appends into the ignored x value; for example,
    // body "ok" gives the base followed by "/status/200?body=ok&x=".
    return m_baseUrl + "/status/200?body=" + UrlEncode(body) + "&x=";
}

std::string UrlEncode(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            // High nibble, then low nibble: a space (0x20) becomes %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

ScriptedServer& SharedScriptedServer()
{
    static ScriptedServer server;
    return server;
}

int ClosedLoopbackPort()
{
#ifdef _WIN32
    WSADATA started;
    ::WSAStartup(MAKEWORD(2, 2), &started);
    using socklen_t = int;
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so bind lets the system pick a free port, which getsockname
    // then reads back.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
#ifdef _WIN32
    ::closesocket(fd); // bound but never listening, then closed: connections are refused
    ::WSACleanup();
#else
    ::close(fd); // bound but never listening, then closed: connections are refused
#endif
    return port;
}

} // namespace wh::test
