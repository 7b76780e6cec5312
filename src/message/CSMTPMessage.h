// The whole e-mail held in memory: addresses, subject, body prepared for the
// SMTP data phase, attachments, and the header text composed from them.
#pragma once

#include <string>
#include <string_view>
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

    // The header as composed: From, To, Cc (when there are Cc records),
    // Subject, Date, Message-ID (when MessageID is set), X-Mailer, Reply-To
    // (when ReplyTo has an address), the MIME lines and the empty line that
    // ends it. Bcc never appears. Every line ends with CR LF; a CR or LF run
    // inside a value is written as one blank, so no value can start a line of
    // its own. Values stand as the host passed them: this is the text the
    // event log shows. The MIME lines: with attachments "MIME-Version: 1.0"
    // and the multipart Content-type line; without them, when the body goes
    // out encoded (BodyIsEncoded), "MIME-Version: 1.0", "Content-Type:
    // text/plain; charset=..." and "Content-Transfer-Encoding:
    // quoted-printable"; otherwise none.
    virtual tstring FormatHeader() const;

    // The same header as it goes on the wire, 8-bit text in the message's
    // charset (MessageCharset): a Subject or friendly name that plain ASCII
    // cannot carry, or that holds a control character, as encoded words, a
    // friendly name with specials as a quoted string, lines longer than 78
    // characters folded at blanks, and "Content-Type" for the multipart
    // line. A header of plain ASCII with names without specials and lines of
    // at most 78 is FormatHeader's text byte for byte, but for that name.
    std::string FormatWireHeader() const;

    // The body as it goes on the wire after the header or the text part
    // header: quoted-printable when BodyIsEncoded, else its own bytes.
    std::string WireBody() const;

    // One piece of the data phase, as the message yields it: before the data
    // phase's dot rule (DataPhaseWriter doubles line-leading dots).
    struct WirePiece {
        enum class Kind { Header, TextPartHeader, Body, PartHeader, PartBody, ClosingDelimiter };
        Kind kind;
        std::string text;       // the piece's bytes; empty for PartBody, read as it is sent
        size_t attachment = 0;  // PartHeader, PartBody: the index in Attachments
    };
    // The data phase's pieces in order: the header; with attachments the
    // text part's header, the body, each attachment's part header and body
    // (AttachmentBody) and the closing delimiter; without them the body.
    std::vector<WirePiece> WirePieces() const;

    // "us-ascii" when every byte of the body is ASCII, otherwise the name of
    // the message's charset: what the text part or the plain body names.
    std::string BodyCharset() const;

    // The first address of the envelope (From, To, Cc, Bcc, in that order)
    // that is not ASCII (its domain already in A-labels): a mailbox that
    // needs SMTPUTF8 (RFC 6531). Null when every address is ASCII.
    const CSMTPAddress* InternationalMailbox() const;

    // ParseMultipleAddresses into To, Cc or Bcc: -1 for an empty text,
    // otherwise the number of records this call appended.
    int ParseToRecipients(const tstring& text);
    int ParseCcRecipients(const tstring& text);
    int ParseBccRecipients(const tstring& text);

    // Appends a copy (which loads the file again) and returns the number of
    // attachments; -1 with an error entry when the attachment has no Title.
    int AddAttachment(const CSMTPAttachment& attachment);
    // The same, for a record the caller is done with: it is taken as it is,
    // without a read (the data phase reads the file again as it sends it).
    int AddAttachment(CSMTPAttachment&& attachment);

    // Body = `text` with every bare LF and bare CR made CR LF; nothing else
    // changes (line-leading dots are the data phase's, DataPhaseWriter).
    // One pass, linear in the text.
    void SetBodyText(const tstring& text);
    // Appends `text` prepared the same way; a CR that ended the body so far
    // and an LF that starts `text` form one line end.
    void AppendBodyText(const tstring& text);

    CSMTPAddress From;
    // The Message-ID line's identifier, without its angle brackets; no line
    // while it is empty. The send-mail sequence sets one (NewMessageId) once
    // the connection knows the name it gives in HELO.
    tstring MessageID;
    CSMTPAddress ReplyTo;
    tstring Subject;
    tstring XMailer;
    tstring Body;  // written only through SetBodyText and AppendBodyText
    CSMTPAddressList To;
    CSMTPAddressList Cc;
    CSMTPAddressList Bcc;
    std::vector<CSMTPAttachment> Attachments;

private:
    // Whether the body goes out quoted-printable: always as the text part of
    // a multipart message; without attachments when the body (`body`, its
    // wire bytes) is not plain ASCII with lines of at most 998 characters, or
    // the header needs encoded words.
    bool BodyIsEncoded(std::string_view body) const;
    std::string BodyCharset(std::string_view body) const;
    bool HeaderNeedsEncodedWords() const;

    // How a header field's value goes on the wire (WireHeaderWriter's three
    // forms).
    enum class FieldKind {
        Addresses,     // display names quoted or as encoded words, folded after commas
        Unstructured,  // as encoded words when plain text would lose it, folded at blanks
        Plain,         // as it stands, folded at blanks
    };
    struct HeaderField {
        const char* name;  // "From: ", ASCII
        FieldKind kind;
        std::vector<const CSMTPAddress*> addresses;  // Addresses
        tstring value;                               // Unstructured and Plain
    };
    // The header's fields in order, the MIME lines aside: the one list that
    // FormatHeader, FormatWireHeader and HeaderNeedsEncodedWords read. A new
    // header field is one entry here.
    std::vector<HeaderField> HeaderFields() const;
    // The MIME lines; the multipart line's name is "Content-type" in the
    // composed header (as the event log has always shown it) and
    // "Content-Type" on the `wire`.
    std::vector<std::string> MimeLines(std::string_view body, bool wire) const;

    // The body's last line end came from a lone CR at the end of a piece; an
    // LF starting the next piece belongs to it.
    bool bodyEndsInLoneCr_ = false;
};

}  // namespace quor
