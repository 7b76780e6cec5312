// Throughput of the message model's hot paths, with the baselines they are
// judged against measured in the same run:
//   EncodeBase64     vs OpenSSL's EVP_EncodeBlock and memcpy of the same input
//   body preparation vs one copy of the same 100 MB, one-million-line body
//   ParseMultipleAddresses over growing lists (fitted complexity)
//   a text attachment's charset pass, and the media-type lookup
// A summary with the ratios follows the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "message/CSMTPAddressUtils.h"
#include "message/CSMTPAttachment.h"
#include "message/CSMTPMessage.h"
#include "message/MediaType.h"
#include "message/TextCharsetDetector.h"
#include "smtp/DataPhaseWriter.h"

namespace {

using quor::CSMTPAttachment;
using quor::CSMTPMessage;
using quor::DataPhaseWriter;
using quor::tstring;

// Keeps one buffer per size in a static map, whose nodes do not move, so a returned reference
// stays valid when other sizes are added later. The generator is seeded with the size, so each
// run, and each of the three benchmarks compared with one another, reads the same bytes.
const std::vector<unsigned char>& RandomBytes(size_t size) {
    static std::map<size_t, std::vector<unsigned char>> cache;
    auto& bytes = cache[size];
    // A new map entry is empty, so a size mismatch marks the first request for that size. The
    // bytes are random once and then reused.
    if (bytes.size() != size) {
        std::mt19937_64 random(size);
        bytes.resize(size);
        for (auto& b : bytes) b = static_cast<unsigned char>(random());
    }
    return bytes;
}

// Call it after the timing loop, when the iteration count is final. It yields the bytes_per_second
// counter that RatioReporter picks up, so a benchmark that skips this call cannot appear in the
// summary.
void SetRate(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EncodeBase64(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const auto& in = RandomBytes(size);
    // The output buffer is sized and allocated before the loop, so the timing covers the encoding
    // alone.
    const int outSize = CSMTPAttachment::GetBase64BufferSize(static_cast<int>(size));
    std::vector<char> out(static_cast<size_t>(outSize));
    int length = 0;
    for (auto _ : state) {
        CSMTPAttachment::EncodeBase64(in.data(), static_cast<int>(size), out.data(), outSize,
                                      &length);
        // Nothing reads the output, so these two calls make the compiler assume that it is read
        // and keep the writes in each iteration.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state, size);
}

void BM_OpenSSL_EVP_EncodeBlock(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const auto& in = RandomBytes(size);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL. For 65536 bytes that is 4 * 21846 + 1 = 87385.
    std::vector<unsigned char> out(4 * ((size + 2) / 3) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(size)));
        benchmark::ClobberMemory();
    }
    SetRate(state, size);
}

void BM_memcpy(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const auto& in = RandomBytes(size);
    std::vector<unsigned char> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state, size);
}

constexpr int64_t kKiB = 1024;
// The argument becomes part of the run's name, as in BM_EncodeBase64/65536. PrintSummary looks the
// runs up by these sizes written out as text, so a size changed here for the three benchmarks must
// be changed there too.
BENCHMARK(BM_EncodeBase64)->Arg(64 * kKiB)->Arg(1024 * kKiB)->Arg(16 * 1024 * kKiB);
BENCHMARK(BM_OpenSSL_EVP_EncodeBlock)->Arg(64 * kKiB)->Arg(1024 * kKiB)->Arg(16 * 1024 * kKiB);
BENCHMARK(BM_memcpy)->Arg(64 * kKiB)->Arg(1024 * kKiB)->Arg(16 * 1024 * kKiB);

// A text attachment's one extra pass: its charset told from its bytes, for
// ASCII text (range 1 = 0) and for UTF-8 text with a character outside
// ASCII every few bytes (1), the slow kind: each of those is checked.
void BM_TextCharsetDetector(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    // The first literal is split after \x9F because a hex escape takes in every hex digit that
    // follows, and the next letter, e, is one.
    const std::string line = state.range(1) ? "Gr\xC3\xBC\xC3\x9F"
                                              "e aus K\xC3\xB6ln, caf\xC3\xA9 \xE6\x97\xA5\n"
                                            : "Quarterly figures, region 7: 1234.56\n";
    // Only whole lines are added, so no UTF-8 character is cut at the end and the text may be
    // slightly shorter than asked. The 37-byte ASCII line fits 28339 times into 1048576 bytes,
    // giving 1048543, which is why the rate uses text.size().
    std::string text;
    while (text.size() + line.size() <= size) text += line;
    for (auto _ : state) {
        // Built inside the loop so that no pass sees state left by the one before.
        quor::TextCharsetDetector detector;
        detector.Add(text.data(), text.size());
        benchmark::DoNotOptimize(detector.Charset());
    }
    SetRate(state, text.size());
}
BENCHMARK(BM_TextCharsetDetector)->ArgsProduct({{1024 * kKiB, 16 * 1024 * kKiB}, {0, 1}});

// One attachment's type: the system's table (on Linux a read of
// /etc/mime.types) and the built-in one.
void BM_MediaTypeOf(benchmark::State& state) {
    const tstring title(state.range(0) ? QT("report.pdf") : QT("data.unknownext"));
    for (auto _ : state) benchmark::DoNotOptimize(quor::MediaTypeOf(title));
}
BENCHMARK(BM_MediaTypeOf)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// A 100 MB body of one million 100-byte lines; one line in eight begins with
// a dot. Arg 0: lines end in LF (each gains a CR); arg 1: they end in CR LF.
constexpr int kLines = 1000000;

// Each variant is built on first use, before the caller's timing loop, and then kept until the
// process ends, so running both arguments holds about 200 MB.
const std::string& Body(bool crlf) {
    static std::string bodies[2];
    std::string& body = bodies[crlf ? 1 : 0];
    if (body.empty()) {
        const std::string end = crlf ? "\r\n" : "\n";
        // Leaves room for the line's first character and its end: 98 x's with LF, 97 with CR LF,
        // so both kinds of line are 100 bytes.
        const std::string text(100 - end.size() - 1, 'x');
        body.reserve(100u * kLines);
        for (int i = 0; i < kLines; ++i) body += (i % 8 == 0 ? "." : "y") + text + end;
    }
    return body;
}

// The baseline for the other body benchmarks. Allocating and freeing the copy is part of the
// measured time.
void BM_Body_Copy(benchmark::State& state) {
    const std::string& body = Body(state.range(0) != 0);
    for (auto _ : state) {
        tstring copy = body;
        benchmark::DoNotOptimize(copy.data());
    }
    SetRate(state, body.size());
}

// A new message per iteration puts its construction and destruction into the time. The rate counts
// the input bytes, not those of the prepared body, so it compares directly with BM_Body_Copy.
void BM_Body_SetBodyText(benchmark::State& state) {
    const std::string& body = Body(state.range(0) != 0);
    for (auto _ : state) {
        CSMTPMessage message;
        message.SetBodyText(body);
        benchmark::DoNotOptimize(message.Body.data());
    }
    SetRate(state, body.size());
}

void BM_Body_AppendBodyText(benchmark::State& state) {
    const std::string& body = Body(state.range(0) != 0);
    for (auto _ : state) {
        CSMTPMessage message;
        message.AppendBodyText(body);
        benchmark::DoNotOptimize(message.Body.data());
    }
    SetRate(state, body.size());
}

// The body appended one line per call: a million calls.
void BM_Body_AppendBodyTextPerLine(benchmark::State& state) {
    const std::string& body = Body(state.range(0) != 0);
    std::vector<tstring> lines;
    lines.reserve(kLines);
    for (size_t at = 0; at < body.size();) {
        // The + 1 keeps the line end in its piece. The body has to end in '\n': otherwise find
        // returns npos, end wraps to 0 and the loop starts over without end.
        const size_t end = body.find('\n', at) + 1;
        lines.emplace_back(body, at, end - at);
        at = end;
    }
    for (auto _ : state) {
        CSMTPMessage message;
        for (const auto& line : lines) message.AppendBodyText(line);
        benchmark::DoNotOptimize(message.Body.data());
    }
    SetRate(state, body.size());
}

// The data phase's dot rule into a copy: the difference to BM_Body_Copy is
// the dot doubling itself.
void BM_Body_CopyAndDoubleLeadingDots(benchmark::State& state) {
    const std::string& body = Body(state.range(0) != 0);
    for (auto _ : state) {
        std::string text;
        // Room for the doubled dots, so the string need not grow: one line in eight gives 125,000
        // extra bytes, and body.size() / 32 allows 3,125,000.
        text.reserve(body.size() + body.size() / 32 + 16);
        // The body's very first line begins with a dot, so the start of the text must count as a
        // line start.
        bool atLineStart = true;
        DataPhaseWriter::Stuff(body, atLineStart, &text);
        benchmark::DoNotOptimize(text.data());
    }
    SetRate(state, body.size());
}

BENCHMARK(BM_Body_Copy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Body_SetBodyText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Body_AppendBodyText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Body_AppendBodyTextPerLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Body_CopyAndDoubleLeadingDots)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
void BM_ParseMultipleAddresses(benchmark::State& state) {
    std::string text;
    // Every entry ends in a semicolon, the last one included, so the parser also meets a trailing
    // separator.
    for (int64_t i = 0; i < state.range(0); ++i)
        text +=
            "User Number " + std::to_string(i) + " <user" + std::to_string(i) + "@example.com>;";
    for (auto _ : state) {
        quor::CSMTPAddressList list;
        benchmark::DoNotOptimize(quor::CSMTPAddressUtils::ParseMultipleAddresses(text, list));
    }
    // Gives the complexity fit its N. The lists grow tenfold from 1000 to 1000000 entries and are
    // fitted to a linear curve.
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    SetRate(state, text.size());
}

BENCHMARK(BM_ParseMultipleAddresses)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// ---------------------------------------------------------------------------
// Collects the throughput of every run to print MB/s and the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            // Aggregate rows such as means or the complexity fit are left out. If a name is
            // reported more than once, the last run replaces the earlier ones.
            if (found != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates_[run.benchmark_name()] = found->second.value / 1e6;
        }
    }

    // Needs the rates gathered by ReportRuns, so it belongs after the benchmarks have run.
    void PrintSummary() const {
        std::printf("\nRatios (MB/s over MB/s, higher is faster):\n");
        for (const char* size : {"65536", "1048576", "16777216"}) {
            const double ours = Rate("BM_EncodeBase64/", size);
            const double ssl = Rate("BM_OpenSSL_EVP_EncodeBlock/", size);
            const double copy = Rate("BM_memcpy/", size);
            // A benchmark left out by a filter has the rate 0. Its line is then skipped, which
            // also avoids a division by zero.
            if (ours > 0 && ssl > 0 && copy > 0)
                std::printf(
                    "  EncodeBase64 %8s bytes: %7.0f MB/s = %.2fx EVP_EncodeBlock (%.0f MB/s), "
                    "%.3fx memcpy (%.0f MB/s)\n",
                    size, ours, ours / ssl, ssl, ours / copy, copy);
        }
        const char* names[] = {"BM_Body_SetBodyText/", "BM_Body_AppendBodyText/",
                               "BM_Body_AppendBodyTextPerLine/",
                               "BM_Body_CopyAndDoubleLeadingDots/"};
        // Both runs count the same number of bytes, so the ratio of times is the inverse ratio of
        // rates: a copy at 10000 MB/s against 4000 MB/s prints 2.50x.
        for (const char* arg : {"0", "1"}) {
            const double copy = Rate("BM_Body_Copy/", arg);
            for (const char* name : names) {
                const double rate = Rate(name, arg);
                if (rate > 0 && copy > 0)
                    std::printf("  %-34s %s lines: takes %.2fx the time of one copy\n", name,
                                arg[0] == '0' ? "LF   " : "CR LF", copy / rate);
            }
        }
    }

private:
    double Rate(const std::string& name, const std::string& arg) const {
        const auto found = rates_.find(name + arg);
        return found == rates_.end() ? 0.0 : found->second;
    }

    // MB/s by full run name, argument included, for example "BM_Body_Copy/0".
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so whatever is left afterwards is unknown and
    // ends the program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
