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
 * named by QUOR_SMTP_EVENT_LOG, else journald or syslog). After a failure the
 * status of the call says whether to try again: the exit status is 75 for a
 * 4xx status (try later), 1 for anything else (fix what the status names).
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
        /* "550 5.1.1 <bo@example.test>: Recipient address rejected" and the like;
           512 characters always hold the whole line. */
        char status[512];
        const int32_t code = QuorLastStatus(status, (int32_t)sizeof status);
        fprintf(stderr, "QuorSendMail failed with %d: %s\n", (int)result,
                code != 0 ? status : "(see the event log)");
        if (code >= 400 && code <= 499) {
            fprintf(stderr, "a transient failure: try again later\n");
            return 75;
        }
        return 1;
    }
    printf("sent\n");
    return 0;
}
