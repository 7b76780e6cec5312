#include "message/CSMTPAttachment.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "diag/CEventLogReporter.h"
#include "message/Base64.h"
#include "message/HeaderText.h"
#include "message/MediaType.h"
#include "platform/SystemCalls.h"

namespace quor {
namespace {

tstring Decimal(int64_t value) {
    const std::string digits = std::to_string(value);
    return tstring(digits.begin(), digits.end());
}

// The last path component: what follows a leading drive ("C:") and the last
// "\" or "/". It is the name and extension of the path, joined again.
tstring TitleOf(const tstring& path) {
    size_t start = 0;
    if (path.size() >= 2 && path[1] == QT(':') &&
        ((path[0] >= QT('A') && path[0] <= QT('Z')) || (path[0] >= QT('a') && path[0] <= QT('z'))))
        start = 2;
    const size_t separator = path.find_last_of(QT("\\/"));
    if (separator != tstring::npos && separator + 1 > start) start = separator + 1;
    return path.substr(start);
}

// Closes `file`; a failure is a warning, and the caller goes on.
void CloseFile(sys::Handle file, const tstring& path) {
    if (!sys::SystemCalls().CloseHandle(file)) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPAttachment::Attach: Failed to close file ('%s').  CloseHandle ")
                             QT("returned (%d)."),
                         path.c_str(), static_cast<int>(sys::SystemCalls().GetLastError()));
    }
}

void ReportBase64BufferFailure(int64_t bufferSize, const tstring& path, int64_t fileSize) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPAttachment::Attach: Failed to allocate %s bytes to accomodate ")
                         QT("Base64 buffer for file ('%s') with size of %s bytes."),
                     Decimal(bufferSize).c_str(), path.c_str(), Decimal(fileSize).c_str());
}

void ReportOpenFailure(const tstring& path, sys::Dword error) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPAttachment::Attach: Failed to open file ('%s').  CreateFile ")
                         QT("returned (%d)."),
                     path.c_str(), static_cast<int>(error));
}

// A file's bytes at the end of one buffer that then takes their Base64 text
// over them (see EncodeBase64Lines): a load needs one whole-file buffer, not
// a content buffer and a text buffer.
struct FileContent {
    std::unique_ptr<char[]> buffer;
    size_t capacity = 0;       // the buffer's size
    sys::Dword size = 0;       // the file's size
    sys::Dword bytesRead = 0;  // what the read gave
    size_t offset = 0;         // where the bytes begin in the buffer

    const unsigned char* Bytes() const {
        return reinterpret_cast<const unsigned char*>(buffer.get() + offset);
    }
};

enum class Load { Loaded, Failed, NoBase64Buffer };

void ReportReadFailure(const tstring& path) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPAttachment::Attach: Failed to read in contents of file ('%s').  ")
                         QT("ReadFile returned (%d)."),
                     path.c_str(), static_cast<int>(sys::SystemCalls().GetLastError()));
}

// Whether the Base64 text of `size` bytes would fit a 32-bit size.
bool FitsBase64(int64_t size) {
    return Base64BufferSize(size) <= std::numeric_limits<int32_t>::max();
}

// What a read of a file that reports no size asks for at a time.
constexpr sys::Dword kUnsizedReadChunk = 64 * 1024;

// Reads a file that reports a size of 0 to its end: files of procfs and
// sysfs say 0 and hold text all the same. The same limit as for any file:
// a Base64 text that fits a 32-bit size. A file that is really empty gives
// an empty `content`, as a sized read of 0 bytes does.
Load ReadUnsizedFile(sys::Handle file, const tstring& path, FileContent& content) {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0, held = 0;
    for (;;) {
        if (capacity - held < kUnsizedReadChunk) {
            const size_t grown = capacity == 0 ? kUnsizedReadChunk : capacity * 2;
            std::unique_ptr<char[]> larger(new (std::nothrow) char[grown]);
            if (!larger) {
                content.size = static_cast<sys::Dword>(held);
                return Load::NoBase64Buffer;
            }
            if (held > 0) std::memcpy(larger.get(), bytes.get(), held);
            bytes = std::move(larger);
            capacity = grown;
        }
        sys::Dword got = 0;
        if (!sys::SystemCalls().ReadFile(file, bytes.get() + held, kUnsizedReadChunk, &got,
                                         nullptr)) {
            ReportReadFailure(path);
            return Load::Failed;
        }
        if (got == 0) break;
        held += std::min<size_t>(got, kUnsizedReadChunk);
        if (!FitsBase64(static_cast<int64_t>(held))) {
            content.size = static_cast<sys::Dword>(std::min<size_t>(held, sys::kInvalidFileSize));
            return Load::NoBase64Buffer;
        }
    }
    const auto bufferSize = static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(held)));
    content.buffer.reset(new (std::nothrow) char[bufferSize]);
    content.size = static_cast<sys::Dword>(held);
    if (!content.buffer) return Load::NoBase64Buffer;
    content.offset = bufferSize - held;
    if (held > 0) std::memcpy(content.buffer.get() + content.offset, bytes.get(), held);
    content.bytesRead = content.size;
    return Load::Loaded;
}

// Buffers from this size on are mapped in one call before they are filled;
// below it the call would cost more than the page faults it saves.
constexpr size_t kPrefaultFrom = 1 << 20;

// Reads the open `file` into `content`, reporting each failure but the one of
// the Base64 buffer, whose entry follows the close. `content` may come with a
// buffer already (from an earlier load): it is used when it is large enough,
// else dropped before a new one is taken.
Load ReadOpenFile(sys::Handle file, const tstring& path, FileContent& content) {
    // A pipe, a socket or a device could hold the read (and the call) for as
    // long as it likes; only files on disk are read.
    const sys::Dword type = sys::SystemCalls().GetFileType(file);
    if (type != sys::kFileTypeDisk) {
        const sys::Dword error =
            type == sys::kFileTypeUnknown ? sys::SystemCalls().GetLastError() : 0;
        ReportOpenFailure(path, error != 0 ? error : sys::kErrorNotADiskFile);
        return Load::Failed;
    }

    sys::Dword sizeHigh = 0;
    const sys::Dword size = sys::SystemCalls().GetFileSize(file, &sizeHigh);
    if (size == sys::kInvalidFileSize) {
        const sys::Dword error = sys::SystemCalls().GetLastError();
        if (error != 0) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPAttachment::Attach: Failed to properly get size of file ")
                                 QT("('%s').  GetFileSize returned (%d)."),
                             path.c_str(), static_cast<int>(error));
            return Load::Failed;
        }
    }
    if (size == sys::kInvalidFileSize || sizeHigh != 0) {
        ReportToEventLog(
            kSeverityError, 0,
            QT("CSMTPAttachment::Attach: File ('%s') to attach is too big, i.e > 4GB!"),
            path.c_str());
        return Load::Failed;
    }
    content.size = size;
    if (size == 0) return ReadUnsizedFile(file, path, content);

    // A file whose Base64 text would not fit a 32-bit size cannot be
    // attached; that is known before reading it all in for nothing.
    if (!FitsBase64(size)) return Load::NoBase64Buffer;
    const auto bufferSize = static_cast<size_t>(Base64BufferSize(size));
    if (!content.buffer || content.capacity < bufferSize) {
        content.buffer.reset();  // first, so that two buffers are never held
        // Not value-initialised: every byte is written before it is read.
        content.buffer.reset(new (std::nothrow) char[bufferSize]);
        if (!content.buffer) return Load::NoBase64Buffer;
        content.capacity = bufferSize;
        if (bufferSize >= kPrefaultFrom)
            sys::SystemCalls().PrefaultBuffer(content.buffer.get(), bufferSize);
    }
    content.offset = bufferSize - size;

    if (!sys::SystemCalls().ReadFile(file, content.buffer.get() + content.offset, size,
                                     &content.bytesRead, nullptr)) {
        ReportReadFailure(path);
        content.buffer.reset();
        return Load::Failed;
    }
    if (content.bytesRead != size) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPAttachment::Attach: Mismatch between bytes read in (%s bytes) ")
                             QT("and size of file ('%s' %s bytes)."),
                         Decimal(content.bytesRead).c_str(), path.c_str(), Decimal(size).c_str());
        // Never more than asked for; the rest of the room stays unread.
        if (content.bytesRead > size) content.bytesRead = size;
    }
    return Load::Loaded;
}

}  // namespace

CSMTPAttachment::CSMTPAttachment() = default;

CSMTPAttachment::~CSMTPAttachment() = default;

CSMTPAttachment::CSMTPAttachment(const CSMTPAttachment& other) {
    if (!other.FileName.empty()) Attach(other.FileName);
}

CSMTPAttachment& CSMTPAttachment::operator=(const CSMTPAttachment& other) {
    if (this == &other) return *this;
    DropEncodedText();
    if (!other.FileName.empty()) Attach(other.FileName);
    return *this;
}

CSMTPAttachment::CSMTPAttachment(CSMTPAttachment&& other) noexcept
    : Title(std::move(other.Title)),
      FileName(std::move(other.FileName)),
      encodedText_(std::move(other.encodedText_)),
      encodedLength_(std::exchange(other.encodedLength_, 0)),
      contentType_(std::move(other.contentType_)),
      capacity_(std::exchange(other.capacity_, 0)) {
    other.Title.clear();
    other.FileName.clear();
    other.contentType_.clear();
}

void CSMTPAttachment::DropEncodedText() {
    encodedText_.reset();
    encodedLength_ = 0;
    contentType_.clear();
    capacity_ = 0;
}

CSMTPAttachment CSMTPAttachment::Reload(CSMTPAttachment&& source) {
    CSMTPAttachment copy;
    std::unique_ptr<char[]> spare = std::move(source.encodedText_);
    const size_t capacity = std::exchange(source.capacity_, 0);
    source.encodedLength_ = 0;
    source.contentType_.clear();
    if (!source.FileName.empty()) copy.LoadInto(source.FileName, std::move(spare), capacity);
    return copy;
}

tstring CSMTPAttachment::HeaderTitle() const { return SingleLineText(Title); }

std::string CSMTPAttachment::ContentType() const {
    return contentType_.empty() ? "application/octet-stream" : contentType_;
}

bool CSMTPAttachment::Attach(const tstring& fileName) { return LoadInto(fileName, nullptr, 0); }

bool CSMTPAttachment::LoadInto(const tstring& fileName, std::unique_ptr<char[]> spare,
                               size_t spareCapacity) {
    if (fileName.empty()) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Attach: file name parameter is empty."));
        return false;
    }
    DropEncodedText();

    const sys::Handle file =
        sys::SystemCalls().CreateFile(fileName.c_str(), sys::kGenericRead, sys::kFileShareRead,
                                      nullptr, sys::kOpenExisting, 0, nullptr);
    if (file == sys::kInvalidHandle) {
        ReportOpenFailure(fileName, sys::SystemCalls().GetLastError());
        return false;
    }
    FileContent content;
    content.buffer = std::move(spare);
    content.capacity = content.buffer ? spareCapacity : 0;
    const Load load = ReadOpenFile(file, fileName, content);
    CloseFile(file, fileName);  // the one close; a failure adds a warning
    if (load == Load::NoBase64Buffer)
        ReportBase64BufferFailure(Base64BufferSize(content.size), fileName, content.size);
    if (load != Load::Loaded) return false;

    // The type needs the bytes, which their Base64 text then overwrites.
    const tstring title = TitleOf(fileName);
    std::string contentType = AttachmentContentType(
        title, std::string_view(reinterpret_cast<const char*>(content.Bytes()), content.bytesRead));

    // After a short read only the bytes that arrived are encoded.
    char* const text = content.buffer.get();
    text[0] = '\0';  // the text of an empty file (the input lies further on)
    int encodedLength = 0;
    EncodeBase64(content.Bytes(), static_cast<int>(content.bytesRead), text,
                 static_cast<int>(Base64BufferSize(content.size)), &encodedLength);

    encodedText_ = std::move(content.buffer);
    encodedLength_ = encodedLength;
    capacity_ = content.capacity;
    contentType_ = std::move(contentType);
    FileName = fileName;
    Title = title;
    return true;
}

int CSMTPAttachment::GetBase64BufferSize(int nInLen) {
    if (nInLen < 0) return -1;
    const int64_t size = Base64BufferSize(nInLen);
    return size > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int>(size);
}

bool CSMTPAttachment::EncodeBase64(const unsigned char* pIn, int nInLen, char* pOut, int nOutLen,
                                   int* pEncodedLength) {
    if (pIn == nullptr || pOut == nullptr) return false;
    if (nInLen <= 0 || nOutLen <= 0) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::EncodeBase64: One or both buffer sizes are <= 0 ")
                             QT("(in = %d, out = %d)."),
                         nInLen, nOutLen);
        return false;
    }
    const int64_t needed = Base64BufferSize(nInLen);
    if (nOutLen < needed) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::EncodeBase64: Out buffer sizes is too small ")
                             QT("(out = %d, needed = %s)."),
                         nOutLen, Decimal(needed).c_str());
        return false;
    }

    const size_t written = EncodeBase64Lines(pIn, static_cast<size_t>(nInLen), pOut);
    if (pEncodedLength) *pEncodedLength = static_cast<int>(written);
    return true;
}

}  // namespace quor
