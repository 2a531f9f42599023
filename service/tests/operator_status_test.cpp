// What the service tells a systemd user as its DM link and scanner come and go: each cause once,
// and again when it clears; the reports in the order the events came.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "OperatorStatus.h"

namespace {

using Report = std::pair<std::string, std::string>;  // status text, journal line

class OperatorStatusTest : public ::testing::Test {
protected:
    // The reports since the last call.
    std::vector<Report> Take() { return std::exchange(reports, {}); }

    std::vector<Report> reports;
    OperatorStatus status{[this](const std::string& text, const std::string& line) {
        reports.emplace_back(text, line);
    }};
};

const std::string kWhere = "127.0.0.1, port 4401";

TEST_F(OperatorStatusTest, DmOutageNoScannerScannerAndLoss) {
    status.Begin();
    status.DmNotAnswering("127.0.0.1, ports 4401 to 4410", "Connection refused");
    EXPECT_EQ(Take(), (std::vector<Report>{
                          {"Running; no DM answering at 127.0.0.1, ports 4401 to 4410 (Connection "
                           "refused).",
                           "No DM answering at 127.0.0.1, ports 4401 to 4410 (Connection refused); "
                           "trying again every second."}}));
    // Every further failed cycle is the same cause: nothing, unless its reason changed, which
    // only the text shows.
    status.DmNotAnswering("127.0.0.1, ports 4401 to 4410", "Connection refused");
    EXPECT_TRUE(Take().empty());
    status.DmNotAnswering("127.0.0.1, ports 4401 to 4410", "Connection timed out");
    EXPECT_EQ(Take(), (std::vector<Report>{
                          {"Running; no DM answering at 127.0.0.1, ports 4401 to 4410 (Connection "
                           "timed out).",
                           ""}}));

    status.DmConnected(kWhere, false);
    EXPECT_EQ(Take(), (std::vector<Report>{
                          {"Running; no scanner attached (DM connected at 127.0.0.1, port 4401).",
                           "DM connected at 127.0.0.1, port 4401; no scanner attached: the DM "
                           "gets its Arrival once one is plugged in."}}));
    status.ScannerUp();
    EXPECT_EQ(Take(), (std::vector<Report>{{"Running.", "Scanner attached and brought up."}}));
    status.ScannerDetached();
    EXPECT_EQ(Take(), (std::vector<Report>{
                          {"Running; no scanner attached (DM connected at 127.0.0.1, port 4401).",
                           "Scanner detached; the DM gets its Arrival once one is plugged in."}}));
    status.ScannerDetached();
    EXPECT_TRUE(Take().empty());

    status.DmLost("no reply to Ping: End of file");
    EXPECT_EQ(Take(), (std::vector<Report>{
                          {"Running; DM link lost (no reply to Ping: End of file), reconnecting to "
                           "127.0.0.1, port 4401.",
                           "DM link lost (no reply to Ping: End of file); reconnecting to "
                           "127.0.0.1, port 4401."}}));
    // The attempts that follow a loss belong to the outage already told.
    status.DmNotAnswering(kWhere, "Connection refused");
    status.DmLost("a second report of the same loss");
    EXPECT_TRUE(Take().empty());
    // Back with the scanner present: the outage clears at once, the bring-up stays quiet when it
    // succeeds.
    status.DmConnected(kWhere, true);
    EXPECT_EQ(Take(), (std::vector<Report>{{"Running.", "DM connected at 127.0.0.1, port 4401."}}));
    status.ScannerUp();
    EXPECT_TRUE(Take().empty());
}

TEST_F(OperatorStatusTest, HealthyStartSaysNothingBeyondRunning) {
    status.Begin();
    status.DmConnected(kWhere, true);
    status.ScannerUp();
    EXPECT_TRUE(Take().empty());
}

TEST_F(OperatorStatusTest, BringUpFailureOncePerCodeAndTheKeyFileBesideIt) {
    status.Begin();
    const std::string key = "/etc/k/vdm_keys.txt: No such file or directory";
    status.KeyFileProblem(key);
    EXPECT_EQ(Take(),
              (std::vector<Report>{{"Running; key file unusable (" + key + ").",
                                    "Key file unusable (" + key +
                                        "): no scanner can be brought up until it is mended."}}));
    status.DmConnected(kWhere, true);
    EXPECT_TRUE(Take().empty());
    // The failure names the key file's problem itself: the text does not say it twice.
    const std::string reason = "SDK code -2036, Failed to set encryption key. Key file " + key;
    status.ScannerFailed(-2036, reason);
    const std::string failed = "Running; the scanner could not be brought up (" + reason + ").";
    EXPECT_EQ(Take(),
              (std::vector<Report>{{failed, "Scanner bring-up failed (" + reason +
                                                "): the DM gets no Arrival and captures fail "
                                                "until a bring-up succeeds."}}));
    status.ScannerFailed(-2036, reason);
    EXPECT_TRUE(Take().empty());
    // After a reconnection the same failure shows again in the text, without a second line.
    status.DmLost("no reply to Ping: End of file");
    Take();
    status.DmConnected(kWhere, true);
    Take();
    status.ScannerFailed(-2036, reason);
    EXPECT_EQ(Take(), (std::vector<Report>{{failed, ""}}));
    // A success clears the failure and the key file's problem with it.
    status.ScannerUp();
    EXPECT_EQ(Take(),
              (std::vector<Report>{{"Running.", "Scanner brought up after the earlier failure."}}));
}

TEST_F(OperatorStatusTest, NothingAfterTheStopAndAllAnewAfterBegin) {
    status.Begin();
    status.DmConnected(kWhere, false);
    Take();
    status.End();
    status.DmLost("no reply to Ping: Operation canceled");
    status.DmNotAnswering(kWhere, "Connection refused");
    EXPECT_TRUE(Take().empty());
    status.Begin();
    EXPECT_EQ(status.Text(), "Running.");
    status.DmNotAnswering(kWhere, "Connection refused");
    EXPECT_EQ(Take().size(), 1u);
}

}  // namespace
