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
#include "message/ContentDigest.h"
#include "message/HeaderText.h"
#include "message/MediaType.h"
#include "message/TextCharsetDetector.h"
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

enum class Load { Loaded, Failed, NoBase64Buffer };

// What one read of the open file gave: its size, its digest and, for a file
// that reports no size, its bytes.
struct FileContent {
    sys::Dword reportedSize = 0;
    uint64_t size = 0;
    ContentDigest digest;
    std::unique_ptr<char[]> held;
    TextCharsetDetector* charset = nullptr;  // for a text file: its bytes' charset
};

// Reads a file that reports a size of 0 to its end, keeping its bytes: files
// of procfs and sysfs say 0 and hold text all the same, text that changes
// from one read to the next. The same limit as for any file: a Base64 text
// that fits a 32-bit size. A file that is really empty holds nothing.
Load ReadUnsizedFile(sys::Handle file, const tstring& path, FileContent& content) {
    constexpr sys::Dword kChunk = 64 * 1024;
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0, held = 0;
    for (;;) {
        if (capacity - held < kChunk) {
            const size_t grown = capacity == 0 ? kChunk : capacity * 2;
            std::unique_ptr<char[]> larger(new (std::nothrow) char[grown]);
            if (!larger) {
                content.size = held;
                return Load::NoBase64Buffer;
            }
            if (held > 0) std::memcpy(larger.get(), bytes.get(), held);
            bytes = std::move(larger);
            capacity = grown;
        }
        sys::Dword got = 0;
        if (!sys::SystemCalls().ReadFile(file, bytes.get() + held, kChunk, &got, nullptr)) {
            ReportReadFailure(path);
            return Load::Failed;
        }
        if (got == 0) break;
        held += std::min<size_t>(got, kChunk);
        if (!FitsBase64(static_cast<int64_t>(held))) {
            content.size = std::min<size_t>(held, sys::kInvalidFileSize);
            return Load::NoBase64Buffer;
        }
    }
    content.size = held;
    content.digest.Add(bytes.get(), held);
    if (content.charset) content.charset->Add(bytes.get(), held);
    content.held = std::move(bytes);
    return Load::Loaded;
}

// Reads the open `file` through once, in blocks, into `content`, reporting
// each failure but the one of the Base64 limit, whose entry follows the close.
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
    content.reportedSize = size;
    content.size = size;
    if (size == 0) return ReadUnsizedFile(file, path, content);

    // A file whose Base64 text would not fit a 32-bit size cannot be
    // attached; that is known before reading it all in for nothing.
    if (!FitsBase64(size)) return Load::NoBase64Buffer;
    const size_t blockSize = std::min<size_t>(size, CSMTPAttachment::kReadBlock);
    const std::unique_ptr<char[]> block(new (std::nothrow) char[blockSize]);
    if (!block) return Load::NoBase64Buffer;

    uint64_t read = 0;
    while (read < size) {
        const auto want = static_cast<sys::Dword>(std::min<uint64_t>(blockSize, size - read));
        sys::Dword got = 0;
        if (!sys::SystemCalls().ReadFile(file, block.get(), want, &got, nullptr)) {
            ReportReadFailure(path);
            return Load::Failed;
        }
        got = std::min(got, want);  // never more than asked for
        if (got == 0) break;
        content.digest.Add(block.get(), got);
        if (content.charset) content.charset->Add(block.get(), got);
        read += got;
    }
    if (read != size) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPAttachment::Attach: Mismatch between bytes read in (%s bytes) ")
                             QT("and size of file ('%s' %s bytes)."),
                         Decimal(static_cast<int64_t>(read)).c_str(), path.c_str(),
                         Decimal(size).c_str());
        content.size = read;  // only the bytes that arrived are sent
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
    Drop();
    if (!other.FileName.empty()) Attach(other.FileName);
    return *this;
}

CSMTPAttachment::CSMTPAttachment(CSMTPAttachment&& other) noexcept
    : Title(std::move(other.Title)),
      FileName(std::move(other.FileName)),
      attached_(std::exchange(other.attached_, false)),
      size_(std::exchange(other.size_, 0)),
      reportedSize_(std::exchange(other.reportedSize_, 0)),
      digest_(std::exchange(other.digest_, 0)),
      held_(std::move(other.held_)),
      contentType_(std::move(other.contentType_)) {
    other.Title.clear();
    other.FileName.clear();
    other.contentType_.clear();
}

void CSMTPAttachment::Drop() {
    attached_ = false;
    size_ = 0;
    reportedSize_ = 0;
    digest_ = 0;
    held_.reset();
    contentType_.clear();
}

int CSMTPAttachment::EncodedLength() const {
    // As EncodeBase64Lines writes it: 78 characters for each whole line of
    // 57 bytes, then the last line (empty when the lines came out even) and
    // its CR LF. An empty file has no text at all.
    if (size_ == 0) return 0;
    const uint64_t rest = size_ % 57;
    return static_cast<int>(size_ / 57 * 78 + 4 * ((rest + 2) / 3) + 2);
}

tstring CSMTPAttachment::HeaderTitle() const { return SingleLineText(Title); }

std::string CSMTPAttachment::ContentType() const {
    return contentType_.empty() ? "application/octet-stream" : contentType_;
}

bool CSMTPAttachment::Attach(const tstring& fileName) {
    if (fileName.empty()) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Attach: file name parameter is empty."));
        return false;
    }
    Drop();

    const sys::Handle file =
        sys::SystemCalls().CreateFile(fileName.c_str(), sys::kGenericRead, sys::kFileShareRead,
                                      nullptr, sys::kOpenExisting, 0, nullptr);
    if (file == sys::kInvalidHandle) {
        ReportOpenFailure(fileName, sys::SystemCalls().GetLastError());
        return false;
    }
    // The type by the name; a text file's charset from its bytes as they are read.
    const tstring title = TitleOf(fileName);
    std::string contentType = MediaTypeOf(title);
    TextCharsetDetector charset;
    FileContent content;
    if (contentType.starts_with("text/")) content.charset = &charset;
    const Load load = ReadOpenFile(file, fileName, content);
    CloseFile(file, fileName);  // the one close; a failure adds a warning
    if (load == Load::NoBase64Buffer) {
        const auto size = static_cast<int64_t>(content.size);
        ReportBase64BufferFailure(Base64BufferSize(size), fileName, size);
    }
    if (load != Load::Loaded) return false;
    if (content.size == 0) {
        // An empty file has no text; attaching one has always said so, with
        // the encoder's text. The mail still goes, so it is a warning.
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPAttachment::EncodeBase64: One or both buffer sizes are <= 0 ")
                             QT("(in = %d, out = %d)."),
                         0, static_cast<int>(Base64BufferSize(0)));
    }

    attached_ = true;
    size_ = content.size;
    reportedSize_ = content.reportedSize;
    digest_ = content.digest.Value();
    held_ = std::move(content.held);
    if (content.charset) contentType += "; charset=" + charset.Charset();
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
