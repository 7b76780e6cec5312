// quor_smtp_sink: the benchmark sink as a program of its own, so that its CPU
// time is not counted as the sender's.
//
//   quor_smtp_sink [--port N] [--threads N] [--mode answer|silent|delay]
//                  [--delay-ms N] [--capture FILE]
//
// Prints "port N" once it listens, runs until SIGTERM or SIGINT, then prints
// "mails N connections N".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SmtpSink.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: quor_smtp_sink [--port N] [--threads N] [--mode answer|silent|delay]"
                 " [--delay-ms N] [--capture FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    quor::bench::SinkOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (flag == "--port") {
            options.port = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (flag == "--threads") {
            options.threads = std::atoi(value.c_str());
        } else if (flag == "--delay-ms") {
            options.delayMs = std::atoi(value.c_str());
        } else if (flag == "--capture") {
            options.capturePath = value;
        } else if (flag == "--mode") {
            if (value == "answer") {
                options.mode = quor::bench::SinkMode::Answer;
            } else if (value == "silent") {
                options.mode = quor::bench::SinkMode::Silent;
            } else if (value == "delay") {
                options.mode = quor::bench::SinkMode::Delay;
            } else {
                return Usage();
            }
        } else {
            return Usage();
        }
    }

    // The workers inherit the mask: only this thread takes the signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    quor::bench::SmtpSink sink;
    std::string error;
    if (!sink.Start(options, error)) {
        std::fprintf(stderr, "quor_smtp_sink: %s\n", error.c_str());
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(sink.Port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    sink.Stop();
    std::printf("mails %llu connections %llu\n", static_cast<unsigned long long>(sink.Mails()),
                static_cast<unsigned long long>(sink.Connections()));
    return 0;
}
