// The host's platform side on Linux: dlopen, and the library's JSON Lines
// event log in a fresh file named by QUOR_SMTP_EVENT_LOG.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "E2eHost.h"
#include "support/ReportRecord.h"
#include "text/Utf.h"

namespace quor::e2e {
namespace {

// Owns the dlopen handle: the destructor closes it, so a function pointer from SendMail may be
// called only while this object lives. Copying is deleted because two owners would each call
// dlclose for the single dlopen.
class DlLibrary : public LoadedLibrary {
public:
    DlLibrary(void* handle, QuorSendMailFn sendMail) : handle_(handle), sendMail_(sendMail) {}
    ~DlLibrary() override { dlclose(handle_); }
    DlLibrary(const DlLibrary&) = delete;
    DlLibrary& operator=(const DlLibrary&) = delete;
    QuorSendMailFn SendMail() const override { return sendMail_; }

private:
    void* handle_;
    QuorSendMailFn sendMail_;
};

// A reader for the flat JSON objects of the event log.
class JsonLine {
public:
    explicit JsonLine(const std::string& text) : s_(text) {}

    // Parses {"key":value,...} with string and integer values.
    bool Parse(std::string& error) {
        Space();
        if (!Take('{')) return Fail(error, "no object");
        Space();
        if (Take('}')) return End(error);
        for (;;) {
            std::string key;
            // Space is skipped before each token, and a key is required after each comma, so
            // {"a":1,} fails here with "bad key".
            Space();
            if (!String(key)) return Fail(error, "bad key");
            Space();
            if (!Take(':')) return Fail(error, "no ':'");
            Space();
            if (Peek() == '"') {
                std::string value;
                if (!String(value)) return Fail(error, "bad string value of " + key);
                // A repeated key keeps its last value: {"a":"x","a":"y"} leaves "y". Strings and
                // integers live in separate maps, so a lookup finds a field only under the type it
                // was written with.
                strings_[key] = value;
            } else {
                long long value = 0;
                // Everything that doesn't start with a quote must be an integer, so true, null,
                // fractions and nested objects make the whole line fail.
                if (!Integer(value)) return Fail(error, "bad value of " + key);
                integers_[key] = value;
            }
            Space();
            if (Take('}')) return End(error);
            if (!Take(',')) return Fail(error, "no ','");
        }
    }

    // Returns null for a key that is absent or holds an integer. The pointer leads into this
    // object's map, so it must not outlive the JsonLine.
    const std::string* StringField(const std::string& key) const {
        auto it = strings_.find(key);
        return it == strings_.end() ? nullptr : &it->second;
    }
    const long long* IntegerField(const std::string& key) const {
        auto it = integers_.find(key);
        return it == integers_.end() ? nullptr : &it->second;
    }

private:
    // Gives '\0' past the end of the text, so the callers need no bounds check of their own: no
    // token, digit or space matches it.
    char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool Take(char c) {
        if (Peek() != c) return false;
        ++pos_;
        return true;
    }
    void Space() {
        while (Peek() == ' ' || Peek() == '\t') ++pos_;
    }
    bool Fail(std::string& error, const std::string& what) {
        // The column is a zero-based byte offset of where parsing stopped.
        error = what + " at column " + std::to_string(pos_);
        return false;
    }
    bool End(std::string& error) {
        Space();
        return pos_ == s_.size() || Fail(error, "text after the object");
    }
    // Reads exactly four hex digits of either case, most significant first: 00e9 gives 0xE9. The
    // test against '9' works because the letters follow the digits in ASCII.
    bool Hex4(unsigned& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = Peek();
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            const int digit =
                c <= '9' ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
            value = value * 16 + static_cast<unsigned>(digit);
            ++pos_;
        }
        return true;
    }
    // Appends the decoded text to out, so callers pass an empty string. It needs the opening quote
    // at the current position and stops just after the closing one.
    bool String(std::string& out) {
        if (!Take('"')) return false;
        for (;;) {
            if (pos_ >= s_.size()) return false;
            const char c = s_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;  // raw control character
            if (c != '\\') {
                out += c;
                continue;
            }
            // If the backslash is the last character, this reads the string's terminating '\0',
            // which no case matches, so the line is refused.
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned code = 0;
                    if (!Hex4(code)) return false;
                    if (code >= 0xD800 && code < 0xDC00) {
                        unsigned low = 0;
                        if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 ||
                            low >= 0xE000)
                            return false;  // an unpaired surrogate is not valid text
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return false;
                    }
                    utf::EncodeUtf8(code, [&out](char byte) { out += byte; });
                    break;
                }
                default: return false;
            }
        }
    }
    bool Integer(long long& value) {
        const size_t start = pos_;
        if (Peek() == '-') ++pos_;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
        // Refuses an empty number and a lone minus sign, for which stoll would throw.
        if (pos_ == start || (pos_ == start + 1 && s_[start] == '-')) return false;
        value = std::stoll(s_.substr(start, pos_ - start));
        return true;
    }

    // Only a reference, so the text given to the constructor must outlive the reader.
    const std::string& s_;
    size_t pos_ = 0;
    std::map<std::string, std::string> strings_;
    std::map<std::string, long long> integers_;
};

// Checks one line of the log and turns it into an entry.
bool ParseEntry(const std::string& line, Entry& entry, std::string& error) {
    // The checks below run in order and the first failure sets the message; entry is written only
    // when all of them pass. Fields beyond the six looked up here are ignored.
    JsonLine json(line);
    if (!json.Parse(error)) return false;
    // regex_match needs the whole string to fit, so a zone offset or missing milliseconds is
    // refused. It checks the shape only, not the range of each number.
    static const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    const std::string* time = json.StringField("time");
    const std::string* source = json.StringField("source");
    const std::string* text = json.StringField("text");
    const long long* pid = json.IntegerField("pid");
    const long long* type = json.IntegerField("type");
    const long long* id = json.IntegerField("event_id");
    if (!time || !std::regex_match(*time, kTime))
        error = "time is not UTC ISO 8601 with ms";
    else if (!source || *source != "QUOR_SMTP")
        error = "source is not QUOR_SMTP";
    else if (!pid || *pid != getpid())
        error = "pid is not this process";
    else if (!type || !(*type == 0 || *type == 1 || *type == 2 || *type == 4))
        error = "bad type";
    else if (!id || *id < INT32_MIN || *id > INT32_MAX)
        error = "event_id is not a signed 32-bit id";
    else if (!text)
        error = "no text";
    else {
        // The range check on id makes this cast lossless: 2147483648 is refused above rather than
        // wrapped to a negative id.
        entry = {static_cast<int>(*type), static_cast<int32_t>(*id), *text};
        return true;
    }
    return false;
}

class JsonLinesTap : public EventLogTap {
public:
    JsonLinesTap(std::string directory, std::string path)
        : directory_(std::move(directory)), path_(std::move(path)) {}
    ~JsonLinesTap() override {
        // The file goes first, since rmdir removes only an empty directory. If no log was ever
        // written, remove fails harmlessly.
        std::remove(path_.c_str());
        rmdir(directory_.c_str());
    }
    JsonLinesTap(const JsonLinesTap&) = delete;
    JsonLinesTap& operator=(const JsonLinesTap&) = delete;

    bool Readable() const override { return true; }

    // Returns only the lines added since the previous call, by resuming at offset_. A missing file
    // counts as success with no entries, as before the first write.
    bool TakeNewEntries(std::vector<Entry>& entries, std::string& error) override {
        entries.clear();
        std::ifstream in(path_, std::ios::binary);
        if (!in) return true;  // nothing written yet
        struct stat info {};
        // The permission bits must be exactly 0600; a mode of 0644 is reported as an error even if
        // the contents are good.
        if (stat(path_.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600) {
            error = path_ + " is not a file of mode 0600";
            return false;
        }
        in.seekg(static_cast<std::streamoff>(offset_));
        std::stringstream rest;
        rest << in.rdbuf();
        const std::string text = rest.str();
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            Entry entry{};
            if (!ParseEntry(line, entry, error)) {
                // lines_ counts lines over all calls, so the number in the message is the
                // one-based line in the whole file.
                error = "line " + std::to_string(++lines_) + " of " + path_ + ": " + error + ": " +
                        line;
                return false;
            }
            ++lines_;
            test::record::EntryText(entry.text);
            entries.push_back(entry);
        }
        // start is now just past the last newline, so only complete lines are consumed. With
        // "a\nbc" it is 2, and "bc" is reported as unterminated.
        offset_ += start;
        if (start != text.size()) {
            error = path_ + " ends in an unterminated line: " + text.substr(start);
            return false;
        }
        return true;
    }

private:
    std::string directory_;
    std::string path_;
    size_t offset_ = 0;
    size_t lines_ = 0;
};

}  // namespace

std::unique_ptr<LoadedLibrary> LoadLibraryAt(const std::string& path, std::string& error) {
    // RTLD_NOW resolves all function references at once, so an unresolved symbol fails here with a
    // message instead of at a later call. RTLD_LOCAL keeps the library's symbols out of the lookup
    // for libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = dlerror();
        return nullptr;
    }
    void* symbol = dlsym(handle, "QuorSendMail");
    void* status = dlsym(handle, "QuorLastStatus");
    if (!symbol || !status) {
        error = symbol ? "no QuorLastStatus" : "no QuorSendMail";
        // No DlLibrary owns the handle yet, so it must be closed by hand on this path.
        dlclose(handle);
        return nullptr;
    }
    SetLastStatus(reinterpret_cast<QuorLastStatusFn>(status));
    return std::make_unique<DlLibrary>(handle, reinterpret_cast<QuorSendMailFn>(symbol));
}

std::unique_ptr<EventLogTap> CreateEventLogTap(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quor-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable data(); afterwards pattern holds the
    // real directory name. An empty TMPDIR is treated like an unset one.
    if (!mkdtemp(pattern.data())) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    // A file that does not exist yet: the library creates it.
    std::string path = pattern + "/events.jsonl";
    setenv("QUOR_SMTP_EVENT_LOG", path.c_str(), 1);
    return std::make_unique<JsonLinesTap>(pattern, path);
}

bool IsLoaded(const std::string& path) {
    char resolved[PATH_MAX];
    // The kernel lists mapped files by their resolved path, so symlinks and relative parts must go
    // first. A path that doesn't exist counts as not loaded.
    if (!realpath(path.c_str(), resolved)) return false;
    std::ifstream maps("/proc/self/maps");
    // Each line of maps ends with the file's path, so only the tail is compared. The length test
    // comes first because the subtraction would wrap around on a shorter line.
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= std::strlen(resolved) &&
            line.compare(line.size() - std::strlen(resolved), std::string::npos, resolved) == 0)
            return true;
    return false;
}

bool OpenDescriptors(std::set<std::string>& descriptors) {
    descriptors.clear();
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    // Listing the directory itself opens a descriptor; it is left out, so the snapshot shows only
    // those open before the call.
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX] = {};
        // readlink writes no terminator, so the returned length decides how much of target is
        // used. An entry looks like "3 -> /tmp/x", or "3 -> ?" if the link can't be read.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        descriptors.insert(std::string(entry->d_name) + " -> " +
                           (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    closedir(dir);
    return true;
}

// Constant here; the Windows counterpart returns true only when it detects Wine.
bool ResetReadsAsEndOfStream() { return false; }

// CreateEventLogTap also reads TMPDIR, so calling this first moves the log's directory too; a tap
// that already exists keeps its path.
void SetTempDirectory(const std::string& directory) { setenv("TMPDIR", directory.c_str(), 1); }

}  // namespace quor::e2e
