/*
 * A host built against an installed quor_smtp, once per text build: sends one
 * mail to the server named on its command line and prints the result code.
 */
#include <stdio.h>

#include <quor_smtp.h>

#if QUOR_SMTP_WIDE
#if defined(_WIN32)
#define TXT(s) L##s
#else
#define TXT(s) u##s
#endif
#else
#define TXT(s) s
#endif

#if defined(EXPECT_WIDE) && !QUOR_SMTP_WIDE
#error "the 16-bit target did not bring QUOR_SMTP_WIDE=1"
#endif
#if !defined(EXPECT_WIDE) && QUOR_SMTP_WIDE
#error "the 8-bit target brought QUOR_SMTP_WIDE"
#endif
_Static_assert(sizeof(QuorChar) == (QUOR_SMTP_WIDE ? 2 : 1), "text unit of the build");

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer HOST:PORT\n");
        return 2;
    }
    QuorChar server[256];
    size_t i = 0;
    for (; argv[1][i] != 0 && i + 1 < sizeof server / sizeof server[0]; ++i) {
        server[i] = (QuorChar)(unsigned char)argv[1][i]; /* an ASCII address */
    }
    server[i] = 0;
    QuorSendMailFn send = &QuorSendMail;
    const int32_t result =
        send(server, TXT("consumer@a.test"), TXT("bo@b.test"),
             QUOR_SMTP_WIDE ? TXT("from the 16-bit consumer") : TXT("from the 8-bit consumer"),
             TXT("Built against the installed library."), NULL, NULL, NULL, NULL, 0, 0);
    printf("%d\n", (int)result);
    return result == QUOR_SMTP_OK ? 0 : 1;
}
