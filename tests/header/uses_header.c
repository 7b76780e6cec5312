/* Compiled as C and as C++ in the oldest standard the public header names
 * for each build: every declaration of the header is used once. */
#include "quor_smtp.h"

int main(void) {
    QuorSendMailFn send = QuorSendMail;
    const QuorChar server[] = {'h', 0};
    QuorBool flag = 0;
    int32_t codes[] = {QUOR_SMTP_OK, QUOR_SMTP_E_ARGUMENT, QUOR_SMTP_E_SENDER_OR_TO, QUOR_SMTP_E_CC,
                       QUOR_SMTP_E_BCC, QUOR_SMTP_E_ATTACHMENT, QUOR_SMTP_E_TEMP_FILE,
                       QUOR_SMTP_E_CONNECT, QUOR_SMTP_E_SEND, QUOR_SMTP_E_INTERNAL,
                       QUOR_SMTP_EVENT_DISCONNECT_WARNING};
    (void)codes;
    return send == 0 ? 1 : (int)(server[0] + flag) * 0;
}
