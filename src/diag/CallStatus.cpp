#include "diag/CallStatus.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <new>
#include <type_traits>

#include "diag/TextFormatter.h"
#include "platform/SystemCalls.h"

namespace quor {
namespace {

struct State {
    int32_t code;
    bool decided;
    CallStatus::Subject subject;
    int32_t length;
    tchar text[CallStatus::kTextCapacity];
};
// The block is handed out zeroed: a State of all zero bits is a fresh one.
static_assert(std::is_trivial_v<State>);
static_assert(sizeof(State) <= sys::kThreadBlockSize);

State* ThisThread() {
    void* block = sys::SystemCalls().ThreadBlock();
    return block ? std::launder(reinterpret_cast<State*>(block)) : nullptr;
}

bool IsDigit(tchar c) { return c >= QT('0') && c <= QT('9'); }

// The reply's last non-empty line, without its line end.
tstring_view FinalLine(tstring_view reply) {
    while (!reply.empty() && (reply.back() == QT('\r') || reply.back() == QT('\n')))
        reply.remove_suffix(1);
    const size_t end = reply.find_last_of(QT('\n'));
    return end == tstring_view::npos ? reply : reply.substr(end + 1);
}

// The length of the enhanced status "C.S.D" at the start of `text` whose
// class is `klass`, followed by a space or the end; 0 when there is none.
size_t EnhancedLength(tstring_view text, tchar klass) {
    if (text.size() < 5 || text[0] != klass || text[1] != QT('.')) return 0;
    size_t at = 2;
    for (int part = 0; part < 2; ++part) {
        const size_t start = at;
        while (at < text.size() && at - start < 3 && IsDigit(text[at])) ++at;
        if (at == start) return 0;
        if (part == 0) {
            if (at >= text.size() || text[at] != QT('.')) return 0;
            ++at;
        }
    }
    return at == text.size() || text[at] == QT(' ') ? at : 0;
}

class Line {
public:
    explicit Line(State& state) : state_(state), out_(state.text, CallStatus::kTextCapacity) {}
    Line& Add(const tchar* format, ...) {
        va_list args;
        va_start(args, format);
        out_.Format(format, args);
        va_end(args);
        return *this;
    }
    Line& Add(tstring_view text) {
        // The line stays one line: control characters become spaces.
        for (tchar c : text) {
            // (As unsigned: bytes past ASCII of the 8-bit build are no control characters.)
            const bool control = static_cast<std::make_unsigned_t<tchar>>(c) < 0x20;
            const tchar unit[2] = {control ? QT(' ') : c, 0};
            Add(QT("%s"), unit);
        }
        return *this;
    }
    void Done(int code) {
        state_.code = code;
        state_.length = static_cast<int32_t>(out_.Length());
        state_.decided = true;
    }
    TextFormatter& Formatter() { return out_; }

private:
    State& state_;
    TextFormatter out_;
};

// "CODE X.Y.Z TEXT" from a reply's final line: the one that accepted the
// mail (`accepted`), or one that failed the call.
void RecordReply(State& state, tstring_view reply, bool accepted) {
    const tstring_view line = FinalLine(reply);
    int code = 0;
    if (line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
        (line.size() == 3 || line[3] == QT(' ') || line[3] == QT('-')))
        code = (line[0] - QT('0')) * 100 + (line[1] - QT('0')) * 10 + (line[2] - QT('0'));
    Line out(state);
    if (accepted ? code / 100 != 2 : code < 400 || code > 599) {
        out.Add(QT("554 5.5.0 Unexpected reply: ")).Add(line).Done(554);
        return;
    }
    tstring_view rest = line.substr(std::min<size_t>(line.size(), 4));
    out.Add(QT("%d "), code);
    if (EnhancedLength(rest, line[0]) == 0) {
        const tchar subject = state.subject == CallStatus::Subject::Recipient ? QT('1')
                              : state.subject == CallStatus::Subject::Content ? QT('6')
                                                                              : QT('0');
        const tchar own[] = {line[0], QT('.'), subject, QT('.'), QT('0'), 0};
        out.Add(QT("%s"), own);
        if (!rest.empty()) out.Add(QT(" "));
    }
    out.Add(rest).Done(code);
}

}  // namespace

void CallStatus::Reset() {
    if (State* state = ThisThread()) *state = State{};
}

void CallStatus::Clear() { Reset(); }

void CallStatus::Answering(Subject subject) {
    if (State* state = ThisThread()) state->subject = subject;
}

CallStatus::Subject CallStatus::Answering() {
    const State* state = ThisThread();
    return state ? state->subject : Subject::Session;
}

void CallStatus::Refused(tstring_view reply) {
    State* state = ThisThread();
    if (state && !state->decided) RecordReply(*state, reply, false);
}

void CallStatus::Failed(int code, const tchar* enhanced, const tchar* format, ...) {
    State* state = ThisThread();
    if (!state || state->decided) return;
    Line out(*state);
    out.Add(QT("%d %s "), code, enhanced);
    va_list args;
    va_start(args, format);
    out.Formatter().Format(format, args);
    va_end(args);
    out.Done(code);
}

void CallStatus::Sent(tstring_view reply) {
    if (State* state = ThisThread()) RecordReply(*state, reply, true);
}

bool CallStatus::Decided() {
    const State* state = ThisThread();
    return state && state->decided;
}

int32_t CallStatus::Read(tchar* text, int32_t size) {
    const State* state = ThisThread();
    if (text && size > 0) {
        int32_t length = state ? std::min(state->length, size - 1) : 0;
        // A cut never leaves the first half of a surrogate pair.
        if (kWideBuild && length > 0 && length < state->length) {
            const auto unit = static_cast<uint32_t>(state->text[length - 1]);
            if (unit >= 0xD800 && unit <= 0xDBFF) --length;
        }
        for (int32_t i = 0; i < length; ++i) text[i] = state->text[i];
        text[length] = 0;
    }
    return state ? state->code : 0;
}

}  // namespace quor
