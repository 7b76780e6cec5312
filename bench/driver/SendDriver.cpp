// quor_send_bench: sends mail to a sink through one sender and prints what it
// measured as one JSON line.
//
// Senders:
//   quor-a, quor-u  QuorSendMail of libquor_smtp / libquor_smtp_u, loaded with
//                   dlopen as a host would load it
//   curl            libcurl's easy API, a new handle per mail, sending the
//                   message given with --prebuilt (bytes held in memory)
//   curl-mime       libcurl's MIME API: the same small mail built by libcurl,
//                   the file of --attach read into memory before the timed
//                   calls and encoded by libcurl (curl_mime_data, base64)
//   curl-mime-file  the same, the file streamed by libcurl as it sends
//                   (curl_mime_filedata)
//
//   quor_send_bench mail --sender S --server HOST:PORT [--count N] [--warmup N]
//                   [--attach FILE] [--prebuilt FILE] [--allow-failure]
//       one mail after the other; per mail the wall and process CPU time,
//       and the process's peak RSS
//   quor_send_bench throughput --sender S --server HOST:PORT --threads N
//                   --seconds T [--prebuilt FILE]
//       N threads send small mails for T seconds; the mails accepted
//
// Every sender sends the same small message: one To (or --recipients N: the
// envelope's N recipients r0@example.test... for both senders, with the
// same header), a 200-byte body, and
// the file of --attach for QuorSendMail. The prebuilt file holds that message
// as QuorSendMail put it on the wire, without dot-stuffing (libcurl adds it).
#include <curl/curl.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#define QUOR_SMTP_WIDE 0
#include "quor_smtp.h"

namespace {

using WideSendFn = int32_t (*)(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                               const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                               const char16_t*, unsigned char, unsigned char);

constexpr const char* kFrom = "Bench Sender <sender@example.test>";
constexpr const char* kFromAddress = "<sender@example.test>";
constexpr const char* kTo = "rcpt@example.test";
constexpr const char* kSubject = "Benchmark";

// 200 bytes: three 48-character lines with their line ends and a last line
// of 50 without one, so that every sender ends the data with "\r\n.\r\n".
// The second line begins with a dot, which each sender doubles on the wire.
std::string Body() {
    std::string body;
    for (int line = 0; line < 3; ++line)
        body += std::string(48, static_cast<char>('a' + line)) + "\r\n";
    body += std::string(50, 'd');
    body[50] = '.';
    return body;
}

struct Options {
    std::string command;
    std::string sender;
    std::string server;
    std::optional<std::string> attach;
    std::optional<std::string> prebuilt;
    std::optional<std::string> library;
    int count = 1;
    int warmup = 0;
    int threads = 1;
    int recipients = 1;
    double seconds = 1.0;
    bool allowFailure = false;
};

// One way of sending the benchmark message; Send returns true when accepted.
class Sender {
public:
    virtual ~Sender() = default;
    virtual bool Send() = 0;
};

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The envelope recipients: kTo alone, or r0@example.test ... for N > 1.
std::vector<std::string> Recipients(int count) {
    if (count <= 1) return {kTo};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string address = "r";
        address.append(std::to_string(i)).append("@example.test");
        out.push_back(std::move(address));
    }
    return out;
}

class QuorSender : public Sender {
public:
    QuorSender(void* function, bool wide, const Options& options)
        : function_(function),
          wide_(wide),
          server_(options.server),
          body_(Body()),
          attach_(options.attach.value_or("")) {
        for (const std::string& to : Recipients(options.recipients))
            to_ += (to_.empty() ? "" : ";") + to;
    }

    bool Send() override {
        const char* attach = attach_.empty() ? nullptr : attach_.c_str();
        if (!wide_) {
            const auto send = reinterpret_cast<QuorSendMailFn>(function_);
            return send(server_.c_str(), kFrom, to_.c_str(), kSubject, body_.c_str(), nullptr,
                        attach, nullptr, nullptr, 0, 0) == 0;
        }
        const auto send = reinterpret_cast<WideSendFn>(function_);
        // Converted per call, as a 16-bit host holds its own texts.
        const std::u16string server = Widen(server_), from = Widen(kFrom), to = Widen(to_),
                             subject = Widen(kSubject), body = Widen(body_), file = Widen(attach_);
        return send(server.c_str(), from.c_str(), to.c_str(), subject.c_str(), body.c_str(),
                    nullptr, attach ? file.c_str() : nullptr, nullptr, nullptr, 0, 0) == 0;
    }

private:
    void* function_;
    bool wide_;
    std::string server_;
    std::string body_;
    std::string attach_;
    std::string to_;
};

class CurlSender : public Sender {
public:
    // A server text of QuorSendMail's secure forms gives libcurl the same
    // session: smtps:// as it is, smtp+starttls:// as smtp:// with TLS
    // required; the CA of SSL_CERT_FILE and the login of $NETRC, as
    // QuorSendMail finds them.
    CurlSender(const Options& options, const std::string& message) : message_(message) {
        for (const std::string& to : Recipients(options.recipients)) {
            std::string path = "<";
            path.append(to).append(">");
            rcpts_.push_back(std::move(path));
        }
        const std::string starttls = "smtp+starttls://";
        if (options.server.rfind(starttls, 0) == 0) {
            url_ = "smtp://" + options.server.substr(starttls.size());
            tls_ = true;
        } else if (options.server.find("://") != std::string::npos) {
            url_ = options.server;
            tls_ = options.server.rfind("smtps://", 0) == 0;
        } else {
            url_ = "smtp://" + options.server;
        }
    }

    bool Send() override {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return false;
        curl_slist* recipients = nullptr;
        for (const std::string& to : rcpts_) recipients = curl_slist_append(recipients, to.c_str());
        Reader reader{message_.data(), message_.size(), 0};
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, kFromAddress);
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message_.size()));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &CurlSender::Read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // The same reply limit as QuorSendMail's.
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 2L);
        if (tls_) {
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            if (const char* ca = std::getenv("SSL_CERT_FILE"))
                curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
            curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
            if (const char* netrc = std::getenv("NETRC"))
                curl_easy_setopt(curl, CURLOPT_NETRC_FILE, netrc);
        }
        const CURLcode result = curl_easy_perform(curl);
        curl_slist_free_all(recipients);
        curl_easy_cleanup(curl);
        return result == CURLE_OK;
    }

private:
    struct Reader {
        const char* data;
        size_t size;
        size_t at;
    };

    static size_t Read(char* buffer, size_t size, size_t count, void* user) {
        auto* reader = static_cast<Reader*>(user);
        const size_t n = std::min(size * count, reader->size - reader->at);
        std::memcpy(buffer, reader->data + reader->at, n);
        reader->at += n;
        return n;
    }

    std::string url_;
    std::vector<std::string> rcpts_;
    bool tls_ = false;
    const std::string& message_;
};

// libcurl builds the MIME message itself: the text part and the attachment,
// base64 encoded by libcurl, from memory or streamed from the file.
class CurlMimeSender : public Sender {
public:
    CurlMimeSender(const Options& options, const std::string& content, bool fromFile)
        : url_("smtp://" + options.server),
          file_(options.attach.value_or("")),
          content_(content),
          fromFile_(fromFile) {}

    bool Send() override {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return false;
        curl_slist* recipients = curl_slist_append(nullptr, "<rcpt@example.test>");
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, (std::string("From: ") + kFrom).c_str());
        headers = curl_slist_append(headers, (std::string("To: ") + kTo).c_str());
        headers = curl_slist_append(headers, (std::string("Subject: ") + kSubject).c_str());
        curl_mime* mime = curl_mime_init(curl);
        curl_mimepart* text = curl_mime_addpart(mime);
        const std::string body = Body();
        curl_mime_data(text, body.data(), body.size());
        curl_mime_type(text, "text/plain");
        curl_mime_encoder(text, "quoted-printable");
        curl_mimepart* part = curl_mime_addpart(mime);
        if (fromFile_) {
            curl_mime_filedata(part, file_.c_str());
        } else {
            curl_mime_data(part, content_.data(), content_.size());
            curl_mime_filename(part, "attachment.bin");
        }
        curl_mime_type(part, "application/octet-stream");
        curl_mime_encoder(part, "base64");
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, kFromAddress);
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 2L);
        const CURLcode result = curl_easy_perform(curl);
        curl_mime_free(mime);
        curl_slist_free_all(headers);
        curl_slist_free_all(recipients);
        curl_easy_cleanup(curl);
        return result == CURLE_OK;
    }

private:
    std::string url_;
    std::string file_;
    const std::string& content_;
    bool fromFile_;
};

int64_t Nanoseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The peak resident set of this program: VmHWM, which starts afresh at exec
// (ru_maxrss would keep the peak of the parent that started us).
long PeakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Reads a whole file into a buffer of its size (no growth, so no peak above it).
bool ReadFile(const std::string& path, std::string& bytes) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    bytes.resize(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    return static_cast<bool>(file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

void PrintList(const char* name, const std::vector<int64_t>& values) {
    std::printf("\"%s\":[", name);
    for (size_t i = 0; i < values.size(); ++i)
        std::printf("%s%lld", i ? "," : "", static_cast<long long>(values[i]));
    std::printf("]");
}

int RunMail(Sender& sender, const Options& options) {
    int failures = 0;
    for (int i = 0; i < options.warmup; ++i) failures += sender.Send() ? 0 : 1;
    const long rssBefore = PeakRssKiB();
    std::vector<int64_t> wall, cpu;
    for (int i = 0; i < options.count; ++i) {
        const int64_t wall0 = Nanoseconds(CLOCK_MONOTONIC);
        const int64_t cpu0 = Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
        failures += sender.Send() ? 0 : 1;
        cpu.push_back(Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
        wall.push_back(Nanoseconds(CLOCK_MONOTONIC) - wall0);
    }
    std::printf("{\"sender\":\"%s\",\"failures\":%d,\"rss_before_kib\":%ld,\"max_rss_kib\":%ld,",
                options.sender.c_str(), failures, rssBefore, PeakRssKiB());
    PrintList("wall_ns", wall);
    std::printf(",");
    PrintList("cpu_ns", cpu);
    std::printf("}\n");
    return failures == 0 || options.allowFailure ? 0 : 1;
}

int RunThroughput(const std::vector<Sender*>& senders, const Options& options) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> mails{0}, failures{0};
    std::vector<std::thread> threads;
    for (Sender* sender : senders) {
        threads.emplace_back([&, sender] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            uint64_t sent = 0, failed = 0;
            while (!stop.load(std::memory_order_relaxed)) (sender->Send() ? sent : failed) += 1;
            mails += sent;
            failures += failed;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "{\"sender\":\"%s\",\"threads\":%d,\"mails\":%llu,\"failures\":%llu,\"seconds\":%.6f}\n",
        options.sender.c_str(), options.threads, static_cast<unsigned long long>(mails.load()),
        static_cast<unsigned long long>(failures.load()), elapsed);
    return failures == 0 ? 0 : 1;
}

int Usage(const char* problem) {
    std::fprintf(stderr, "quor_send_bench: %s\n", problem);
    std::fprintf(stderr,
                 "usage: quor_send_bench mail|throughput --sender "
                 "quor-a|quor-u|curl|curl-mime|curl-mime-file\n"
                 "       --server HOST:PORT\n"
                 "       [--count N] [--warmup N] [--threads N] [--seconds T] [--attach FILE]\n"
                 "       [--prebuilt FILE] [--library PATH] [--recipients N] [--allow-failure]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc < 2) return Usage("no command");
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--allow-failure") {
            options.allowFailure = true;
            continue;
        }
        if (i + 1 >= argc) return Usage("a flag without its value");
        const std::string value = argv[++i];
        if (flag == "--sender")
            options.sender = value;
        else if (flag == "--server")
            options.server = value;
        else if (flag == "--attach")
            options.attach = value;
        else if (flag == "--prebuilt")
            options.prebuilt = value;
        else if (flag == "--library")
            options.library = value;
        else if (flag == "--count")
            options.count = std::atoi(value.c_str());
        else if (flag == "--warmup")
            options.warmup = std::atoi(value.c_str());
        else if (flag == "--threads")
            options.threads = std::atoi(value.c_str());
        else if (flag == "--recipients")
            options.recipients = std::atoi(value.c_str());
        else if (flag == "--seconds")
            options.seconds = std::atof(value.c_str());
        else
            return Usage(("unknown flag " + flag).c_str());
    }
    if (options.server.empty()) return Usage("--server is required");
    if (options.command != "mail" && options.command != "throughput")
        return Usage("unknown command");

    std::string message;
    void* library = nullptr;
    void* function = nullptr;
    if (options.sender == "curl") {
        if (!options.prebuilt) return Usage("curl needs --prebuilt");
        if (!ReadFile(*options.prebuilt, message)) return Usage("cannot read the prebuilt message");
        curl_global_init(CURL_GLOBAL_DEFAULT);
    } else if (options.sender == "curl-mime" || options.sender == "curl-mime-file") {
        if (!options.attach) return Usage("curl-mime needs --attach");
        if (options.sender == "curl-mime" && !ReadFile(*options.attach, message))
            return Usage("cannot read the attachment");
        curl_global_init(CURL_GLOBAL_DEFAULT);
    } else if (options.sender == "quor-a" || options.sender == "quor-u") {
        const bool wide = options.sender == "quor-u";
        const std::string path =
            options.library.value_or(wide ? QUOR_BENCH_LIBRARY_U : QUOR_BENCH_LIBRARY_A);
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return Usage(dlerror());
        function = dlsym(library, "QuorSendMail");
        if (function == nullptr) return Usage("no QuorSendMail");
    } else {
        return Usage("unknown sender");
    }

    // One sender per thread; they share nothing but the prebuilt bytes.
    const int count = options.command == "throughput" ? std::max(options.threads, 1) : 1;
    std::vector<std::unique_ptr<Sender>> owned;
    std::vector<Sender*> senders;
    for (int i = 0; i < count; ++i) {
        if (options.sender == "curl")
            owned.push_back(std::make_unique<CurlSender>(options, message));
        else if (options.sender.rfind("curl-mime", 0) == 0)
            owned.push_back(std::make_unique<CurlMimeSender>(options, message,
                                                             options.sender == "curl-mime-file"));
        else
            owned.push_back(
                std::make_unique<QuorSender>(function, options.sender == "quor-u", options));
        senders.push_back(owned.back().get());
    }

    const int status =
        options.command == "mail" ? RunMail(*senders[0], options) : RunThroughput(senders, options);
    owned.clear();
    if (options.sender.rfind("curl", 0) == 0) curl_global_cleanup();
    if (library != nullptr) dlclose(library);
    return status;
}
