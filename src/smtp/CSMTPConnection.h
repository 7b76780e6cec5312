// The client side of one SMTP session over one TCP connection: connect,
// greeting, HELO, reply reading, RCPT, the transmission of one message, QUIT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "message/CSMTPAddress.h"
#include "message/CSMTPMessage.h"
#include "net/CSMTPSocket.h"
#include "net/Deadline.h"
#include "net/TimeLimits.h"
#include "smtp/CNetrc.h"
#include "smtp/ReplyReader.h"
#include "smtp/SaslMechanism.h"
#include "smtp/ServerAddress.h"
#include "text/Text.h"

namespace quor {

class DataPhaseWriter;
class ReplyBuffer;
class SaslClient;

// How long one reply read may wait, in milliseconds: `silence` since the
// last byte arrived (or the read began), `total` since the read began.
using ReplyLimits = WaitLimits;

class CSMTPConnection {
public:
    // The limits of each reply are in net/TimeLimits.h. A read that names
    // none gets a command's 5 minutes (RFC 5321 4.5.3.2).
    static constexpr ReplyLimits kDefaultReplyLimits = limits::kMail;
    // The reply to the end of data may keep silent for 10 minutes, and take
    // that long in all (RFC 5321 4.5.3.2.6): servers scan the mail before
    // they answer, and a sender that gave up early would send it twice.
    static constexpr ReplyLimits kEndOfDataReplyLimits = limits::kEndOfData;
    // QUIT after a failure: the server may be gone or stuck, and its answer
    // changes nothing, so it gets 2 s of silence and no more in all.
    static constexpr ReplyLimits kQuitAfterFailureLimits = limits::kQuitAfterFailure;
    // Units of the reply buffer of CheckResponse (one is kept for the NUL).
    static constexpr int kResponseBufferSize = 1024;
    // The most one reply may bring, in bytes: a read fails at once past it.
    static constexpr int kMaxReplySize = 64 * 1024;

    CSMTPConnection();
    // Sends QUIT first when the session is connected.
    virtual ~CSMTPConnection();
    CSMTPConnection(const CSMTPConnection&) = delete;
    CSMTPConnection& operator=(const CSMTPConnection&) = delete;

    // TCP connect, the 220 greeting, HELO and its 250. After a failure past
    // the TCP connect, QUIT is sent and the socket closed.
    bool Connect(const tchar* host, int port);
    // A secure session: TLS from the first byte (ImplicitTls), or EHLO and a
    // STARTTLS that the server must offer (StartTls); then EHLO inside TLS,
    // whose capabilities alone count, and with a login AUTH with the
    // mechanism ChooseSaslMechanism picks (see RequestLoginMechanism). A
    // failed handshake closes the socket without QUIT.
    // TransportSecurity::None is Connect(host, port).
    bool Connect(const tchar* host, int port, TransportSecurity security, const NetrcLogin* login);
    // Says whether the mail to come has a mailbox that is not ASCII (RFC
    // 6531): then the plain session opens with EHLO, not HELO, to learn
    // whether the server offers SMTPUTF8 (falling back to HELO when EHLO is
    // refused). Every other plain session keeps HELO.
    void WantSmtpUtf8(bool wanted) { smtpUtf8Wanted_ = wanted; }
    // The login mechanism the server text asks for (its name, in any case);
    // empty for the client's own choice. A secure Connect with a login then
    // uses that mechanism or fails.
    void RequestLoginMechanism(tstring name) { requestedMechanism_ = std::move(name); }
    // Whether the server's EHLO offered SMTPUTF8 (inside TLS, for a secure
    // session).
    bool OffersSmtpUtf8() const { return smtpUtf8Offered_; }
    // QUIT; true only when it was answered with 221. Closes the socket always.
    // After a failure (a Connect or a MessageSend that did not succeed) the
    // reply to QUIT gets kQuitAfterFailureLimits, else the usual limits. True,
    // without QUIT, after a pipelined MessageSend had to end the session
    // inside the data phase (see AbandonDataPhase). False, without QUIT and
    // without an entry, once a reply read has failed (a time-out, the
    // server's close, a reset, a reply over the cap): the session is out of
    // step, and a reply still due would pass for QUIT's.
    bool Disconnect();
    // One mail transaction: probe, MAIL, RCPT per recipient, DATA, the data,
    // the end of data. True when the server accepted the message.
    bool MessageSend(const CSMTPMessage& message);

    // "RCPT TO:<address>"; true when answered with 250.
    bool SendRCPTCommand(const CSMTPAddress& address);
    // Reads one reply into a fresh buffer of kResponseBufferSize units.
    bool CheckResponse(int expectedCode, const ReplyLimits& limits = kDefaultReplyLimits);
    // Reads one reply, all its lines, into `buffer` (`bufferSize` units,
    // lines ending in `terminator`) and compares the code of its last line
    // with `expectedCode`. Up to `limits.silence` of silence is waited for,
    // every arrival restarting that time, and `limits.total` in all; the
    // server's close ends the read at once. What arrives after the reply is
    // kept for the next read.
    bool ReadResponse(tchar* buffer, int bufferSize, const tchar* terminator, int expectedCode,
                      const ReplyLimits& limits = kDefaultReplyLimits);

    bool IsConnected() const { return connected_; }
    // The last reply whose code did not match, or the partial text of the
    // last failed read.
    const tstring& LastCommandResponse() const { return lastCommandResponse_; }
    // The code of the last complete reply; 0 for one without a number.
    int ResponseCode() const { return responseCode_; }
    // The name this client gave in HELO or EHLO; empty before Connect got
    // that far.
    const tstring& HeloName() const { return heloName_; }

private:
    // Checks the host, creates the socket and connects it; nothing is sent.
    bool OpenSocket(const tchar* host, int port);
    // Says the session is connected and reads the 220 greeting; false after
    // reporting and disconnecting.
    bool Greet(const tchar* host, int port);
    // A command of Connect and its reply, read into `reply` when one is given
    // (else into a fresh buffer of kResponseBufferSize units) within
    // `within`; false after reporting and disconnecting.
    bool ConnectCommand(const tstring& command, int expectedCode, std::span<tchar> reply = {},
                        const ReplyLimits& within = limits::kHello);
    // A command: every reply asked for has been read by now, so what arrived
    // since the last one came unasked (a late reply after a time-out, say)
    // and is dropped first.
    bool SendCommand(tstring_view command);
    // The probe, MAIL and one RCPT per recipient.
    bool SendEnvelope(const CSMTPMessage& message);

    // SMTPUTF8 (RFC 6531), in CSMTPConnectionUtf8.cpp.
    // EHLO for a plain session whose mail needs SMTPUTF8, and HELO when the
    // server refuses EHLO; false after reporting and disconnecting.
    bool ExtendedHello();
    // False, after reporting, when the message needs SMTPUTF8 and the server
    // does not offer it: nothing of the mail is sent then.
    bool CheckSmtpUtf8(const CSMTPMessage& message) const;
    // " SMTPUTF8" for the MAIL command of a message that needs it, else "".
    static tstring MailParameters(const CSMTPMessage& message);
    // A MAIL or RCPT command: its addresses go out in UTF-8 whatever the
    // build (an address that is not ASCII only goes out with SMTPUTF8).
    bool SendAddressCommand(const tstring& command);
    // "MAIL FROM:<address>", its parameters and its line end.
    // With SIZE offered, " SIZE=" and the size of the data (declaredSize_)
    // follow the address.
    tstring MailCommand(const CSMTPMessage& message) const;
    // When the session's EHLO offered PIPELINING (RFC 2920): the probe, MAIL,
    // every RCPT and DATA go out together (in groups of at most
    // kMaxPipelinedCommands), and their replies are read in order. Each
    // refusal gets the entries it gets one command at a time; after the
    // first, the replies still due are read without a word, and a 354 to
    // DATA is answered so that no message goes out (see AbandonDataPhase).
    // True once DATA got its 354.
    bool SendPipelinedEnvelope(const CSMTPMessage& message);
    // The server took DATA although the mail has already failed: with no
    // recipient accepted, a lone "." ends the empty data phase (RFC 2920
    // section 3.1); else the connection is closed without QUIT, so that the
    // server drops the transaction rather than deliver an empty message.
    void AbandonDataPhase(bool anyRecipientAccepted);
    // Which entries a reply read writes: every one; its failures but a
    // reply of another code only as a warning (a step whose outcome changes
    // nothing); none.
    enum class ReadEntries { All, MismatchAsWarning, None };
    // CheckResponse with the entries chosen.
    bool CheckReply(int expectedCode, const ReplyLimits& limits, ReadEntries entries);
    // A reply read that writes no entry: its code, or none when the read
    // failed.
    std::optional<int> ReadQuietly(const ReplyLimits& limits);
    // Commands of one pipelined send, at most: their replies stay far below
    // what the socket buffers hold, so the server never waits for this
    // client to read while this client waits for it to read.
    static constexpr size_t kMaxPipelinedCommands = 100;
    // The data: the message's pieces through one DataPhaseWriter, then the
    // end of data; `endOfData` is set to the end of data it sends.
    bool SendData(const CSMTPMessage& message, const std::vector<CSMTPMessage::WirePiece>& pieces,
                  const tchar*& endOfData);
    // An attachment's Base64 text, read from its file block by block. A file
    // that changed since it was attached, or that cannot be read again, ends
    // the session inside the data phase: nothing of the mail is delivered.
    bool SendAttachmentBody(DataPhaseWriter& out, const CSMTPAttachment& attachment, size_t k);
    // Reads one reply into `reply`, all its lines, within `limits`; false
    // after reporting (unless `entries` is None) a read that ended without
    // it, which leaves the session out of step.
    bool ReceiveReply(ReplyBuffer& reply, const tchar* terminator, const ReplyLimits& limits,
                      ReadEntries entries);
    // Reports a read that ended without its reply; always false.
    bool ReadFailed(ReplyReader::Outcome why, const ReplyBuffer& reply, const ReplyLimits& limits,
                    ReadEntries entries);
    // The full form of ReadResponse.
    bool ReadReply(tchar* buffer, int bufferSize, const tchar* terminator, int expectedCode,
                   const ReplyLimits& limits, ReadEntries entries);
    // The name for HELO and EHLO: the host's fully qualified name, else the
    // connected socket's local address as a literal ("[192.0.2.7]").
    tstring LocalHostName() const;

    // What an EHLO reply offers.
    struct Capabilities {
        bool startTls = false;
        bool auth = false;
        // The mechanisms of the AUTH lines, and their words as offered.
        SaslMechanismSet mechanisms;
        tstring authWords;
        bool smtpUtf8 = false;
        bool pipelining = false;
    };
    // Notes from a whole EHLO reply whether it offers SIZE (RFC 1870) and
    // the limit it states ("SIZE 20000"; "SIZE" or "SIZE 0" state none).
    void NoteSizeOffer(tstring_view reply);
    // EHLO and its 250; false after reporting (and disconnecting).
    bool Ehlo(Capabilities& offered);
    // STARTTLS, its 220 and the handshake; false after reporting.
    bool StartTls(const tchar* host, int port);
    // The TLS handshake; on failure the session ends without QUIT.
    bool Handshake(const tchar* host, int port);
    // AUTH with the mechanism chosen (in CSMTPConnectionLogin.cpp); false
    // after reporting.
    bool Login(const tchar* host, int port, const Capabilities& offered, const NetrcLogin& login);
    // The exchange of one mechanism after its AUTH command went out: each
    // challenge answered until 235; false after reporting.
    bool RunLoginExchange(const tchar* host, int port, const NetrcLogin& login,
                          SaslClient& client);
    // Ends a login exchange the client gave up ("*", RFC 4954 4), then the
    // session; always false.
    bool CancelLogin();
    // The warning that the server offers AUTH and no netrc login was found.
    void WarnNoLogin(const tchar* host, int port);
    // Sends a command that holds a secret straight from its bytes, so that no
    // converted copy of it is left behind.
    bool SendSecret(const std::string& command);

    CSMTPSocket socket_;
    // Every reply of the session comes through it; it keeps what follows a
    // reply for the next one.
    ReplyReader reader_{socket_};
    bool connected_ = false;
    // A reply read failed: no later command may read a reply that was due
    // to an earlier one, so nothing more is sent (Disconnect sends no QUIT).
    bool outOfStep_ = false;
    tstring lastCommandResponse_;
    int responseCode_ = 0;
    tstring heloName_;
    mutable tstring localName_;  // LocalHostName's, for this connection
    bool smtpUtf8Wanted_ = false;
    bool smtpUtf8Offered_ = false;
    tstring requestedMechanism_;
    // Whether the last Connect or MessageSend succeeded: QUIT's limits.
    bool lastStepSucceeded_ = false;
    // The EHLO of this session offered PIPELINING.
    bool pipelining_ = false;
    // The EHLO of this session offered SIZE, with this limit (0 for none).
    bool sizeOffered_ = false;
    uint64_t sizeLimit_ = 0;
    // The size of the data of the mail being sent (DataPhaseWriter::DataSize).
    uint64_t declaredSize_ = 0;
    // AbandonDataPhase closed the connection: the next Disconnect has no QUIT
    // to send and counts as done.
    bool abandoned_ = false;
};

}  // namespace quor
