#pragma once
// What a systemd user reads of a service that runs but cannot do its work: the status text beside
// the unit's state (`systemctl status`) and one line on standard error (the journal) each time the
// cause changes, and again when it clears. The file log, off by default, is not touched.
//
// The causes, in the order they stand in the way: no DM answering, the DM link lost, no scanner
// attached (once the link stands), a scanner that cannot be brought up; beside them, a key file
// the capture SDK cannot read. "Running." is the text when none stands.

#include <functional>
#include <mutex>
#include <string>

class OperatorStatus {
public:
    // Receives the status text and the journal line; either may be empty (nothing to send).
    using Sink = std::function<void(const std::string& status, const std::string& line)>;
    // The default sink is ReportServiceCondition.
    OperatorStatus();
    explicit OperatorStatus(Sink sink);

    // A new run (Init): nothing known yet, the text is "Running.", reports are sent.
    void Begin();
    // A stop has begun: nothing more is sent, so "Stopping." stays.
    void End();

    // A cycle of connect attempts failed. `where` is the address and the ports tried ("127.0.0.1,
    // port 4401"), `reason` the last attempt's failure. After a lost link the outage is already
    // told: the text stays until the link stands again.
    void DmNotAnswering(const std::string& where, const std::string& reason);
    // The link stood and an exchange on it failed.
    void DmLost(const std::string& reason);
    // The Connect exchange and the registration succeeded at `where` ("127.0.0.1, port 4401").
    // `scannerReported`: the registration reported a scanner (its bring-up follows).
    void DmConnected(const std::string& where, bool scannerReported);
    // A bring-up succeeded, or failed with `code` and the operator's reason text. A failure with
    // the code last told is not told again until a bring-up has succeeded.
    void ScannerUp();
    void ScannerFailed(int code, const std::string& reason);
    // The scanner was reported detached.
    void ScannerDetached();
    // The key file cannot give the record key: `problem` says where and why; empty clears it.
    void KeyFileProblem(const std::string& problem);

    // The text last sent (for tests and the log).
    std::string Text() const;

private:
    enum class Dm { Starting, NotAnswering, Lost, Up };
    enum class Scanner { Unknown, Pending, Absent, Failed, Up };

    std::string TextLocked() const;
    // Sends the text if it changed, with `line` (which may be empty).
    void SendLocked(const std::string& line);

    Sink sink;
    mutable std::mutex lock;  // guards every member below and orders the reports
    bool ended = false;
    Dm dm = Dm::Starting;
    Scanner scanner = Scanner::Unknown;
    std::string dmWhere;      // where the DM was tried or is connected
    std::string dmReason;     // why no DM answers, or why the link was lost
    std::string failure;      // the bring-up failure's reason while scanner is Failed
    int toldFailureCode = 0;  // the failure last told on its own line, 0 after a success
    std::string keyProblem;
    std::string sent = "Running.";  // READY=1 carries it
};
