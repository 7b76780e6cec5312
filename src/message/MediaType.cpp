#include "message/MediaType.h"

#include <optional>

#include "platform/SystemCalls.h"

namespace quor {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The types most attachments have, for systems without a table (or one that
// misses them). Extensions in lower case.
struct KnownType {
    std::string_view extension, type;
};
constexpr KnownType kKnownTypes[] = {
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"md", "text/markdown"},
    {"ics", "text/calendar"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"rtf", "application/rtf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
};

// Longer extensions are no extension (a name such as "notes.from the
// meeting"); the table's room matches.
constexpr size_t kMaxExtension = 16;
constexpr sys::Dword kMaxSystemType = 128;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string> ExtensionOf(const tstring& title) {
    const size_t dot = title.find_last_of(QT('.'));
    if (dot == tstring::npos || dot == 0 || dot + 1 == title.size()) return std::nullopt;
    if (title.size() - dot - 1 > kMaxExtension) return std::nullopt;
    std::string extension;
    for (size_t i = dot + 1; i < title.size(); ++i) {
        const tchar c = title[i];
        const bool allowed = (c >= QT('a') && c <= QT('z')) || (c >= QT('A') && c <= QT('Z')) ||
                             (c >= QT('0') && c <= QT('9')) || c == QT('+') || c == QT('-') ||
                             c == QT('_');
        if (!allowed) return std::nullopt;
        extension += Lower(static_cast<char>(c));
    }
    return extension;
}

bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" in token characters, lower-cased; none for another form
// and for the types Base64 may not carry.
std::optional<std::string> CheckedType(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size())
        return std::nullopt;
    std::string type;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != slash && !IsTokenChar(text[i])) return std::nullopt;
        type += Lower(text[i]);
    }
    if (type.starts_with("message/") || type.starts_with("multipart/")) return std::nullopt;
    return type;
}

}  // namespace

std::string MediaTypeOf(const tstring& title) {
    const std::optional<std::string> extension = ExtensionOf(title);
    if (!extension) return std::string(kOctetStream);
    char system[kMaxSystemType];
    if (sys::SystemCalls().LookupContentType(extension->c_str(), system, sizeof system)) {
        system[sizeof system - 1] = '\0';
        if (const auto type = CheckedType(system)) return *type;
    }
    for (const KnownType& known : kKnownTypes)
        if (known.extension == *extension) return std::string(known.type);
    return std::string(kOctetStream);
}

std::string TextCharsetOf(std::string_view bytes) {
    TextCharsetDetector text;
    text.Add(bytes.data(), bytes.size());
    return text.Charset();
}

bool IsTextType(std::string_view mediaType) { return mediaType.starts_with("text/"); }

std::string ContentTypeValue(std::string_view mediaType, const TextCharsetDetector& text) {
    std::string value(mediaType);
    if (IsTextType(mediaType)) value += "; charset=" + text.Charset();
    return value;
}

std::string AttachmentContentType(const tstring& title, std::string_view bytes) {
    const std::string type = MediaTypeOf(title);
    TextCharsetDetector text;
    if (IsTextType(type)) text.Add(bytes.data(), bytes.size());
    return ContentTypeValue(type, text);
}

}  // namespace quor
