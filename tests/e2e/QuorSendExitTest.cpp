// quor-send as a script meets it: the real library of each build, loaded by
// the real program, against the scripted server. Each result code the
// library gives, and after -9 and -10 each kind of status, leads to its own
// exit status; the status line follows on standard error ("not sent: ..."),
// with a hint where one helps; -v prints the call's entries before it in
// the order the library wrote them, the call's own entry (its event id the
// result code) last. (Every code, -12 included, against a stand-in library
// without QuorLastStatus: tests/interop/test_quor_send.py.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/ScriptedSmtpServer.h"

extern char** environ;

namespace quor::test {
namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class QuorSendExitTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quor-send-exit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // Runs quor-send with `args` (after --library and, for the 16-bit
    // build, --wide) and `env` added to this process's environment.
    Outcome Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
        const bool wide = GetParam();
        args.insert(args.begin(), {"--library", wide ? QUOR_LIBRARY_U : QUOR_LIBRARY_A});
        if (wide) args.insert(args.begin(), "--wide");
        args.insert(args.begin(), QUOR_SEND_PATH);
        std::vector<std::string> environment = env;
        environment.push_back("QUOR_SMTP_EVENT_LOG=" + dir_ + "/events.jsonl");
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);  // first one wins
        const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        const pid_t child = fork();
        if (child == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            std::vector<char*> argv, envp;
            for (std::string& a : args) argv.push_back(a.data());
            for (std::string& v : environment) envp.push_back(v.data());
            argv.push_back(nullptr);
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        Outcome outcome;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        outcome.out = ReadFile(out);
        outcome.err = ReadFile(err);
        return outcome;
    }

    // The entries the library wrote to the log file: (event id, text).
    std::vector<std::pair<int, std::string>> Entries() const {
        static const std::regex kEntry(R"re("event_id":(-?\d+),"text":"((?:[^"\\]|\\.)*)")re");
        std::vector<std::pair<int, std::string>> entries;
        std::ifstream in(dir_ + "/events.jsonl");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, kEntry)) entries.emplace_back(std::stoi(m[1]), m[2]);
        }
        return entries;
    }

    std::string dir_;
};

TEST_P(QuorSendExitTest, EachResultCodeHasItsOwnExitStatusAndVerboseShowsTheEntries) {
    ScriptedSmtpServer good;
    ScriptedSmtpServer refusesRcpt(SmtpScript::WellBehaved({{"RCPT", "550 no such user\r\n"}}));
    ScriptedSmtpServer wantsLogin(
        SmtpScript::WellBehaved({{"MAIL", "530 5.7.0 Authentication required\r\n"}}));
    ScriptedSmtpServer refusesGreeting(SmtpScript().Send("554 go away\r\n").Close());
    ScriptedSmtpServer greylists(SmtpScript::WellBehaved(
        {{"RCPT", "450 4.2.0 <bo@example.test>: Recipient address rejected: Greylisted\r\n"}}));
    ScriptedSmtpServer closingAtGreeting(
        SmtpScript().Send("421 4.3.2 Service shutting down\r\n").Close());
    ScriptedSmtpServer closingAtMail(
        SmtpScript::WellBehaved({{"MAIL", "421 4.7.0 Too many connections from your host\r\n"}}));
    ScriptedSmtpServer tooManyRecipients(
        SmtpScript::WellBehaved({{"RCPT", "452 4.5.3 Error: too many recipients\r\n"}}));
    ScriptedSmtpServer unknownUser(SmtpScript::WellBehaved(
        {{"RCPT", "550 5.1.1 <bo@example.test>: Recipient address rejected\r\n"}}));
    ScriptedSmtpServer tooBig(
        SmtpScript::WellBehaved({{".", "552 5.3.4 Error: message file too big\r\n"}}));
    ScriptedSmtpServer refusesData(SmtpScript::WellBehaved({{".", "554 Transaction failed\r\n"}}));
    const auto address = [](const ScriptedSmtpServer& server) {
        return "127.0.0.1:" + std::to_string(server.Port());
    };
    const std::string refused = "127.0.0.1:" + std::to_string(ScriptedSmtpServer::RefusingPort());
    const std::string noTemp = "TMPDIR=" + dir_ + "/no-such-directory";
    // A name that does not exist, as this machine's resolver sees it: where
    // it cannot be asked, the lookup fails for now.
    const char* const kNoSuchHost = "no-such-host.invalid";
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(kNoSuchHost, nullptr, nullptr, &found);
    if (found) freeaddrinfo(found);
    ASSERT_TRUE(lookup == EAI_NONAME || lookup == EAI_AGAIN) << lookup;
    const bool noName = lookup == EAI_NONAME;
    const std::string noHostLine = noName ? std::string("550 5.4.4 Host not found: ") + kNoSuchHost
                                          : std::string("451 4.4.3 Host lookup for ") +
                                                kNoSuchHost + " failed for now (11002)";
    const std::vector<std::string> mail = {"--from",          "ann@example.test", "--to",
                                           "bo@example.test", "--subject",        "exit status"};
    const struct {
        const char* name;
        std::string server;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int result, status;
        std::string line;  // the status line; empty: none is printed
        std::string hint = "";
    } cases[] = {
        {"accepted", address(good), {}, {}, 0, 0, ""},
        {"empty server", "", {}, {}, -2, 64, ""},
        {"no To recipient", address(good), {"--to", ";"}, {}, -3, 65, ""},
        {"no Cc recipient", address(good), {"--cc", ";"}, {}, -5, 65, ""},
        {"no Bcc recipient", address(good), {"--bcc", ";"}, {}, -6, 65, ""},
        {"attachment no disk file", address(good), {"--attach", "/dev/null"}, {}, -7, 66, ""},
        {"no temporary directory",
         address(good),
         {"--query-results", "rows", "--attach-query-results"},
         {noTemp},
         -8,
         73,
         ""},
        {"connection refused", refused, {}, {}, -9, 75, "421 4.4.1 Connection refused"},
        {"name does not exist", kNoSuchHost, {}, {}, -9, noName ? 68 : 75, noHostLine},
        {"greeting refused", address(refusesGreeting), {}, {}, -9, 69, "554 5.0.0 go away"},
        {"421 at the greeting",
         address(closingAtGreeting),
         {},
         {},
         -9,
         75,
         "421 4.3.2 Service shutting down"},
        {"421 at MAIL",
         address(closingAtMail),
         {},
         {},
         -10,
         75,
         "421 4.7.0 Too many connections from your host"},
        {"greylisted",
         address(greylists),
         {},
         {},
         -10,
         75,
         "450 4.2.0 <bo@example.test>: Recipient address rejected: Greylisted"},
        {"too many recipients",
         address(tooManyRecipients),
         {},
         {},
         -10,
         75,
         "452 4.5.3 Error: too many recipients"},
        {"recipient unknown",
         address(unknownUser),
         {},
         {},
         -10,
         67,
         "550 5.1.1 <bo@example.test>: Recipient address rejected"},
        {"recipient refused", address(refusesRcpt), {}, {}, -10, 67, "550 5.1.0 no such user"},
        {"message too big",
         address(tooBig),
         {},
         {},
         -10,
         65,
         "552 5.3.4 Error: message file too big"},
        {"message refused", address(refusesData), {}, {}, -10, 65, "554 5.6.0 Transaction failed"},
        {"login wanted",
         address(wantsLogin),
         {},
         {},
         -10,
         77,
         "530 5.7.0 Authentication required",
         "the server wants a login, which goes only over TLS: use smtp+starttls:// or smtps:// "
         "with a login for the host in the netrc file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir_ + "/events.jsonl").c_str());
        std::vector<std::string> args = {"-v", "--server", c.server};
        for (size_t i = 0; i < mail.size(); i += 2) {  // the case's own --to replaces the default
            if (std::find(c.args.begin(), c.args.end(), mail[i]) == c.args.end())
                args.insert(args.end(), {mail[i], mail[i + 1]});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome got = Run(args, c.env);
        EXPECT_EQ(got.status, c.status) << got.out << got.err;
        EXPECT_EQ(got.out.rfind(std::to_string(c.result) + ": ", 0), 0u) << got.out;

        // Standard error: the program's own line, then one line per entry in
        // the order of the log file, each with its severity and event id,
        // then the status line and the hint.
        const auto entries = Entries();
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = got.err.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(got.err.substr(at, end - at));
        if (!c.hint.empty()) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "quor-send: hint: " + c.hint);
            lines.pop_back();
        }
        if (!c.line.empty()) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "quor-send: not sent: " + c.line);
            lines.pop_back();
        }
        ASSERT_EQ(lines.size(), entries.size() + 1) << got.err;
        EXPECT_EQ(lines[0].rfind("quor-send: calling QuorSendMail of ", 0), 0u) << lines[0];
        const std::regex line(R"(QUOR_SMTP\[\d+\]: (error|warning) (-?\d+): (.*))");
        for (size_t i = 0; i < entries.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i + 1], m, line)) << lines[i + 1];
            EXPECT_EQ(std::stoi(m[2]), entries[i].first);
            // (The log file escapes as JSON does; these texts hold no escape.)
            EXPECT_EQ(m[3], entries[i].second);
        }
        if (c.result != 0) {
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries.back().first, c.result) << "the call's own entry comes last";
            EXPECT_GT(entries.size(), c.result <= -9 ? 1u : 0u) << "the causes come first";
        } else {
            EXPECT_TRUE(entries.empty());
        }
    }
}

// Without -v nothing but the result line and the status line is printed
// (the log file takes the entries); a bad command line exits 64 before the
// library is loaded.
TEST_P(QuorSendExitTest, QuietWithoutVerboseAndUsageErrorsNeverLoadTheLibrary) {
    const std::string refused = "127.0.0.1:" + std::to_string(ScriptedSmtpServer::RefusingPort());
    Outcome got = Run({"--server", refused, "--from", "a@example.test", "--to", "b@example.test"});
    EXPECT_EQ(got.status, 75);
    EXPECT_EQ(got.err, "quor-send: not sent: 421 4.4.1 Connection refused\n");
    EXPECT_EQ(Entries().back().first, -9);

    unlink((dir_ + "/events.jsonl").c_str());
    got = Run({"--server", refused, "--to", "b@example.test"});
    EXPECT_EQ(got.status, 64);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "quor-send: missing --from (--server, --from and --to are required)\n"
              "Try 'quor-send --help'.\n");
    EXPECT_TRUE(Entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Builds, QuorSendExitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& build) {
                             return build.param ? "quor_smtp_u" : "quor_smtp";
                         });

}  // namespace
}  // namespace quor::test
