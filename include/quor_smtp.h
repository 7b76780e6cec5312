/*
 * quor_smtp: send one e-mail message through an SMTP server in one call.
 *
 * Two builds of one library:
 *   quor_smtp    (libquor_smtp.so,   quor_smtp.dll)    8-bit text
 *   quor_smtp_u  (libquor_smtp_u.so, quor_smtp_u.dll)  16-bit text
 *
 * A host that uses the 16-bit build defines QUOR_SMTP_WIDE to 1 before
 * including this header; the text type is then wchar_t on Windows and
 * char16_t (UTF-16) elsewhere. The 8-bit build's text is in the system's
 * ANSI code page: UTF-8 on Linux, the code page of GetACP() on Windows
 * (windows-1252 and the like); the mail names that charset.
 *
 * This header is C99 and C++98 or later; a host of the 16-bit build on Linux
 * needs C11 or C++11 (char16_t). The library itself is built as C++20.
 *
 * QuorSendMail may be called from any number of threads at once: each call
 * has its own session and blocks only its own thread. QuorLastStatus then
 * tells each thread what decided its own last call (the SMTP status).
 *
 * The library writes every failure, and on request the success, to the
 * system's event log under the source "QUOR_SMTP", one entry per step that
 * failed, innermost cause first, the call's own entry (with the result code
 * as its event id) last. On Windows: the Application log. On Linux: the file
 * named by QUOR_SMTP_EVENT_LOG (JSON Lines; "-" is standard error), else
 * journald, else syslog (/dev/log), else standard error; an entry that one of
 * them cannot take goes to the next. With QUOR_SMTP_EVENT_ECHO=1 in the
 * environment every entry is also written to standard error, on either
 * system. No entry holds a password.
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
    QUOR_SMTP_E_CONNECT = -9,      /* no session with the server: the name does not resolve,
                                      the connection is refused or times out, no 220
                                      greeting, HELO or EHLO refused, STARTTLS not offered or
                                      refused, the TLS handshake failed (an untrusted or
                                      expired certificate, another host's name, a protocol
                                      below TLS 1.2), the netrc file cannot be read or may be
                                      read by others (Linux), or the login was refused, the
                                      server offers no mechanism the library speaks, or the
                                      one asked for with ;auth= is not offered or has no
                                      netrc login */
    QUOR_SMTP_E_SEND = -10,        /* sending the message failed: MAIL FROM, a RCPT TO, DATA
                                      or the message itself refused (530 from a server that
                                      wants a login the netrc file did not give), a reply not
                                      within its time limit, or the connection lost */
    QUOR_SMTP_E_INTERNAL = -12     /* the library ran out of memory (or met another internal
                                      failure); no message was accepted */
};

/* Event id of the warning written when QUIT was not answered as expected. */
#define QUOR_SMTP_EVENT_DISCONNECT_WARNING (-11)

/*
 * The calling convention of QuorSendMail and QuorLastStatus: on 32-bit
 * Windows the Win32 API's (__stdcall, WINAPI), as C APIs for many host
 * languages use, exported undecorated as "QuorSendMail" and
 * "QuorLastStatus"; on 64-bit Windows there is one convention.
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
 *  pszSMTPServer        required: where the mail goes and how the session is secured:
 *                         "host", "host:PORT", "smtp://host[:PORT]"
 *                             plain text, port 25 unless given: greeting, HELO;
 *                         "smtp+starttls://host[:PORT]"
 *                             port 587: EHLO, STARTTLS (which the server must
 *                             offer), EHLO inside TLS, then the login;
 *                         "smtps://host[:PORT]"
 *                             port 465: TLS from the first byte, EHLO, the login.
 *                       host is a host name or a dotted IPv4 address; host may be
 *                       an IPv6 literal in brackets ("[::1]:2525"). PORT is 1 to
 *                       65535 ("127.0.0.1:2525", "mail.example:587"). TLS verifies
 *                       the certificate's chain (the system's trust store; on Linux
 *                       also SSL_CERT_FILE and SSL_CERT_DIR) and host name, and
 *                       never falls back to plain text.
 *                       The login of a secure session comes from the user's netrc
 *                       file, never from an argument: $NETRC, else ~/.netrc on
 *                       Linux (refused when group or others may read it), and
 *                       %USERPROFILE%\_netrc on Windows; the first "machine"
 *                       entry for the host (whose login is USER, when the text
 *                       is "smtps://USER@host"), else the "default" entry.
 *                       Without one the session goes on without AUTH, after a
 *                       warning entry when the server offers AUTH.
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
 * Returns 0 or one of the negative QUOR_SMTP_E_* codes above; after -9, -10
 * or -12, QuorLastStatus says whether to try again.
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

/*
 * What decided the calling thread's last QuorSendMail call, so that a host
 * can tell "try later" from "give up". Returns an SMTP reply code:
 *
 *   250      the mail was accepted (text: the server's reply to its end);
 *   4xx      it may pass if tried later: the server's transient refusal
 *            (450, 421, 452, 454, ...), or the library's own for a failure
 *            with no reply: 421 4.4.1 the connection was refused or timed
 *            out, 421 4.4.2 the connection was lost or a reply did not come
 *            within its limit, 451 4.4.3 the name lookup failed for now,
 *            451 4.3.0 out of memory;
 *   5xx      it will fail again until something changes: the server's
 *            permanent refusal (550 5.1.1, 552, 554, 535 5.7.8, ...), or the
 *            library's own: 550 5.4.4 the server's name does not exist,
 *            554 5.7.0 TLS failed (the certificate does not verify, names
 *            another host or has expired; no TLS 1.2; no TLS at all),
 *            554 5.7.10 STARTTLS not offered, 554 5.7.4 no login
 *            mechanism to use, 554 5.3.5 the netrc file cannot be used,
 *            553 5.6.7 a mailbox that is not ASCII and no SMTPUTF8,
 *            554 5.5.0 a reply that is no SMTP reply;
 *   0        the call ended on its own arguments or files (-2 to -8), or
 *            this thread has made no call.
 *
 * When `text` is not null and `size` is at least 1, one line
 * "CODE X.Y.Z TEXT" is copied into it (the enhanced status of RFC 3463: the
 * server's when it sent one, else one of the code's class), cut to size - 1
 * characters and zero-terminated; empty for 0. 512 characters always hold
 * the whole line. Nothing is allocated for the host; each thread reads its
 * own status, which the next call on that thread replaces.
 */
QUOR_SMTP_EXPORT int32_t QUOR_SMTP_CALL QuorLastStatus(QuorChar* text, int32_t size);

/* The type of QuorLastStatus. */
typedef int32_t(QUOR_SMTP_CALL* QuorLastStatusFn)(QuorChar*, int32_t);

#ifdef __cplusplus
}
#endif

#endif /* QUOR_SMTP_H */
