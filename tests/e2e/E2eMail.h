// What the send-mail cases share: the work directory with the attachment
// and the temporary directory the library is pointed at, the export's
// arguments as owned texts, and short forms of expected entries.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "E2eHost.h"
#include "support/ReferenceMail.h"

namespace quor::e2e {

namespace ref = test::reference;
namespace fs = std::filesystem;

// A result no call of the export returns: the case's own checks failed.
inline constexpr int32_t kCheckFailed = -1000;

inline std::string Utf8Path(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

// The files of the run: an attachment, and the directory the library is
// told to use for its temporary files. Removed at exit.
class WorkDirectory {
public:
    static constexpr size_t kLargeAttachmentBytes = 8 << 20;

    WorkDirectory() {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("quor_e2e_" + std::to_string(random()));
        fs::create_directories(root_ / "tmp");
        std::ofstream(root_ / ref::kAttachmentName, std::ios::binary) << ref::kAttachmentBytes;
        // Larger than the socket buffers on both sides: its send is still
        // going on when the server stops reading.
        std::ofstream(root_ / "large.bin", std::ios::binary)
            << std::string(kLargeAttachmentBytes, 'x');
    }
    ~WorkDirectory() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    std::string Attachment() const { return Utf8Path(root_ / ref::kAttachmentName); }
    std::string LargeAttachment() const { return Utf8Path(root_ / "large.bin"); }
    std::string Missing() const { return Utf8Path(root_ / "missing.bin"); }
    std::string TempDirectory() const { return Utf8Path(root_ / "tmp" / ""); }
    std::string AbsentDirectory() const { return Utf8Path(root_ / "absent" / ""); }

    // Query-results files the library left behind (their names are printed).
    size_t TempFilesLeft() const {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
            if (Utf8Path(entry.path().filename()).rfind("QXT", 0) != 0) continue;
            std::printf("  left behind: %s\n", Utf8Path(entry.path()).c_str());
            ++n;
        }
        return n;
    }

private:
    fs::path root_;
};

inline WorkDirectory& Work() {
    static WorkDirectory work;
    return work;
}

// The export's arguments as owned texts; an unset optional text is null.
struct Mail {
    std::string server, from = "Sender <from@example.com>", to = "to@example.com";
    const char* subject = nullptr;
    const char* message = nullptr;
    const char* queryResults = nullptr;
    std::string attachment;
    bool hasAttachment = false;
    const char* cc = nullptr;
    const char* bcc = nullptr;
    bool attachQueryResults = false;
    bool logSuccess = false;

    int32_t Send(QuorSendMailFn sendMail) const {
        auto text = [](const char* s) { return s ? std::make_unique<QText>(Q(s)) : nullptr; };
        auto ptr = [](const std::unique_ptr<QText>& t) { return t ? t->c_str() : nullptr; };
        const QText qServer = Q(server), qFrom = Q(from), qTo = Q(to);
        const auto qSubject = text(subject), qMessage = text(message), qQuery = text(queryResults),
                   qCc = text(cc), qBcc = text(bcc),
                   qAttachment = text(hasAttachment ? attachment.c_str() : nullptr);
        return sendMail(qServer.c_str(), qFrom.c_str(), qTo.c_str(), ptr(qSubject), ptr(qMessage),
                        ptr(qQuery), ptr(qAttachment), ptr(qCc), ptr(qBcc),
                        attachQueryResults ? 1 : 0, logSuccess ? 1 : 0);
    }
};

inline std::string Endpoint(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline bool Check(bool ok, const std::string& what) {
    if (!ok) std::printf("  check failed: %s\n", what.c_str());
    return ok;
}

// The result, or kCheckFailed when a check of the case failed.
inline int32_t Verdict(int32_t result, bool ok) { return ok ? result : kCheckFailed; }

inline Entry Error(std::string text) { return {kEventError, 0, std::move(text)}; }
inline Entry Warning(std::string text) { return {kEventWarning, 0, std::move(text)}; }
inline Entry Begins(Entry entry) {
    entry.prefix = true;
    return entry;
}

inline Entry Success(const std::string& headerStart) {
    return {kEventSuccess, 0,
            "QUOR_SendMail: Successfully sent message.\r\nMessage Header:\r\n" + headerStart, true};
}

}  // namespace quor::e2e
