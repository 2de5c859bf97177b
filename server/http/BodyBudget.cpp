/*
 * Counts buffered body bytes under one mutex: Take checks the total and both shares before adding
 * to all three counters, and Give subtracts them, so each Take needs a Give with the same user,
 * address and bytes.
 */
#include "server/http/BodyBudget.h"

#include <algorithm>

namespace wh::server {

// Share is an eighth of total, raised to leastShare, capped at total: 64 MiB and 1 MiB give 8 MiB;
// 4 MB and 8 MB give 4 MB.
BodyBudget::BodyBudget(std::uint64_t total, std::uint64_t leastShare)
    : m_total(total)
    , m_share(std::min(total, std::max<std::uint64_t>(total / 8, leastShare)))
{
}

bool BodyBudget::Take(const std::string& user, const std::string& address, std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    const auto heldBy = [](const std::map<std::string, std::uint64_t>& held, const std::string& key) {
        const auto found = held.find(key);
        return found == held.end() ? std::uint64_t { 0 } : found->second;
    };
    if (m_used + bytes > m_total || heldBy(m_byUser, user) + bytes > m_share
        || heldBy(m_byAddress, address) + bytes > m_share) {
        return false;
    }
    m_used += bytes;
    m_byUser[user] += bytes;
    m_byAddress[address] += bytes;
    return true;
}

void BodyBudget::Give(const std::string& user, const std::string& address, std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    // Clamped so an oversized Give cannot wrap the unsigned counters.
    m_used -= std::min(m_used, bytes);
    // Keys with nothing held are dropped, so that the tables stay as small as the bodies at hand.
    for (auto* held : { &m_byUser, &m_byAddress }) {
        const auto found = held->find(held == &m_byUser ? user : address);
        if (found != held->end() && (found->second -= std::min(found->second, bytes)) == 0) {
            held->erase(found);
        }
    }
}

} // namespace wh::server
