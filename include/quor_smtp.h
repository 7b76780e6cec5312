/*
 * quor_smtp: send one e-mail message through an SMTP server in one call.
 *
 * Two builds of one library:
 *   quor_smtp    (libquor_smtp.so,   quor_smtp.dll)    8-bit text
 *   quor_smtp_u  (libquor_smtp_u.so, quor_smtp_u.dll)  16-bit text
 *
 * A host that uses the 16-bit build defines QUOR_SMTP_WIDE to 1 before
 * including this header; the text type is then wchar_t on Windows and
 * char16_t (UTF-16) elsewhere. The library writes every failure, and on
 * request the success, to the system's event log under the source
 * "QUOR_SMTP" (on Linux: the file named by QUOR_SMTP_EVENT_LOG as JSON Lines,
 * else journald, else syslog).
 */
#ifndef QUOR_SMTP_H
#define QUOR_SMTP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QUOR_SMTP_WIDE
#define QUOR_SMTP_WIDE 0
#endif

#if QUOR_SMTP_WIDE
#if defined(_WIN32)
typedef wchar_t QuorChar;
#else
#ifdef __cplusplus
typedef char16_t QuorChar;
#else
#include <uchar.h>
typedef char16_t QuorChar;
#endif
#endif
#else
typedef char QuorChar;
#endif

/* A one-byte boolean: 0 is false, anything else true. */
typedef unsigned char QuorBool;

/* Result codes of QuorSendMail. */
enum {
    QUOR_SMTP_OK = 0,              /* the message was accepted by the server */
    QUOR_SMTP_E_ARGUMENT = -2,     /* server, sender or To is null or empty */
    QUOR_SMTP_E_SENDER_OR_TO = -3, /* sender unparsable or empty; or To yields no recipient */
    QUOR_SMTP_E_CC = -5,           /* Cc yields no recipient */
    QUOR_SMTP_E_BCC = -6,          /* Bcc yields no recipient */
    QUOR_SMTP_E_ATTACHMENT = -7,   /* the file attachment failed to load or to be added */
    QUOR_SMTP_E_TEMP_FILE = -8,    /* a step of the query-results temporary file failed
                                      (also after a complete send when it was written short) */
    QUOR_SMTP_E_CONNECT = -9,      /* no connection to the server */
    QUOR_SMTP_E_SEND = -10,        /* sending the message failed */
    QUOR_SMTP_E_INTERNAL = -12     /* the library ran out of memory (or met another internal
                                      failure); no message was accepted */
};

/* Event id of the warning written when QUIT was not answered as expected. */
#define QUOR_SMTP_EVENT_DISCONNECT_WARNING (-11)

/*
 * The calling convention of QuorSendMail: on 32-bit Windows the Win32 API's
 * (__stdcall, WINAPI), as C APIs for many host languages use, exported
 * undecorated as "QuorSendMail"; on 64-bit Windows there is one convention.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define QUOR_SMTP_CALL __stdcall
#elif defined(_WIN32)
#define QUOR_SMTP_CALL __cdecl
#else
#define QUOR_SMTP_CALL
#endif

#if defined(QUOR_BUILDING_LIBRARY) && !defined(_WIN32)
#define QUOR_SMTP_EXPORT __attribute__((visibility("default")))
#else
#define QUOR_SMTP_EXPORT
#endif

/*
 * Sends one message and blocks until the exchange with the server is over.
 * Every wait has a limit: a reply may keep silent for 2 s (the reply to the
 * end of data for 10 minutes) and take 5 minutes in all; a send fails after
 * 3 minutes in which the server took no byte.
 * Texts are zero-terminated; optional ones may be null.
 *
 *  pszSMTPServer        required: host name or dotted IPv4 address of the SMTP server.
 *                       Port 25 unless the text ends in ":PORT" (1 to 65535),
 *                       as in "127.0.0.1:2525" or "mail.example:587".
 *  pszFrom              required: the sender, "addr" or "Name <addr>".
 *  pszTo                required: To recipients separated by ';'.
 *  pszSubject           optional: the subject.
 *  pszMessage           optional: the message text (the body).
 *  pszQueryResults      optional: further text, appended to the body or attached
 *                       as a file (see bAttachQueryResults).
 *  pszAttachment        optional: path of a file to attach.
 *  pszCc                optional: Cc recipients separated by ';'.
 *  pszBcc               optional: Bcc recipients separated by ';' (never shown in the header).
 *  bAttachQueryResults  non-zero: the query results travel as an attached text file
 *                       (named QXT....tmp) instead of being appended to the body.
 *  bLogSuccess          non-zero: a success entry with the message header is
 *                       written when the result is 0.
 *
 * Returns 0 or one of the negative QUOR_SMTP_E_* codes above.
 */
QUOR_SMTP_EXPORT int32_t QUOR_SMTP_CALL
QuorSendMail(const QuorChar* pszSMTPServer, const QuorChar* pszFrom, const QuorChar* pszTo,
             const QuorChar* pszSubject, const QuorChar* pszMessage,
             const QuorChar* pszQueryResults, const QuorChar* pszAttachment, const QuorChar* pszCc,
             const QuorChar* pszBcc, QuorBool bAttachQueryResults, QuorBool bLogSuccess);

/* The type of QuorSendMail, for hosts that load the library at run time. */
typedef int32_t(QUOR_SMTP_CALL* QuorSendMailFn)(const QuorChar*, const QuorChar*, const QuorChar*,
                                                const QuorChar*, const QuorChar*, const QuorChar*,
                                                const QuorChar*, const QuorChar*, const QuorChar*,
                                                QuorBool, QuorBool);

#ifdef __cplusplus
}
#endif

#endif /* QUOR_SMTP_H */
