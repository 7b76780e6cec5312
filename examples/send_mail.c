/*
 * Sends one e-mail through quor_smtp, linked at build time.
 *
 *   send_mail SERVER[:PORT] FROM TO SUBJECT MESSAGE [ATTACHMENT]
 *
 * for example
 *
 *   send_mail 127.0.0.1:2525 "Ann <ann@example.test>" "bo@example.test;cy@example.test" \
 *             "Hello" "Sent from C." notes.txt
 *
 * Failures are written to the event log under "QUOR_SMTP" (on Linux: the file
 * named by QUOR_SMTP_EVENT_LOG, else journald or syslog).
 */
#include <stdio.h>

#include <quor_smtp.h>

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: %s SERVER[:PORT] FROM TO SUBJECT MESSAGE [ATTACHMENT]\n", argv[0]);
        return 2;
    }
    const char* attachment = argc == 7 ? argv[6] : NULL;

    const int32_t result = QuorSendMail(argv[1],          /* server */
                                        argv[2],          /* sender */
                                        argv[3],          /* To, separated by ';' */
                                        argv[4],          /* subject */
                                        argv[5],          /* message text */
                                        NULL,             /* no query results */
                                        attachment, NULL, /* no Cc */
                                        NULL,             /* no Bcc */
                                        0,                /* (query results would go in the body) */
                                        0);               /* no success entry in the event log */
    if (result != QUOR_SMTP_OK) {
        fprintf(stderr, "QuorSendMail failed with %d (see the event log)\n", (int)result);
        return 1;
    }
    printf("sent\n");
    return 0;
}
