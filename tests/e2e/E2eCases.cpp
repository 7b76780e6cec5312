// The end-to-end cases. Each case calls the loaded export and states the
// result and every event-log entry it expects, in order.
//
// To add a case, append it to the table in AllCases(). Texts are UTF-8 and
// go through Q() to the build's text; a case that needs an SMTP server
// starts it inside `run`.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "E2eHost.h"
#include "text/Utf.h"

namespace quor::e2e {

QText Q(std::string_view utf8) {
    if constexpr (sizeof(QuorChar) == 1) {
        return QText(utf8.begin(), utf8.end());
    } else {
        return utf::Utf8ToUtf16<QuorChar>(utf8);
    }
}

namespace {

// The export's arguments; null where a text is left out.
struct Call {
    const QuorChar* server = nullptr;
    const QuorChar* from = nullptr;
    const QuorChar* to = nullptr;
    const QuorChar* subject = nullptr;
    const QuorChar* message = nullptr;
    const QuorChar* queryResults = nullptr;
    const QuorChar* attachment = nullptr;
    const QuorChar* cc = nullptr;
    const QuorChar* bcc = nullptr;
    QuorBool attachQueryResults = 0;
    QuorBool logSuccess = 0;

    int32_t operator()(QuorSendMailFn sendMail) const {
        return sendMail(server, from, to, subject, message, queryResults, attachment, cc, bcc,
                        attachQueryResults, logSuccess);
    }
};

const Entry kServerMissing{kEventError, -2, "SMTPServer parameter is NULL or empty."};
const Entry kFromMissing{kEventError, -2, "From address parameter is NULL or empty."};
const Entry kToMissing{kEventError, -2, "Recipients parameter is NULL or empty."};

// Texts the cases point into; they live as long as the program.
const QText kEmpty = Q("");
const QText kServer = Q("127.0.0.1");
const QText kFrom = Q("Sender Name <sender@example.test>");
const QText kTo = Q("to@example.test");
const QText kCc = Q("cc@example.test; other@example.test");
const QText kBcc = Q("bcc@example.test");
const QText kSubject = Q("Grüße");

}  // namespace

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    auto add = [&](std::string name, Call call, int32_t result, std::vector<Entry> entries) {
        cases.push_back({std::move(name), call, result, std::move(entries)});
    };

    // The three required arguments: each missing one gives -2 and one entry;
    // the first missing one (server, sender, To) is the only one reported.
    add("server_null", {.from = kFrom.c_str(), .to = kTo.c_str()}, -2, {kServerMissing});
    add("server_empty", {.server = kEmpty.c_str(), .from = kFrom.c_str(), .to = kTo.c_str()}, -2,
        {kServerMissing});
    add("server_and_from_null", {.to = kTo.c_str()}, -2, {kServerMissing});
    add("all_null", {}, -2, {kServerMissing});
    add("from_null", {.server = kServer.c_str(), .to = kTo.c_str()}, -2, {kFromMissing});
    add("from_empty_to_null", {.server = kServer.c_str(), .from = kEmpty.c_str()}, -2,
        {kFromMissing});
    add("to_null", {.server = kServer.c_str(), .from = kFrom.c_str()}, -2, {kToMissing});
    add("to_empty_with_cc_and_bcc",
        {.server = kServer.c_str(),
         .from = kFrom.c_str(),
         .to = kEmpty.c_str(),
         .subject = kSubject.c_str(),
         .cc = kCc.c_str(),
         .bcc = kBcc.c_str(),
         .logSuccess = 1},
        -2, {kToMissing});

    // Many host threads at once: every call fails alone and every entry is
    // whole (one JSON line each on Linux; one trace pair each under Wine).
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 25;
    cases.push_back({"threads_server_null",
                     [](QuorSendMailFn sendMail) {
                         std::vector<int32_t> results(kThreads, -2);
                         std::vector<std::thread> threads;
                         for (int t = 0; t < kThreads; ++t) {
                             threads.emplace_back([&results, sendMail, t] {
                                 const Call call{.from = kFrom.c_str(), .to = kTo.c_str()};
                                 for (int i = 0; i < kCallsPerThread; ++i) {
                                     const int32_t r = call(sendMail);
                                     if (r != -2) results[static_cast<size_t>(t)] = r;
                                 }
                             });
                         }
                         for (auto& thread : threads) thread.join();
                         const auto odd = std::find_if(results.begin(), results.end(),
                                                       [](int32_t r) { return r != -2; });
                         return odd == results.end() ? -2 : *odd;
                     },
                     -2, std::vector<Entry>(kThreads * kCallsPerThread, kServerMissing)});

    for (Case& c : SendMailCases()) cases.push_back(std::move(c));
    return cases;
}

}  // namespace quor::e2e
