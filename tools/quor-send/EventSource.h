// Registering the library as the message file of the event source QUOR_SMTP
// (Windows; the library itself writes nothing to the registry).
#pragma once

#include <string>

namespace quor_send::event_source {

struct Outcome {
    bool done = false;
    std::string message;  // what was done, or why it was not
};

// Writes EventMessageFile (the full path of the library the host has loaded
// from `loadedFrom`, UTF-8) and TypesSupported under the source's key of the
// Application log. Refuses a library without a message table.
Outcome Register(const std::string& loadedFrom);

// Deletes the source's key; done also when there was none.
Outcome Unregister();

}  // namespace quor_send::event_source
