#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wh::server {

// Upload staging: request bodies on their way in, kept in memory (JSON) or in a temporary file of
// the data folder's incoming folder (archives) until the handler moves them into place.

// A body being received into a temporary file of the data folder; removed unless moved into place.
// The file is locked (flock) from its creation until it is moved or removed, so that a server
// starting on the same folder knows it for another's upload under way and leaves it alone.
class UploadFile
{
public:
    explicit UploadFile(const std::string& folder);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool Write(const char* data, std::size_t length);
    // Flushes to the disk; false when the data did not reach it. The file stays open, and locked,
    // until it is moved into place or removed.
    bool Finish();
    void MoveTo(const std::string& target);
    const std::string& Path() const { return m_path; }
    std::size_t Size() const { return m_size; }

private:
    int m_fd = -1;
    std::string m_path;
    std::size_t m_size = 0;
    bool m_synced = false;
    bool m_moved = false;
};

// Removes the unfinished uploads that a server which ended without cleaning up (killed, or its
// machine lost) left in `folder`: the files of the upload naming that no live process holds
// locked. Anything else in the folder is left alone.
void RemoveLeftUploads(const std::string& folder);

// A request body as it arrives: kept in memory (JSON) or written to a temporary file of the data
// folder (archives), never beyond its limit. Once over it, the rest is only counted.
class RequestBody
{
public:
    enum class Kind { None, Text, File };

    RequestBody(Kind kind, std::uint64_t limit, std::string tempDir);
    ~RequestBody();
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    void Append(const char* data, std::size_t length);
    // Bytes that came beyond the limit.
    std::uint64_t Overflow() const { return m_overflow; }
    // Whether the body is kept in memory until it is whole (JSON), rather than written to disk.
    bool InMemory() const { return m_kind == Kind::Text; }

    // Raises the refusal or fault of a body that did not fit or could not be stored.
    void Check() const;
    const std::string& Text() const { return m_text; }
    UploadFile& File();

private:
    Kind m_kind;
    std::uint64_t m_limit;
    std::string m_tempDir;
    std::uint64_t m_received = 0;
    std::uint64_t m_overflow = 0;
    std::string m_text;
    std::unique_ptr<UploadFile> m_file;
    std::string m_writeError;
};

} // namespace wh::server
