// The netrc reader and the user's file: the login found there, and how a
// file that cannot be used is reported (never with the password in the
// entry).
#include "smtp/CNetrc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/EventLogCapture.h"
#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using test::EventLogCapture;
using test::ScopedSystemCall;
using test::T;

// The netrc variables, answered from this test's own values.
tstring g_netrcVariable;
// Empty stands for an unset variable. Both globals sit at namespace scope because FakeEnvironment
// is a plain function and has no other place to find its answers.
tstring g_netrcValue;

// Answers in the manner of GetEnvironmentVariable: 0 for an unknown or unset name, the needed size
// with the terminator when the buffer is too small, else the length without it. A value of 9
// characters gives 10 for size 9 and writes nothing; for size 10 it is copied and gives 9.
sys::Dword FakeEnvironment(const tchar* name, tchar* buffer, sys::Dword size) {
    if (g_netrcValue.empty() || name != g_netrcVariable) return 0;
    if (g_netrcValue.size() + 1 > size) return static_cast<sys::Dword>(g_netrcValue.size() + 1);
    g_netrcValue.copy(buffer, g_netrcValue.size());
    // std::basic_string::copy writes no terminator, so it is added here; the size check above has
    // kept room for it.
    buffer[g_netrcValue.size()] = 0;
    return static_cast<sys::Dword>(g_netrcValue.size());
}

// Gives each test its own directory and a netrc variable that points into it, so the real user's
// file is never looked up. No file exists until a test calls Write.
class CNetrcFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() /
               ("quor_netrc_test_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        // The first location names the variable; its suffix completes the path.
        const sys::NetrcLocation& location = sys::kNetrcLocations[0];
        g_netrcVariable = location.variable;
        path_ = dir_ / ("netrc" + test::Utf8(location.suffix));
        // The variable holds the path without the suffix, while path_ has it. With a suffix X the
        // variable says <dir>/netrc and the file lies at <dir>/netrcX.
        g_netrcValue = T(dir_.string() + "/netrc");
    }
    void TearDown() override {
        g_netrcValue.clear();
        std::error_code ignored;
        // The error_code overload does not throw, so a directory that cannot be removed does not
        // fail the test.
        fs::remove_all(dir_, ignored);
    }
    // Replaces the whole file. Binary mode keeps line ends and NUL bytes as given, and the
    // temporary stream closes the file before the caller goes on to read it.
    void Write(const std::string& content) {
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary) << content;
    }

    fs::path dir_;
    fs::path path_;
    // Installed when the fixture is constructed, so before SetUp; until SetUp fills the value, the
    // fake reports the variable as unset.
    ScopedSystemCall<sys::Dword(const tchar*, tchar*, sys::Dword)> env_{
        &sys::SystemCallTable::GetEnvironmentVariable, FakeEnvironment};
};

TEST_F(CNetrcFileTest, FindsTheLoginInTheUsersFile) {
    Write("machine mail.example login ann password pw-ann\n");
#if !defined(_WIN32)
    // The umask may leave a new file readable by group or others, which would make the lookup
    // refuse it.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EventLogCapture log;
    NetrcLogin login;
    EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::Found);
    EXPECT_EQ(login.Login, "ann");
    EXPECT_EQ(login.Password.Text(), "pw-ann");
    NetrcLogin other;
    // The file has no default entry, so another host gets NoLogin, and that is no failure: nothing
    // is logged for either lookup.
    EXPECT_EQ(CNetrc::FindLogin("other.example", "", other), NetrcLookup::NoLogin);
    EXPECT_TRUE(log.Events().empty());
}

// SetUp creates the directory but no file, so the first lookup finds a path with nothing there;
// clearing the value then takes the path away too. Both are ordinary cases, not Failed.
TEST_F(CNetrcFileTest, NoFileOrNoVariableMeansNoLogin) {
    EventLogCapture log;
    NetrcLogin login;
    EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::NoLogin);
    g_netrcValue.clear();
    EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::NoLogin);
    EXPECT_TRUE(log.Events().empty());
}

TEST_F(CNetrcFileTest, AFileOthersMayReadIsRefused) {
    Write("machine mail.example login ann password pw-ann\n");
    const std::string expected = "CNetrc::FindLogin: Netrc file ('" +
                                 test::Utf8(CNetrc::FilePath()) +
                                 "') is readable by group or others; it is not used.";
    {
        // What the system says decides, on every platform.
        ScopedSystemCall readable(&sys::SystemCallTable::IsFileReadableByOthers,
                                  [](sys::Handle, bool* result) { return *result = true; });
        EventLogCapture log;
        NetrcLogin login;
        EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::Failed);
        EXPECT_TRUE(login.Password.Empty());
        EXPECT_EQ(log.Texts(), std::vector<std::string>{expected});
    }
#if !defined(_WIN32)
    // Linux asks the permission bits: group-readable is enough to refuse.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The override ended with the block above, so from here the real permission check answers.
    EventLogCapture log;
    NetrcLogin login;
    EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::Failed);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{expected});
    // Reading needs no write permission, so the owner's read bit alone is enough for Found.
    fs::permissions(path_, fs::perms::owner_read);
    log.Clear();
    EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::Found);
    EXPECT_TRUE(log.Events().empty());
#endif
}

// A NUL byte in the login or the password would split the AUTH PLAIN blob
// elsewhere than meant: the entry is refused, the secret named nowhere. A
// NUL in an entry that is not used changes nothing.
TEST_F(CNetrcFileTest, ALoginOrPasswordWithANulByteIsRefused) {
    // The assignment stores "not readable by others" and yields false; the negation turns that
    // into true, the call's success. Without this the new file's mode could get it refused before
    // its text is looked at.
    ScopedSystemCall readable(&sys::SystemCallTable::IsFileReadableByOthers,
                              [](sys::Handle, bool* result) { return !(*result = false); });
    const std::string refused = "CNetrc::FindLogin: The login or password in netrc file ('" +
                                test::Utf8(CNetrc::FilePath()) +
                                "') holds a NUL byte; it is not used.";
    using namespace std::string_literals;
    const struct {
        // A std::string with its length, since a char pointer would end at the first NUL and cut
        // "pw\0ann" down to "pw".
        std::string file;
        bool found;
    } cases[] = {
        {"machine mail.example login ann password pw\0ann\n"s, false},
        {"machine mail.example login a\0nn password pw-ann\n"s, false},
        {"machine mail.example login \"ann\" password \"pw\\\0x\"\n"s, false},
        {"default login ann password \0\n"s, false},
        {"machine other login z password z\0z\nmachine mail.example login ann "
         "password pw-ann\n"s,
         true},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the NUL bytes, so the trace shows where each one stands.
        SCOPED_TRACE(testing::PrintToString(c.file));
        Write(c.file);
        EventLogCapture log;
        NetrcLogin login;
        EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login),
                  c.found ? NetrcLookup::Found : NetrcLookup::Failed);
        EXPECT_EQ(log.Texts(),
                  c.found ? std::vector<std::string>{} : std::vector<std::string>{refused});
        // A refusal hands out neither half: the login stays empty even where only the password
        // held the NUL.
        EXPECT_EQ(login.Login, c.found ? "ann" : "");
        EXPECT_EQ(login.Password.Text(), c.found ? "pw-ann" : "");
    }
}

TEST_F(CNetrcFileTest, AnUnreadableFileIsReportedWithTheSystemsCode) {
    Write("machine mail.example login ann password pw-ann\n");
    ScopedSystemCall readable(&sys::SystemCallTable::IsFileReadableByOthers,
                              [](sys::Handle, bool* result) { return !(*result = false); });
    // Fails after the open and the permission check have passed, so the report must name ReadFile
    // and carry the 5 from the faked GetLastError.
    ScopedSystemCall read(&sys::SystemCallTable::ReadFile,
                          [](sys::Handle, void*, sys::Dword, sys::Dword*, void*) { return false; });
    ScopedSystemCall error(&sys::SystemCallTable::GetLastError, []() -> sys::Dword { return 5; });
    EventLogCapture log;
    NetrcLogin login;
    EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::Failed);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "CNetrc::FindLogin: Failed to read netrc file ('" +
                               test::Utf8(CNetrc::FilePath()) + "').  ReadFile returned (5)."});
}

// Every way the file can fail before its text is read: the call ends with
// Failed and one entry with the file's path (and the system's code where a
// system call failed). The size limit is met with a real file.
TEST_F(CNetrcFileTest, FailuresBeforeTheReadAreReportedWithThePath) {
    // A valid entry for the host asked for, so that a Failed below comes from the injected fault
    // and not from the text.
    Write("machine mail.example login ann password pw-ann\n");
    const std::string start = "CNetrc::FindLogin: ";
    const std::string path = test::Utf8(CNetrc::FilePath());
    using Table = sys::SystemCallTable;
    ScopedSystemCall error(&Table::GetLastError, []() -> sys::Dword { return 5; });
    // The permission check passes by default; the "permissions" case lays its own failing override
    // over this one for the length of its lookup.
    ScopedSystemCall notShared(&Table::IsFileReadableByOthers,
                               [](sys::Handle, bool* result) { return !(*result = false); });
    struct Case {
        const char* name;
        // Sets up the fault and returns its owner. The overrides differ in type by signature, so
        // they are held as shared_ptr<void>, which still destroys the right type; null means there
        // is nothing to undo.
        std::function<std::shared_ptr<void>()> inject;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"open",
         [] {
             return std::make_shared<
                 ScopedSystemCall<sys::Handle(const tchar*, sys::Dword, sys::Dword, void*,
                                              sys::Dword, sys::Dword, sys::Handle)>>(
                 &Table::CreateFile, [](const tchar*, sys::Dword, sys::Dword, void*, sys::Dword,
                                        sys::Dword, sys::Handle) { return sys::kInvalidHandle; });
         },
         start + "Failed to open netrc file ('" + path + "').  CreateFile returned (5)."},
        {"permissions",
         [] {
             return std::make_shared<ScopedSystemCall<bool(sys::Handle, bool*)>>(
                 &Table::IsFileReadableByOthers, [](sys::Handle, bool*) { return false; });
         },
         start + "Failed to query the permissions of netrc file ('" + path +
             "').  The system returned (5)."},
        {"size",
         [] {
             return std::make_shared<ScopedSystemCall<sys::Dword(sys::Handle, sys::Dword*)>>(
                 &Table::GetFileSize,
                 [](sys::Handle, sys::Dword*) { return sys::kInvalidFileSize; });
         },
         start + "Failed to get size of netrc file ('" + path + "').  GetFileSize returned (5)."},
        {"too large",
         [this] {
             // One byte over the limit, the smallest size that is too large.
             Write(std::string(CNetrc::kMaxFileSize + 1, '#'));
             return std::shared_ptr<void>();
         },
         start + "Netrc file ('" + path + "') is larger than " +
             std::to_string(CNetrc::kMaxFileSize) + " bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLogCapture log;
        NetrcLogin login;
        {
            // The name keeps the override alive through the lookup; an unnamed result would be
            // destroyed at once and the real call would be back.
            auto injected = c.inject();
            EXPECT_EQ(CNetrc::FindLogin("mail.example", "", login), NetrcLookup::Failed);
        }
        EXPECT_TRUE(login.Password.Empty());
        // Compares the whole list, so a second entry for the same fault would fail the case as
        // well.
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.text});
    }
}

}  // namespace
}  // namespace quor
