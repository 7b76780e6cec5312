// Shared helpers of the message-model tests: event-log entries as comparable
// values, a scratch directory with real files, a settable clock, and the
// attachment's text, a file size of 0 and Base64 through the attachment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "message/AttachmentBody.h"
#include "message/CSMTPAttachment.h"
#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor::test {

constexpr sys::Word kError = sys::kEventError;
constexpr sys::Word kWarning = sys::kEventWarning;

struct Entry {
    sys::Word type;
    std::string text;
    bool operator==(const Entry&) const = default;
};

inline void PrintTo(const Entry& e, std::ostream* os) {
    *os << (e.type == kError     ? "error"
            : e.type == kWarning ? "warning"
                                 : "type " + std::to_string(e.type))
        << " \"" << e.text << "\"";
}

// The captured entries; every entry of the message model has event id 0.
inline std::vector<Entry> Entries(const EventLogCapture& log) {
    std::vector<Entry> entries;
    for (const auto& e : log.Events()) {
        EXPECT_EQ(e.eventId, 0) << e.Utf8Text();
        entries.push_back({e.type, e.Utf8Text()});
    }
    return entries;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes `bytes` to `name` in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& bytes) const;
    std::string PathOf(const std::string& name) const;
    void Remove(const std::string& name) const;

private:
    std::filesystem::path dir_;
};

// Replaces the table's time and localtime: the clock reads `now`, and local
// time is `now` shifted by `offsetSeconds`, broken down as UTC (or fails
// when `localFails`).
class FixedClock {
public:
    FixedClock(std::time_t now, int64_t offsetSeconds, bool localFails = false);
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    ScopedSystemCall<std::time_t(std::time_t*)> time_;
    ScopedSystemCall<bool(const std::time_t*, std::tm*)> localtime_;
};

// Days since 1970-01-01 of a Gregorian date (month 1..12), for turning
// parsed dates back into times.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// The start of the attachment's entries.
inline const std::string kAttach = "CSMTPAttachment::Attach: ";

// The attachment's encoded text as the data phase reads it from its file,
// "<null>" for a record that holds none, "<failed>" for a read that failed.
inline std::string EncodedOf(const CSMTPAttachment& a) {
    if (!a.HasContent()) return "<null>";
    AttachmentBody body(a);
    std::string text;
    for (;;) {
        switch (body.Next()) {
            case AttachmentBody::Step::Text: text += body.Text(); break;
            case AttachmentBody::Step::End: return text;
            default: return "<failed>";
        }
    }
}

// GetFileSize of a file that reports a size of 0 and holds bytes all the
// same (procfs, sysfs).
inline sys::Dword NoFileSize(sys::Handle, sys::Dword* high) {
    if (high) *high = 0;
    return 0;
}

// Encodes through the attachment's EncodeBase64 with a buffer of exactly
// GetBase64BufferSize.
inline std::string Encode(const std::string& bytes) {
    const int size = CSMTPAttachment::GetBase64BufferSize(static_cast<int>(bytes.size()));
    std::string out(static_cast<size_t>(size), '\x7F');
    int length = -1;
    EXPECT_TRUE(CSMTPAttachment::EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), out.data(), size,
                                              &length));
    EXPECT_GE(length, 0);
    EXPECT_LT(length, size);
    EXPECT_EQ(out[static_cast<size_t>(length)], '\0') << "NUL after the text";
    // The buffer size is never short and at most two bytes too long.
    EXPECT_LE(size - (length + 1), 2);
    return out.substr(0, static_cast<size_t>(length));
}

}  // namespace quor::test
