/*
 * quor_cold_call: a fresh process that sends one small mail and exits, as a
 * process-per-mail host does (a script, a mail command). It is plain C, so
 * that the host brings no C++ runtime of its own, and it prints one JSON line
 * with the time its two steps took (loading, the first send).
 *
 *   quor_cold_call quor LIBRARY SERVER          QuorSendMail of LIBRARY, loaded
 *                                               with dlopen
 *   quor_cold_call curl LIBRARY SERVER MESSAGE  libcurl, loaded with dlopen
 *                                               (curl_global_init counts as its
 *                                               loading), sending the bytes of
 *                                               the file MESSAGE
 *
 * Built twice: quor_cold_call loads libcurl with dlopen (LIBRARY names it);
 * quor_cold_call_linked is linked with libcurl at build time (its curl mode
 * ignores LIBRARY and counts only curl_global_init as loading).
 *
 * The message is the one of quor_send_bench: one To, the subject
 * "Benchmark", a 200-byte body.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <curl/curl.h>

static int64_t Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Three 48-character lines with their line ends and a last one of 50, the
 * second beginning with a dot: quor_send_bench's body. */
static void Body(char* body) {
    char* at = body;
    for (int line = 0; line < 3; ++line) {
        memset(at, 'a' + line, 48);
        at[48] = '\r';
        at[49] = '\n';
        at += 50;
    }
    memset(at, 'd', 50);
    at[50] = '\0';
    body[50] = '.';
}

static int Report(const char* sender, int64_t start, int64_t loaded, int64_t sent, int ok) {
    printf("{\"sender\":\"%s\",\"load_ns\":%lld,\"send_ns\":%lld,\"ok\":%d}\n", sender,
           (long long)(loaded - start), (long long)(sent - loaded), ok);
    return ok ? 0 : 1;
}

typedef int32_t (*SendFn)(const char*, const char*, const char*, const char*, const char*,
                          const char*, const char*, const char*, const char*, unsigned char,
                          unsigned char);

static int Quor(const char* path, const char* server) {
    char body[201];
    Body(body);
    const int64_t start = Now();
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    SendFn send = NULL;
    if (library) *(void**)&send = dlsym(library, "QuorSendMail");
    if (!send) {
        fprintf(stderr, "quor_cold_call: %s\n", dlerror());
        return 2;
    }
    const int64_t loaded = Now();
    const int ok = send(server, "Bench Sender <sender@example.test>", "rcpt@example.test",
                        "Benchmark", body, NULL, NULL, NULL, NULL, 0, 0) == 0;
    return Report("quor", start, loaded, Now(), ok);
}

/* The few libcurl entries used, found by name or linked (curl.h only for
 * its constants in the dlopen build). */
struct Curl {
    int (*globalInit)(long);
    void* (*easyInit)(void);
    int (*setopt)(void*, int, ...);
    int (*perform)(void*);
    void (*cleanup)(void*);
    void* (*slistAppend)(void*, const char*);
    void (*slistFree)(void*);
};

struct Reader {
    const char* data;
    size_t size;
    size_t at;
};

static size_t Read(char* buffer, size_t size, size_t count, void* user) {
    struct Reader* reader = (struct Reader*)user;
    size_t n = size * count;
    if (n > reader->size - reader->at) n = reader->size - reader->at;
    memcpy(buffer, reader->data + reader->at, n);
    reader->at += n;
    return n;
}

static int FindCurl(const char* path, struct Curl* curl) {
#ifdef QUOR_COLD_LINKED
    (void)path;
    curl->globalInit = (int (*)(long))curl_global_init;
    curl->easyInit = (void* (*)(void))curl_easy_init;
    curl->setopt = (int (*)(void*, int, ...))curl_easy_setopt;
    curl->perform = (int (*)(void*))curl_easy_perform;
    curl->cleanup = (void (*)(void*))curl_easy_cleanup;
    curl->slistAppend = (void* (*)(void*, const char*))curl_slist_append;
    curl->slistFree = (void (*)(void*))curl_slist_free_all;
    return 1;
#else
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) return 0;
    *(void**)&curl->globalInit = dlsym(library, "curl_global_init");
    *(void**)&curl->easyInit = dlsym(library, "curl_easy_init");
    *(void**)&curl->setopt = dlsym(library, "curl_easy_setopt");
    *(void**)&curl->perform = dlsym(library, "curl_easy_perform");
    *(void**)&curl->cleanup = dlsym(library, "curl_easy_cleanup");
    *(void**)&curl->slistAppend = dlsym(library, "curl_slist_append");
    *(void**)&curl->slistFree = dlsym(library, "curl_slist_free_all");
    return curl->globalInit && curl->easyInit && curl->setopt && curl->perform &&
           curl->cleanup && curl->slistAppend && curl->slistFree;
#endif
}

static int CurlSend(const char* path, const char* server, const char* messagePath) {
    static char message[65536];
    FILE* file = fopen(messagePath, "rb");
    if (!file) {
        fprintf(stderr, "quor_cold_call: cannot open %s\n", messagePath);
        return 2;
    }
    const size_t size = fread(message, 1, sizeof message, file);
    fclose(file);
    char url[512];
    snprintf(url, sizeof url, "smtp://%s", server);

    const int64_t start = Now();
    struct Curl curl;
    if (!FindCurl(path, &curl) || curl.globalInit(CURL_GLOBAL_DEFAULT) != 0) {
        fprintf(stderr, "quor_cold_call: no libcurl: %s\n", dlerror());
        return 2;
    }
    const int64_t loaded = Now();
    void* easy = curl.easyInit();
    void* recipients = curl.slistAppend(NULL, "<rcpt@example.test>");
    struct Reader reader = {message, size, 0};
    curl.setopt(easy, CURLOPT_URL, url);
    curl.setopt(easy, CURLOPT_MAIL_FROM, "<sender@example.test>");
    curl.setopt(easy, CURLOPT_MAIL_RCPT, recipients);
    curl.setopt(easy, CURLOPT_UPLOAD, 1L);
    curl.setopt(easy, CURLOPT_INFILESIZE_LARGE, (curl_off_t)size);
    curl.setopt(easy, CURLOPT_READFUNCTION, Read);
    curl.setopt(easy, CURLOPT_READDATA, &reader);
    curl.setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 2L);
    const int ok = curl.perform(easy) == 0;
    curl.slistFree(recipients);
    curl.cleanup(easy);
    return Report("curl", start, loaded, Now(), ok);
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "quor") == 0) return Quor(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "curl") == 0) return CurlSend(argv[2], argv[3], argv[4]);
    fprintf(stderr,
            "usage: quor_cold_call quor LIBRARY SERVER | curl LIBRARY SERVER MESSAGE\n");
    return 2;
}
