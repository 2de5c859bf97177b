#pragma once

#include <stdexcept>
#include <string>

namespace wh::server {

// An error of the store that is the caller's to act on, as opposed to a fault (a plain
// std::runtime_error: the database is gone, a statement failed). The store only says what went
// wrong; the api layer picks the HTTP status for each kind (see api/StoreRefusal.h), and the
// commands print the message.
class StoreError : public std::runtime_error
{
public:
    enum class Kind {
        // What was given cannot be stored or asked for: an unusable name, a text with NUL, an
        // unknown date kind.
        Invalid,
        // It clashes with what the records hold: a company id that belongs to another company.
        Conflict,
        // A limit of the records is reached for the asker: the unused claim ids of a company.
        LimitReached,
        // The records cannot do it now or any more: the claim id sequence is exhausted.
        Unavailable,
        // The query ran out of its time budget and was cancelled.
        TimedOut,
    };

    StoreError(Kind kind, const std::string& message)
        : std::runtime_error(message)
        , m_kind(kind)
    {
    }
    Kind ErrorKind() const { return m_kind; }

private:
    Kind m_kind;
};

} // namespace wh::server
