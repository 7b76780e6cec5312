/* Load the library, make one call that starts TLS, unload it, a few times
 * (Linux): under valgrind, whatever the library or its TLS engine keeps
 * after dlclose is lost memory, once per cycle.
 *
 *   unload_cycles LIBRARY.so WIDE CYCLES
 *
 * WIDE is 1 for the 16-bit build. Each call goes to smtps:// on a loopback
 * port of this program, which takes each connection and closes it at once:
 * the TLS session is made and its handshake fails (-9). The program exits
 * 0 when every call gave -9.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <uchar.h>
#include <unistd.h>

typedef int32_t (*NarrowSend)(const char*, const char*, const char*, const char*, const char*,
                              const char*, const char*, const char*, const char*, unsigned char,
                              unsigned char);
typedef int32_t (*WideSend)(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                            const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                            const char16_t*, unsigned char, unsigned char);

static void* CloseEach(void* argument) {
    const int listener = *(const int*)argument;
    for (;;) {
        const int peer = accept(listener, NULL, NULL);
        if (peer < 0) return NULL;
        close(peer);
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: unload_cycles LIBRARY WIDE CYCLES\n");
        return 2;
    }
    const int wide = atoi(argv[2]), cycles = atoi(argv[3]);
    static int listener;
    listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, (struct sockaddr*)&address, &length)) {
        perror("listen");
        return 2;
    }
    pthread_t closer;
    pthread_create(&closer, NULL, CloseEach, &listener);
    pthread_detach(closer);

    char server[64];
    snprintf(server, sizeof server, "smtps://127.0.0.1:%u", (unsigned)ntohs(address.sin_port));
    char16_t wideServer[64];
    for (size_t k = 0; k < sizeof server; ++k) wideServer[k] = (unsigned char)server[k];
    int failures = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            fprintf(stderr, "%s\n", dlerror());
            return 2;
        }
        void* entry = dlsym(library, "QuorSendMail");
        int32_t result = 1;
        if (entry && wide) {
            result = ((WideSend)entry)(wideServer, u"a@example.test", u"b@example.test", u"s",
                                       u"m", NULL, NULL, NULL, NULL, 0, 0);
        } else if (entry) {
            result = ((NarrowSend)entry)(server, "a@example.test", "b@example.test", "s", "m",
                                         NULL, NULL, NULL, NULL, 0, 0);
        }
        if (result != -9) {
            fprintf(stderr, "cycle %d: %d, not -9\n", cycle, (int)result);
            ++failures;
        }
        dlclose(library);
    }
    printf("%d cycles, %d not -9\n", cycles, failures);
    return failures == 0 ? 0 : 1;
}
