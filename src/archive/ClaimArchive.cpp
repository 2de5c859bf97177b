/*
 * Decides which files the archive writers and readers skip, and how each records a failure.
 * BareFileName and IsLockOrLogFile judge a file by its bare, upper-cased name, and each class
 * declines lock or log files on add or extract through its confirm handler. The adapters turn the
 * engines' callbacks into member calls with out parameters. The Aux classes keep the latest
 * failure in Failed and FailureText and skip the file, while ClaimArchiveReader skips only bad
 * IMAGE.MB and SCNDOC.MB members, aborts on anything else and keeps the first local read or write
 * message.
 */
#include "archive/ClaimArchive.h"

#include "support/text/StringUtil.h"

namespace wh {
namespace {

// The extension with its dot, as the Windows file routines give it: from the last dot of the
// bare name, empty when there is none.
std::string_view Extension(std::string_view bareName)
{
    // Example: DATA.LCK gives .LCK, ARCHIVE.TAR.NET gives .NET, and README gives an empty view.
    const std::size_t dot = bareName.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : bareName.substr(dot);
}

// Both engines call their handlers through these adapters, so the handlers keep the form of the
// archive events they answer (answer and action as out parameters).
template <typename Owner, typename Handler> zip::ConfirmHandler ConfirmAdapter(Owner* owner, Handler handler)
{
    return [owner, handler](const std::string& name, zip::Operation operation) {
        // Confirm starts true, so a handler that leaves it untouched lets the file through.
        bool confirm = true;
        (owner->*handler)(name, operation, confirm);
        return confirm;
    };
}

template <typename Owner, typename Handler> zip::FailureHandler FailureAdapter(Owner* owner, Handler handler)
{
    return [owner, handler](const zip::Failure& failure) {
        // Action starts as Abort, so a handler that sets nothing stops the operation.
        zip::FailureAction action = zip::FailureAction::Abort;
        (owner->*handler)(failure.name, failure.operation, failure.nativeError, failure.code, failure.message, action);
        return action;
    };
}

} // namespace

std::string_view BareFileName(std::string_view name)
{
    // Both separators count: C:\DATA/X.DB and C:\DATA\X.DB both give X.DB.
    const std::size_t separator = name.find_last_of("/\\");
    return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

bool IsLockOrLogFile(std::string_view fileName)
{
    // Upper-cased first, so case never matters; the two text names match anywhere in the bare
    // name, so OLDLOCKOUT.TXT counts too, while .LCK and .NET must be the final extension.
    const std::string name = text::UpperCase(BareFileName(fileName));
    const std::string_view extension = Extension(name);
    return name.find("LOCKOUT.TXT") != std::string::npos || name.find("ERRORLOG.TXT") != std::string::npos
        || extension == ".LCK" || extension == ".NET";
}

} // namespace wh

namespace wh::archive {

std::string FailureRecord(const std::string& fileName, zip::Operation operation, int errorCode,
                          const std::string& errorMessage)
{
    // The operation word, the code, " : " and the message, then the file name on its own line.
    return std::string(zip::OperationWord(operation)) + std::to_string(errorCode) + " : " + errorMessage + "\r\n"
        + fileName;
}

AuxArchiveWriter::AuxArchiveWriter(std::string archivePath)
    : ZipWriter(std::move(archivePath))
{
    SetConfirmHandler(ConfirmAdapter(this, &AuxArchiveWriter::ZipConfirmProcessFile));
    SetFailureHandler(FailureAdapter(this, &AuxArchiveWriter::ZipProcessFileFailure));
}

void AuxArchiveWriter::ZipConfirmProcessFile(const std::string& fileName, zip::Operation operation, bool& confirm) const
{
    // Only adds are screened; any other operation on a lock or log file is confirmed.
    if (operation == zip::Operation::Add && IsLockOrLogFile(fileName)) {
        confirm = false;
    }
}

void AuxArchiveWriter::ZipProcessFileFailure(const std::string& fileName, zip::Operation operation, int /*nativeError*/,
                                             int errorCode, const std::string& errorMessage, zip::FailureAction& action)
{
    // Each failure overwrites FailureText, so only the last one is kept, and Skip lets the rest of
    // the archive go on.
    Failed = true;
    FailureText = FailureRecord(fileName, operation, errorCode, errorMessage);
    action = zip::FailureAction::Skip;
}

AuxArchiveReader::AuxArchiveReader(std::string archivePath)
    : ZipReader(std::move(archivePath))
{
    SetConfirmHandler(ConfirmAdapter(this, &AuxArchiveReader::UnZipConfirmProcessFile));
    SetFailureHandler(FailureAdapter(this, &AuxArchiveReader::UnZipProcessFileFailure));
}

void AuxArchiveReader::UnZipConfirmProcessFile(const std::string& fileName, zip::Operation operation,
                                               bool& confirm) const
{
    // Only extracts are screened.
    if (operation == zip::Operation::Extract && IsLockOrLogFile(fileName)) {
        confirm = false;
    }
}

void AuxArchiveReader::UnZipProcessFileFailure(const std::string& fileName, zip::Operation operation,
                                               int /*nativeError*/, int errorCode, const std::string& errorMessage,
                                               zip::FailureAction& action)
{
    // As in the writer: the latest failure is kept and the file is skipped.
    Failed = true;
    FailureText = FailureRecord(fileName, operation, errorCode, errorMessage);
    action = zip::FailureAction::Skip;
}

ClaimArchiveReader::ClaimArchiveReader(std::string archivePath)
    : ZipReader(std::move(archivePath))
{
    SetConfirmHandler(ConfirmAdapter(this, &ClaimArchiveReader::UnZipConfirmProcessFile));
    SetFailureHandler(FailureAdapter(this, &ClaimArchiveReader::UnZipProcessFileFailure));
}

void ClaimArchiveReader::UnZipConfirmProcessFile(const std::string& fileName, zip::Operation operation,
                                                 bool& confirm) const
{
    if (operation == zip::Operation::Extract && IsLockOrLogFile(fileName)) {
        confirm = false;
    }
}

void ClaimArchiveReader::UnZipProcessFileFailure(const std::string& fileName, zip::Operation /*operation*/,
                                                 int /*nativeError*/, int errorCode, const std::string& errorMessage,
                                                 zip::FailureAction& action)
{
    const std::string bare = text::UpperCase(BareFileName(fileName));
    // A bad IMAGE.MB or SCNDOC.MB member is skipped without setting ExtractFailed, so the extract
    // carries on.
    if (errorCode == zip::BadMember && (bare == "IMAGE.MB" || bare == "SCNDOC.MB")) {
        action = zip::FailureAction::Skip;
        return;
    }
    // Every other failure aborts and marks the extract as failed.
    action = zip::FailureAction::Abort;
    ExtractFailed = true;
    // Only the first read or write failure's message goes into LocalFailure; other codes leave it
    // unchanged.
    if ((errorCode == zip::WriteFailed || errorCode == zip::ReadFailed) && LocalFailure.empty()) {
        LocalFailure = errorMessage;
    }
}

} // namespace wh::archive
