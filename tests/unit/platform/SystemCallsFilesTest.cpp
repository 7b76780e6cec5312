// Files, the temporary directory and temporary names through the table.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "support/TestText.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/unix/UnixCalls.h"
#endif

namespace quor::test {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// Must match what ends the scratch path and the table's temporary path, since the tests build and
// compare names with it.
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// A temporary name from the table, in `dir` (UTF-8, with separator).
std::string NewTempFile(const std::string& dir) {
    tchar name[261] = {};
    // The 0 asks the call to pick a number itself and create the file. A returned 0 means failure
    // and becomes an empty string, which callers test for.
    const unsigned unique = sys::SystemCalls().GetTempFileName(T(dir).c_str(), QT("QXT"), 0, name);
    return unique ? Utf8(name) : std::string();
}

// Readers let other readers in, while any other access shares nothing. A file opened here for
// writing must therefore be closed before it is opened again.
sys::Handle Open(const std::string& path, sys::Dword access, sys::Dword creation) {
    return sys::SystemCalls().CreateFile(T(path).c_str(), access,
                                         access == sys::kGenericRead ? sys::kFileShareRead : 0,
                                         nullptr, creation, sys::kFileAttributeNormal, nullptr);
}

// On success the length leaves out the NUL, but the size reported for a short buffer includes it.
TEST(SystemCallsFilesTest, TempPathEndsWithSeparatorAndReportsTheSizeItNeeds) {
    auto& calls = sys::SystemCalls();
    tchar buffer[261];
    const sys::Dword length = calls.GetTempPath(261, buffer);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 261u);
    const std::string path = Utf8(tstring_view(buffer, length));
    EXPECT_EQ(TextLength(buffer), length);
    EXPECT_EQ(path.back(), kSeparator);
    EXPECT_TRUE(fs::is_directory(ToPath(path))) << path;

    // Too small: the size with the NUL comes back.
    tchar small[2] = {QT('x'), QT('y')};
    // A capacity equal to the length is one short: for "/tmp/" the call is told 5 and answers 6.
    EXPECT_EQ(calls.GetTempPath(length, small), length + 1);
#if !defined(_WIN32)
    EXPECT_EQ(small[0], QT('x'));  // and the stand-in leaves the buffer alone
#endif
}

TEST(SystemCallsFilesTest, TempFileNameCreatesDistinctEmptyFilesFromManyThreads) {
    ScratchDirectory dir;
    constexpr int kThreads = 16, kPerThread = 40;
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                // The file is made before the lock is taken, so the calls really overlap. The
                // mutex guards the vector alone; holding it earlier would put the threads in a
                // queue and hide a race over names.
                std::string name = NewTempFile(dir.Path());
                std::lock_guard<std::mutex> lock(mutex);
                names.push_back(std::move(name));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::set<std::string> distinct(names.begin(), names.end());
    // The set drops repeats, so two threads given the same name make it smaller than the vector.
    EXPECT_EQ(distinct.size(), names.size());
    EXPECT_EQ(distinct.count(""), 0u) << "GetTempFileName failed";
    for (const std::string& name : distinct) {
        // Failures were reported above. An empty leaf would also make the substr calls below
        // throw, as size() - 4 wraps round.
        if (name.empty()) continue;
        const fs::path path = ToPath(name);
        // parent_path() drops the trailing separator, so it is put back before comparing.
        EXPECT_EQ(FromPath(path.parent_path()) + kSeparator, dir.Path());
        const std::string leaf = FromPath(path.filename());
        EXPECT_EQ(leaf.substr(0, 3), "QXT") << leaf;
        EXPECT_EQ(leaf.substr(leaf.size() - 4), ".tmp") << leaf;
        ASSERT_TRUE(fs::is_regular_file(path)) << name;
        EXPECT_EQ(fs::file_size(path), 0u);
#if !defined(_WIN32)
        // Seven characters are the prefix and suffix: "QXTBEEF.tmp" has 11, which leaves the four
        // of "BEEF".
        for (char c : leaf.substr(3, leaf.size() - 7)) EXPECT_TRUE(std::isxdigit(c)) << leaf;
        struct stat info;
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        // Readable and writable by the owner alone, since temporary directories are often shared
        // between users.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
#endif
    }
    // 16 threads with 40 files make 640 entries. More would mean that a lost attempt left a file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(ToPath(dir.Path())), fs::directory_iterator()),
              static_cast<long>(names.size()));
}

TEST(SystemCallsFilesTest, TempFileNameFailsInADirectoryThatDoesNotExist) {
    ScratchDirectory dir;
    auto& calls = sys::SystemCalls();
    tchar name[261] = {};
    EXPECT_EQ(calls.GetTempFileName(T(dir.Path() + "missing").c_str(), QT("QXT"), 0, name), 0u);
    EXPECT_NE(calls.GetLastError(), 0u);
}

TEST(SystemCallsFilesTest, FilesWriteReadRoundTripWithSizeAndCleanLastError) {
    ScratchDirectory dir;
    auto& calls = sys::SystemCalls();
    const std::string name = NewTempFile(dir.Path());
    ASSERT_FALSE(name.empty());

    std::string content(70000, '\0');
    // The multiplier is odd, so the pattern runs through all 256 byte values, including NUL, CR
    // and LF. A text-mode translation or a stop at NUL would show up in the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    sys::Handle file = Open(name, sys::kGenericWrite, sys::kCreateAlways);
    ASSERT_NE(file, sys::kInvalidHandle);
    sys::Dword written = 0;
    ASSERT_TRUE(calls.WriteFile(file, content.data(), static_cast<sys::Dword>(content.size()),
                                &written, nullptr));
    EXPECT_EQ(written, content.size());
    ASSERT_TRUE(calls.CloseHandle(file));

    file = Open(name, sys::kGenericRead, sys::kOpenExisting);
    ASSERT_NE(file, sys::kInvalidHandle);
    // Starts nonzero so that the check below proves the call stored the high half.
    sys::Dword high = 0xABCD;
    const sys::Dword size = calls.GetFileSize(file, &high);
    // Asked right after GetFileSize, before another call can change it. A low half of 0xFFFFFFFF
    // can be a real size or a failure, and the last error is what tells them apart.
    EXPECT_EQ(calls.GetLastError(), 0u);
    EXPECT_EQ(size, content.size());
    EXPECT_EQ(high, 0u);
    // Ten bytes more than the file holds: 70010 are requested and 70000 must be reported.
    std::string back(content.size() + 10, 'x');
    sys::Dword read = 0;
    ASSERT_TRUE(
        calls.ReadFile(file, back.data(), static_cast<sys::Dword>(back.size()), &read, nullptr));
    EXPECT_EQ(read, content.size());  // stops at the end of the file
    // Cuts off the 'x' padding, which would otherwise make the comparison fail.
    back.resize(read);
    EXPECT_EQ(back, content);
    ASSERT_TRUE(calls.CloseHandle(file));

    // CREATE_ALWAYS truncates an existing file.
    file = Open(name, sys::kGenericWrite, sys::kCreateAlways);
    ASSERT_NE(file, sys::kInvalidHandle);
    ASSERT_TRUE(calls.CloseHandle(file));
    EXPECT_EQ(fs::file_size(ToPath(name)), 0u);

    EXPECT_TRUE(calls.DeleteFile(T(name).c_str()));
    EXPECT_FALSE(fs::exists(ToPath(name)));
}

TEST(SystemCallsFilesTest, FilesFailuresGiveInvalidHandleAndALastError) {
    ScratchDirectory dir;
    auto& calls = sys::SystemCalls();
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing file", dir.Path() + "missing.txt"},
        {"missing directory", dir.Path() + "no" + kSeparator + "file.txt"},
        {"a directory", dir.Path()},
    };
    // The directory row matters on Linux, where a plain open() of a directory for reading
    // succeeds. The table's entry has to turn it down itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Open(c.path, sys::kGenericRead, sys::kOpenExisting), sys::kInvalidHandle);
        EXPECT_NE(calls.GetLastError(), 0u);
    }
    EXPECT_FALSE(calls.DeleteFile(T(dir.Path() + "missing.txt").c_str()));
    EXPECT_NE(calls.GetLastError(), 0u);
}

TEST(SystemCallsFilesTest, FilesReadOnlyHandleRefusesWrites) {
    ScratchDirectory dir;
    auto& calls = sys::SystemCalls();
    const std::string name = NewTempFile(dir.Path());
    sys::Handle file = Open(name, sys::kGenericRead, sys::kOpenExisting);
    ASSERT_NE(file, sys::kInvalidHandle);
    // Starts at 99 so that the check below shows a refused write resets the count to 0.
    sys::Dword written = 99;
    EXPECT_FALSE(calls.WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_NE(calls.GetLastError(), 0u);
    EXPECT_TRUE(calls.CloseHandle(file));
}

// What GetFileType tells, and that no open waits: a FIFO without a writer
// opens at once on Linux.
TEST(SystemCallsFilesTest, FilesFileTypeTellsAFileOnDiskFromPipesAndDevices) {
    ScratchDirectory dir;
    auto& calls = sys::SystemCalls();
    struct Case {
        std::string path;
        sys::Dword type;
    };
    std::vector<Case> cases = {{NewTempFile(dir.Path()), sys::kFileTypeDisk}};
#if defined(_WIN32)
    cases.push_back({"NUL", sys::kFileTypeChar});
#else
    const std::string fifo = dir.Path() + "fifo";
    // A blocking open for reading would wait here for a writer, so a regression shows as a hanging
    // test, not as a failed check.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, sys::kFileTypePipe});
    cases.push_back({"/dev/null", sys::kFileTypeChar});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const sys::Handle file = Open(c.path, sys::kGenericRead, sys::kOpenExisting);
        ASSERT_NE(file, sys::kInvalidHandle);
        EXPECT_EQ(calls.GetFileType(file), c.type);
        EXPECT_TRUE(calls.CloseHandle(file));
    }
}

#if !defined(_WIN32)

// Restores TMPDIR when the test ends.
class TmpDirVariable {
public:
    // Unset and empty are different states. The flag keeps them apart, so an empty TMPDIR is
    // restored as empty and a missing one is removed again.
    TmpDirVariable() {
        const char* value = std::getenv("TMPDIR");
        had_ = value != nullptr;
        // Copied, because a later setenv can invalidate the pointer getenv returned.
        if (had_) saved_ = value;
    }
    ~TmpDirVariable() {
        if (had_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool had_;
    std::string saved_;
};

TEST(SystemCallsFilesTest, TempPathHonoursAnAbsoluteTmpdir) {
    // Has to come before the first setenv, or it would save a test value. Its destructor also runs
    // when an expectation fails.
    TmpDirVariable restore;
    ScratchDirectory dir;
    // Path() ends with a separator, so dropping one character gives the same directory without it.
    const std::string bare = dir.Path().substr(0, dir.Path().size() - 1);
    const struct {
        const char* value;
        std::string expected;
    } cases[] = {
        {bare.c_str(), dir.Path()},        // a separator is added
        {dir.Path().c_str(), dir.Path()},  // and not doubled
        {"relative/dir", "/tmp/"},
        {"", "/tmp/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("TMPDIR", c.value, 1);
        EXPECT_EQ(TempPathUtf8(), c.expected);
    }
    // Unset is a case of its own, apart from the empty value in the table.
    unsetenv("TMPDIR");
    EXPECT_EQ(TempPathUtf8(), "/tmp/");

    setenv("TMPDIR", bare.c_str(), 1);
    const std::string name = NewTempFile(TempPathUtf8());
    // rfind with position 0 matches at the start alone, which makes it a prefix test.
    EXPECT_EQ(name.rfind(dir.Path() + "QXT", 0), 0u) << name;
}

TEST(SystemCallsFilesTest, TempFileNameRefusesANameBeyondMaxPath) {
    ScratchDirectory dir;
    auto& calls = sys::SystemCalls();
    tchar name[sys::kMaxPath + 1] = {};
    // A name longer than MAX_PATH does not fit the caller's buffer.
    const std::string deep = dir.Path() + std::string(250, 'd') + "/";
    // 250 letters fit the usual 255-byte limit for one path component, so the directory can be
    // created. With its slash, "QXT" and ".tmp" that is 258 characters before the scratch path and
    // the number are added, so the whole name is too long.
    fs::create_directory(ToPath(deep));
    EXPECT_EQ(calls.GetTempFileName(T(deep).c_str(), QT("QXT"), 0, name), 0u);
    EXPECT_NE(calls.GetLastError(), 0u);
}

// The numbers GetTempFileName tries, replaced for one test: a fixed list,
// then its last number for ever.
class ScriptedTempNumbers {
public:
    explicit ScriptedTempNumbers(std::vector<unsigned> numbers) {
        // List and counter are set before Next is installed, because it reads both. They are
        // static since the source is a plain function with no object to carry them, so two
        // instances must not overlap.
        numbers_ = std::move(numbers);
        next_ = 0;
        sys::unix_impl::SetTempNumberSourceForTesting(&Next);
    }
    ~ScriptedTempNumbers() { sys::unix_impl::SetTempNumberSourceForTesting(nullptr); }
    ScriptedTempNumbers(const ScriptedTempNumbers&) = delete;
    ScriptedTempNumbers& operator=(const ScriptedTempNumbers&) = delete;

    // How many numbers were drawn since the latest construction, which shows how often
    // GetTempFileName tried.
    static size_t Calls() { return next_; }

private:
    static unsigned Next() {
        // The atomic increment hands concurrent callers different positions.
        const size_t i = next_++;
        // With four numbers, the fifth call has i = 4 and gets index 3 again. The list must not be
        // empty, or size() - 1 wraps and the index runs off the end.
        return numbers_[std::min(i, numbers_.size() - 1)];
    }
    static inline std::vector<unsigned> numbers_;
    static inline std::atomic<size_t> next_{0};
};

TEST(SystemCallsFilesTest, TempFileNameSkipsNamesThatAreTakenAndLeavesTheirFilesAlone) {
    ScratchDirectory dir;
    auto& calls = sys::SystemCalls();
    const std::string taken = dir.Path() + "QXTBEEF.tmp";
    std::ofstream(taken, std::ios::binary) << "someone else's";
    ASSERT_EQ(mkdir((dir.Path() + "QXTCAFE.tmp").c_str(), 0700),
              0);  // a directory takes a name too

    tchar name[261] = {};
    {
        ScriptedTempNumbers numbers({0xBEEF, 0xCAFE, 0xBEEF, 0xF00D});
        // BEEF is a file, CAFE a directory and BEEF comes up again, so the fourth number is the
        // first free one. The return value is the number used in the name.
        EXPECT_EQ(calls.GetTempFileName(T(dir.Path()).c_str(), QT("QXT"), 0, name), 0xF00Du);
        EXPECT_EQ(ScriptedTempNumbers::Calls(), 4u);
    }
    EXPECT_EQ(Utf8(name), dir.Path() + "QXTF00D.tmp");
    EXPECT_EQ(fs::file_size(ToPath(Utf8(name))), 0u);
    std::ifstream in(taken, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");

    // Every number taken: it gives up with EEXIST instead of looping for ever.
    {
        ScriptedTempNumbers numbers({0xBEEF});
        // Prefilled so that the check below can tell whether a failed call wrote to the caller's
        // buffer.
        tchar untouched[261] = {QT('x'), 0};
        EXPECT_EQ(calls.GetTempFileName(T(dir.Path()).c_str(), QT("QXT"), 0, untouched), 0u);
        EXPECT_EQ(calls.GetLastError(), static_cast<sys::Dword>(EEXIST));
        // More than one draw shows that it retried before giving up.
        EXPECT_GT(ScriptedTempNumbers::Calls(), 1u);
        EXPECT_EQ(Utf8(untouched), "x");
    }
    // The taken file, the directory and the F00D file. The attempt that gave up added nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(ToPath(dir.Path())), fs::directory_iterator()),
              3);
}

TEST(SystemCallsFilesTest, FilesDescriptorsAreNotInheritedAcrossExec) {
    ScratchDirectory dir;
    const std::string name = NewTempFile(dir.Path());
    sys::Handle file = Open(name, sys::kGenericRead, sys::kOpenExisting);
    ASSERT_NE(file, sys::kInvalidHandle);
    // On this platform the handle is the file descriptor itself carried in a pointer, which is
    // what lets fcntl look at it.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(file));
    // Without this flag a program started by exec would keep the file open.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    sys::SystemCalls().CloseHandle(file);
}

#endif

}  // namespace
}  // namespace quor::test
