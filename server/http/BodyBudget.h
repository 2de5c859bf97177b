#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace wh::server {

// Memory that request bodies being taken in may hold: in all, and for each user and address a
// fair share of it, so that one client cannot take it all.
class BodyBudget
{
public:
    // Each user and address may hold an eighth of `total`, and at least `leastShare`.
    BodyBudget(std::uint64_t total, std::uint64_t leastShare);

    // Takes `bytes` for a body of `user` sent from `address`; false, taking nothing, when the
    // server or either of the two holds its limit already.
    bool Take(const std::string& user, const std::string& address, std::uint64_t bytes);
    void Give(const std::string& user, const std::string& address, std::uint64_t bytes);

private:
    std::mutex m_mutex;
    std::uint64_t m_total;
    std::uint64_t m_share;
    std::uint64_t m_used = 0;
    std::map<std::string, std::uint64_t> m_byUser;
    std::map<std::string, std::uint64_t> m_byAddress;
};

} // namespace wh::server
