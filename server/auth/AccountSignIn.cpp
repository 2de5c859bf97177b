#include "server/auth/AccountSignIn.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "server/auth/ServerCrypto.h"
#include "server/http/RequestError.h"

namespace wh::server {

AccountSignIn::AccountSignIn(WarehouseStore& store)
    : m_store(store)
    , m_unknownAccountHash(HashPassword("no such account"))
{
}

Account AccountSignIn::SignIn(const HttpRequest& request)
{
    const std::string header = request.Header("Authorization");
    const std::size_t blank = header.find(' ');
    std::string scheme = header.substr(0, blank);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const RequestError refused(401, "Invalid user name or password");
    if (blank == std::string::npos || scheme != "basic") {
        throw RequestError(401, "Sign-in required: send the user name \"company/user\" and the password");
    }
    std::string token = header.substr(blank + 1);
    token.erase(0, token.find_first_not_of(' '));
    token.erase(token.find_last_not_of(' ') + 1);
    const auto decoded = DecodeBase64(token);
    if (!decoded) {
        throw refused;
    }
    const std::size_t colon = decoded->find(':');
    const std::string name = decoded->substr(0, colon);
    const std::string password = colon == std::string::npos ? std::string() : decoded->substr(colon + 1);
    const std::size_t slash = name.find('/');
    if (colon == std::string::npos || slash == std::string::npos) {
        throw refused;
    }
    const std::string company = name.substr(0, slash);
    const std::string user = name.substr(slash + 1);
    // No account has a longer name: such a try is refused before any look-up or key derivation
    // and takes no place in the tables of the waits.
    if (CharacterCount(company) > kMaxAccountName || CharacterCount(user) > kMaxAccountName) {
        throw refused;
    }
    // The waits know an account by the digest of its name, so that each of their keys takes the
    // same small room however long the name.
    std::string lowerName = name;
    std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string accountKey = Sha256(lowerName);
    const std::string& addressKey = request.remoteAddress;
    std::lock_guard oneCheckAtATime(
        m_accountChecks[static_cast<unsigned char>(accountKey.front()) % m_accountChecks.size()]);
    std::optional<Account> account = m_store.FindAccount(company, user);
    if (account && account->disabled) {
        // Refused as an unknown account is, the same way and in the same time.
        account.reset();
    }
    std::string digest;
    if (account) {
        // A password checked before passes at once, also while the account waits after failures:
        // the waits are for guesses, and a guess cannot hit the remembered digest.
        digest = Sha256(account->passwordHash + '\n' + password);
        std::lock_guard lock(m_checkedMutex);
        const auto checked = m_checked.find(account->rowId);
        if (checked != m_checked.end() && checked->second.storedHash == account->passwordHash
            && checked->second.passwordDigest == digest) {
            m_guard.SignedIn(accountKey, addressKey);
            return *account;
        }
    }
    // The try counts as a failure from here on, also while its key derivation is under way.
    const int wait = m_guard.Begin(accountKey, addressKey, SignInGuard::Clock::now());
    if (wait > 0) {
        throw RequestError(401, refused.what(), wait);
    }
    bool verified = false;
    try {
        // An unknown account costs the same derivation as a wrong password, so that the time of
        // the refusal does not tell which accounts exist.
        const DerivationGate::Pass pass(m_derivations);
        verified = VerifyPassword(password, account ? account->passwordHash : m_unknownAccountHash) && account;
    } catch (...) {
        m_guard.Failed(accountKey, addressKey, SignInGuard::Clock::now());
        throw;
    }
    if (!verified) {
        m_guard.Failed(accountKey, addressKey, SignInGuard::Clock::now());
        throw refused;
    }
    m_guard.Succeeded(accountKey, addressKey);
    std::lock_guard lock(m_checkedMutex);
    m_checked[account->rowId] = CheckedPassword { account->passwordHash, digest };
    return *account;
}

} // namespace wh::server
