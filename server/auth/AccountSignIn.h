#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "server/auth/SignInGuard.h"
#include "server/http/HttpExchange.h"
#include "server/store/WarehouseStore.h"

namespace wh::server {

// The Basic sign-in of every request but the health check: "company/user" and the password,
// checked against the store's accounts. Guessing is slowed (see SignInGuard); refusals of unknown
// and disabled accounts take as long as those of wrong passwords. Safe to use from several threads.
class AccountSignIn
{
public:
    explicit AccountSignIn(WarehouseStore& store);

    // The account the request signs in as; raises RequestError 401 (with Retry-After while the
    // account or the address waits) otherwise.
    Account SignIn(const HttpRequest& request);

private:
    WarehouseStore& m_store;

    // A password checked once is remembered by its SHA-256, so that the slow key derivation runs
    // once per account and password rather than on every request. The stored hash is part of the
    // entry: a password changed by add-user no longer matches.
    struct CheckedPassword
    {
        std::string storedHash;
        std::string passwordDigest;
    };
    std::mutex m_checkedMutex;
    std::map<std::int64_t, CheckedPassword> m_checked;

    SignInGuard m_guard;
    // One check of an account's password at a time (accounts share these locks by the digest of
    // their name): a try that comes while another is checked waits for its outcome, so that a
    // right password sent in several requests at once passes as soon as it is known, rather than
    // counting as guesses in flight, and guesses sent in parallel are checked one by one.
    std::array<std::mutex, 64> m_accountChecks;
    DerivationGate m_derivations;
    std::string m_unknownAccountHash;
};

} // namespace wh::server
