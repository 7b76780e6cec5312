// Linked into every unit-test program: records each test that ran (see
// support/ReportRecord.h), so that the reach check knows whether the whole
// suite ran before it judges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/ReportRecord.h"

// The program's name, defined in a source made for each program.
extern const char kQuorTestProgram[];

namespace {

class RunRecorder : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        quor::test::record::Run(std::string(kQuorTestProgram) + " " + info.test_suite_name() + "." +
                                info.name());
    }
};

const bool g_registered = [] {
    if (std::getenv("QUOR_REPORT_RECORD_DIR"))
        ::testing::UnitTest::GetInstance()->listeners().Append(new RunRecorder);
    return true;
}();

}  // namespace
