// The whole e-mail held in memory: addresses, subject, body prepared for the
// SMTP data phase, attachments, and the header text composed from them.
#pragma once

#include <vector>

#include "message/CSMTPAddress.h"
#include "message/CSMTPAttachment.h"
#include "text/Text.h"

namespace quor {

class CSMTPMessage {
public:
    CSMTPMessage();
    virtual ~CSMTPMessage();
    CSMTPMessage(const CSMTPMessage&) = delete;
    CSMTPMessage& operator=(const CSMTPMessage&) = delete;

    // The header: From, To, Cc (when there are Cc records), Subject, Date,
    // X-Mailer, Reply-To (when ReplyTo has an address), the MIME lines (when
    // there are attachments) and the empty line that ends it. Bcc never
    // appears. Every line ends with CR LF; a CR or LF run inside a value is
    // written as one blank, so no value can start a line of its own.
    virtual tstring FormatHeader() const;

    // ParseMultipleAddresses into To, Cc or Bcc: -1 for an empty text,
    // otherwise the number of records this call appended.
    int ParseToRecipients(const tstring& text);
    int ParseCcRecipients(const tstring& text);
    int ParseBccRecipients(const tstring& text);

    // Appends a copy (which reloads the file) and returns the number of
    // attachments; -1 with an error entry when the attachment has no Title.
    int AddAttachment(const CSMTPAttachment& attachment);

    // Body = `text` prepared for the wire: every bare LF and bare CR becomes
    // CR LF, and every "." that begins a line (the first character included)
    // is doubled. One pass, linear in the text.
    void SetBodyText(const tstring& text);
    // Appends `text` prepared the same way. A dot at the join is doubled
    // when the body so far is empty or ends a line; a CR that ended the body
    // so far and an LF that starts `text` form one line end.
    void AppendBodyText(const tstring& text);

    // Doubles every "." that directly follows a line feed; nothing else
    // changes (a dot at the very start stays single). One pass.
    static void DoubleLeadingDots(tstring& text);

    CSMTPAddress From;
    CSMTPAddress ReplyTo;
    tstring Subject;
    tstring XMailer;
    tstring Body;  // written only through SetBodyText and AppendBodyText
    CSMTPAddressList To;
    CSMTPAddressList Cc;
    CSMTPAddressList Bcc;
    std::vector<CSMTPAttachment> Attachments;

private:
    // The body's last line end came from a lone CR at the end of a piece; an
    // LF starting the next piece belongs to it.
    bool bodyEndsInLoneCr_ = false;
};

}  // namespace quor
