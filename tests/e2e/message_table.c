/* The message table of a library DLL, read the way the Event Viewer reads it:
 * FormatMessage from the loaded module, with the entry's one string as the
 * insertion. Every event id the library reports must give back exactly that
 * string (no text of its own, no line end); ids it never reports have no
 * message, whole 32-bit ids included (0x0000FFF7 is not -9).
 *
 *   message_table.exe LIBRARY.dll      exit code 0 when all cases hold
 */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include "quor_smtp.h"

static const struct {
    const char* name;
    LONG id;
} kReported[] = {
    {"inner entries and the success entry", 0},
    {"QUOR_SMTP_E_ARGUMENT", QUOR_SMTP_E_ARGUMENT},
    {"QUOR_SMTP_E_SENDER_OR_TO", QUOR_SMTP_E_SENDER_OR_TO},
    {"QUOR_SMTP_E_CC", QUOR_SMTP_E_CC},
    {"QUOR_SMTP_E_BCC", QUOR_SMTP_E_BCC},
    {"QUOR_SMTP_E_ATTACHMENT", QUOR_SMTP_E_ATTACHMENT},
    {"QUOR_SMTP_E_TEMP_FILE", QUOR_SMTP_E_TEMP_FILE},
    {"QUOR_SMTP_E_CONNECT", QUOR_SMTP_E_CONNECT},
    {"QUOR_SMTP_E_SEND", QUOR_SMTP_E_SEND},
    {"QUOR_SMTP_EVENT_DISCONNECT_WARNING", QUOR_SMTP_EVENT_DISCONNECT_WARNING},
    {"QUOR_SMTP_E_INTERNAL", QUOR_SMTP_E_INTERNAL},
};

static const struct {
    const char* name;
    DWORD id;
} kNotReported[] = {
    {"-4 (no result code)", 0xFFFFFFFCu},
    {"-1", 0xFFFFFFFFu},
    {"1", 1u},
    {"the low 16 bits of -9", 0x0000FFF7u},
    {"-9 without its customer and reserved bits", 0xCFFFFFF7u},
};

/* An entry's text with what FormatMessage must not expand: insertions are
 * not read again for %n, and text outside ASCII passes through. */
static const wchar_t kEntry[] =
    L"CSMTPConnection::Connect: 100% of \"%1\" and %2 stay, caf\u00e9.  (10061).";

static int Check(HMODULE library, DWORD id, int reported, const char* name) {
    wchar_t text[512];
    DWORD_PTR inserts[1] = {(DWORD_PTR)kEntry};
    SetLastError(0);
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                  library, id, 0, text, sizeof text / sizeof text[0],
                                  (va_list*)inserts);
    DWORD error = GetLastError();
    if (reported) {
        if (length == 0) {
            printf("FAIL 0x%08lx (%s): no message, error %lu\n", (unsigned long)id, name,
                   (unsigned long)error);
            return 1;
        }
        if (length != wcslen(kEntry) || wcscmp(text, kEntry) != 0) {
            printf("FAIL 0x%08lx (%s): the message is not the entry's text alone: \"%ls\"\n",
                   (unsigned long)id, name, text);
            return 1;
        }
    } else if (length != 0 || error != ERROR_MR_MID_NOT_FOUND) {
        printf("FAIL 0x%08lx (%s): a message where none should be (length %lu, error %lu)\n",
               (unsigned long)id, name, (unsigned long)length, (unsigned long)error);
        return 1;
    }
    printf("ok   0x%08lx (%s)\n", (unsigned long)id, name);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: message_table LIBRARY.dll\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (!library) {
        printf("FAIL cannot load %s: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    int failures = 0;
    for (size_t i = 0; i < sizeof kReported / sizeof kReported[0]; ++i)
        failures += Check(library, (DWORD)kReported[i].id, 1, kReported[i].name);
    for (size_t i = 0; i < sizeof kNotReported / sizeof kNotReported[0]; ++i)
        failures += Check(library, kNotReported[i].id, 0, kNotReported[i].name);
    FreeLibrary(library);
    printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
