#include "smtp/DataPhaseWriter.h"

#include "text/TextConversion.h"

namespace quor {

void DataPhaseWriter::Text(tstring_view text, const FailureReport& report) {
    if (!failed_) WireText(ToWire(text), report);
}

void DataPhaseWriter::WireText(std::string_view wire, const FailureReport& report) {
    if (failed_) return;
    if (!socket_.SendConverted(wire)) {
        failed_ = true;
        report();
    }
}

void DataPhaseWriter::Bytes(std::string_view bytes, const FailureReport& report) {
    if (failed_) return;
    // A view of nothing keeps its null pointer, which SendA refuses.
    if (!socket_.SendA(bytes.data(), static_cast<int>(bytes.size()))) {
        failed_ = true;
        report();
    }
}

}  // namespace quor
