#include "message/CSMTPAttachment.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "diag/CEventLogReporter.h"
#include "message/HeaderText.h"
#include "platform/SystemCalls.h"

namespace quor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes per 76-character line.
constexpr int kLineBytes = 57;
constexpr int kLineGroups = kLineBytes / 3;

// The two Base64 characters of every 12-bit value, side by side, so that one
// lookup writes half a group.
struct PairTable {
    char pairs[4096 * 2];
};

constexpr PairTable MakePairTable() {
    PairTable table{};
    for (unsigned i = 0; i < 4096; ++i) {
        table.pairs[2 * i] = kAlphabet[i >> 6];
        table.pairs[2 * i + 1] = kAlphabet[i & 63];
    }
    return table;
}

constexpr PairTable kPairs = MakePairTable();

inline uint64_t LoadBigEndian48(const unsigned char* in) {
    return (uint64_t{in[0]} << 40) | (uint64_t{in[1]} << 32) | (uint64_t{in[2]} << 24) |
           (uint64_t{in[3]} << 16) | (uint64_t{in[4]} << 8) | uint64_t{in[5]};
}

inline void PutPair(char* out, uint64_t index) { std::memcpy(out, &kPairs.pairs[index * 2], 2); }

// Three bytes into four characters.
inline void EncodeGroup(const unsigned char* in, char* out) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | uint32_t{in[2]};
    PutPair(out, v >> 12);
    PutPair(out + 2, v & 0xFFF);
}

// Six bytes into eight characters.
inline void EncodeTwoGroups(const unsigned char* in, char* out) {
    const uint64_t v = LoadBigEndian48(in);
    PutPair(out, v >> 36);
    PutPair(out + 2, (v >> 24) & 0xFFF);
    PutPair(out + 4, (v >> 12) & 0xFFF);
    PutPair(out + 6, v & 0xFFF);
}

// One whole line: 57 bytes into 76 characters and CR LF.
inline void EncodeLine(const unsigned char* in, char* out) {
    for (int i = 0; i < kLineGroups / 2; ++i) EncodeTwoGroups(in + 6 * i, out + 8 * i);
    EncodeGroup(in + 54, out + 72);
    out[76] = '\r';
    out[77] = '\n';
}

// GetBase64BufferSize without the 32-bit limit.
int64_t Base64BufferSize(int64_t inLength) {
    const int64_t chars = 4 * ((inLength + 2) / 3);
    return chars + (chars * 2) / 76 + 3;
}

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
      encodedLength_(std::exchange(other.encodedLength_, 0)) {
    other.Title.clear();
    other.FileName.clear();
}

void CSMTPAttachment::DropEncodedText() {
    encodedText_.reset();
    encodedLength_ = 0;
}

tstring CSMTPAttachment::HeaderTitle() const { return SingleLineText(Title); }

bool CSMTPAttachment::Attach(const tstring& fileName) {
    if (fileName.empty()) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Attach: file name parameter is empty."));
        return false;
    }
    DropEncodedText();

    auto& calls = sys::SystemCalls();
    const sys::Handle file = calls.CreateFile(fileName.c_str(), sys::kGenericRead,
                                              sys::kFileShareRead, nullptr, sys::kOpenExisting,
                                              0, nullptr);
    if (file == sys::kInvalidHandle) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Attach: Failed to open file ('%s').  CreateFile ")
                             QT("returned (%d)."),
                         fileName.c_str(), static_cast<int>(calls.GetLastError()));
        return false;
    }

    sys::Dword sizeHigh = 0;
    const sys::Dword size = calls.GetFileSize(file, &sizeHigh);
    if (size == sys::kInvalidFileSize) {
        const sys::Dword error = calls.GetLastError();
        if (error != 0) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPAttachment::Attach: Failed to properly get size of file ")
                                 QT("('%s').  GetFileSize returned (%d)."),
                             fileName.c_str(), static_cast<int>(error));
            CloseFile(file, fileName);
            return false;
        }
    }
    if (size == sys::kInvalidFileSize || sizeHigh != 0) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Attach: File ('%s') to attach is too big, i.e > 4GB!"),
                         fileName.c_str());
        CloseFile(file, fileName);
        return false;
    }

    // A file whose Base64 text would not fit a 32-bit size cannot be
    // attached; say so before reading it all in for nothing.
    const int64_t bufferSize = Base64BufferSize(size);
    if (bufferSize > std::numeric_limits<int32_t>::max()) {
        CloseFile(file, fileName);  // a failed close is reported first, as after a read
        ReportBase64BufferFailure(bufferSize, fileName, size);
        return false;
    }

    std::unique_ptr<unsigned char[]> content(new (std::nothrow) unsigned char[size + 1]);
    if (!content) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Attach: Failed to allocate %d bytes to accomodate ")
                             QT("size of file ('%s')."),
                         static_cast<int>(size + 1), fileName.c_str());
        CloseFile(file, fileName);
        return false;
    }

    sys::Dword bytesRead = 0;
    if (!calls.ReadFile(file, content.get(), size, &bytesRead, nullptr)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Attach: Failed to read in contents of file ('%s').  ")
                             QT("ReadFile returned (%d)."),
                         fileName.c_str(), static_cast<int>(calls.GetLastError()));
        CloseFile(file, fileName);
        return false;
    }
    if (bytesRead != size) {
        ReportToEventLog(kSeverityWarning, 0,
                         QT("CSMTPAttachment::Attach: Mismatch between bytes read in (%s bytes) ")
                             QT("and size of file ('%s' %s bytes)."),
                         Decimal(bytesRead).c_str(), fileName.c_str(), Decimal(size).c_str());
    }
    CloseFile(file, fileName);

    std::unique_ptr<char[]> encoded(new (std::nothrow) char[static_cast<size_t>(bufferSize)]);
    if (!encoded) {
        ReportBase64BufferFailure(bufferSize, fileName, size);
        return false;
    }
    encoded[0] = '\0';
    // After a short read only the bytes that arrived are encoded.
    const auto encodeLength = static_cast<int>(bytesRead < size ? bytesRead : size);
    int encodedLength = 0;
    EncodeBase64(content.get(), encodeLength, encoded.get(), static_cast<int>(bufferSize),
                 &encodedLength);
    content.reset();

    encodedText_ = std::move(encoded);
    encodedLength_ = encodedLength;
    FileName = fileName;
    Title = TitleOf(fileName);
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

    const unsigned char* in = pIn;
    char* out = pOut;
    const int lines = nInLen / kLineBytes;
    for (int line = 0; line < lines; ++line) {
        EncodeLine(in, out);
        in += kLineBytes;
        out += 78;
    }
    const int rest = nInLen - lines * kLineBytes;
    for (int group = 0; group < rest / 3; ++group) {
        EncodeGroup(in, out);
        in += 3;
        out += 4;
    }
    switch (rest % 3) {
        case 1:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[(in[0] & 0x03) << 4];
            out[2] = '=';
            out[3] = '=';
            out += 4;
            break;
        case 2:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
            out[2] = kAlphabet[(in[1] & 0x0F) << 2];
            out[3] = '=';
            out += 4;
            break;
        default:
            break;
    }
    out[0] = '\r';
    out[1] = '\n';
    out[2] = '\0';
    out += 2;
    if (pEncodedLength) *pEncodedLength = static_cast<int>(out - pOut);
    return true;
}

}  // namespace quor
