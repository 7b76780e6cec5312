// The one-line form of an event-log entry, for standard error: the Linux
// event log's last sink (and QUOR_SMTP_EVENT_LOG=-), and the echo of every
// entry that QUOR_SMTP_EVENT_ECHO asks for on either platform:
//
//   QUOR_SMTP[1234]: error -9: Failed to connect to SMTP Server ('mail.example').
//
// source[pid], the severity's name, the signed event id and the text with its
// line ends written as \r and \n (and any other control byte as \xHH), so
// that one entry is one line and nothing in it can steer a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::sys {

// The name of an event type: "error", "warning", "information" or "success".
const char* EventTypeName(uint16_t type);

// The text with CR, LF and the other control bytes escaped (UTF-8 passes).
std::string EscapedLine(std::string_view text);

// The whole line, with its "\n".
std::string EventLine(std::string_view source, long pid, uint16_t type, int32_t eventId,
                      std::string_view text);

// The variable that turns the echo on ("1"); unset or anything else is off.
inline constexpr const char* kEventEchoVariable = "QUOR_SMTP_EVENT_ECHO";

}  // namespace quor::sys
