#pragma once

#include <memory>
#include <string>

#include "common/ChildProcess.h"

namespace wh::test {

// The scripted HTTPS test server (tests/common/scripted_https_server.py) as a real process on a
// free loopback port, for statuses, stalls, cut connections and echoes of what the client sent.
class ScriptedServer
{
public:
    ScriptedServer();
    const std::string& BaseUrl() const { return m_baseUrl; }
    // A server base under which every request is answered 200 with `body` (what the client
    // appends to the base lands in a query value that the server ignores).
    std::string BaseAnswering(const std::string& body) const;

private:
    std::unique_ptr<ChildProcess> m_process;
    std::string m_baseUrl;
};

// One scripted server for all tests of a test program: starting one costs a certificate.
ScriptedServer& SharedScriptedServer();

// `text` as a query value: every byte but ASCII letters and digits as %XX.
std::string UrlEncode(const std::string& text);

// A loopback port with nobody listening on it.
int ClosedLoopbackPort();

} // namespace wh::test
