/*
 * Tracks the DM link and the scanner behind it for the operator, and reports both through a sink.
 * Each event method takes the one mutex, moves the DM and scanner states, and hands SendLocked an
 * event line, which is left empty when the event repeats what was already told. SendLocked
 * rebuilds the summary from the whole state with TextLocked and calls the sink only when that
 * summary differs from the last one sent or a line is given. Begin resets to a starting DM and an
 * unknown scanner; after End nothing more reaches the sink.
 */
#include "OperatorStatus.h"

#include <utility>
#include <vector>

#include "ServiceEntry.h"

namespace {

constexpr const char* kNoScannerAdvice = "the DM gets its Arrival once one is plugged in.";

}  // namespace

// With no sink given, conditions go to ReportServiceCondition.
OperatorStatus::OperatorStatus() : OperatorStatus(ReportServiceCondition) {}

OperatorStatus::OperatorStatus(Sink s) : sink(std::move(s)) {}

void OperatorStatus::Begin() {
    std::lock_guard<std::mutex> guard(lock);
    ended = false;
    dm = Dm::Starting;
    scanner = Scanner::Unknown;
    dmWhere.clear();
    dmReason.clear();
    failure.clear();
    toldFailureCode = 0;
    keyProblem.clear();
    // Setting sent to the summary of an empty state means a start with no cause sends nothing, and
    // the first cause found counts as a change.
    sent = "Running.";
}

void OperatorStatus::End() {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
}

void OperatorStatus::DmNotAnswering(const std::string& where, const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock);
    // A lost link has been told; the attempts that follow belong to the same outage.
    if (dm == Dm::Lost) return;
    std::string line;
    // Only the first failed attempt gets a line; a repeat with the same address and reason leaves
    // the summary as it was, so SendLocked sends nothing.
    if (dm != Dm::NotAnswering) {
        line = "No DM answering at " + where + " (" + reason + "); trying again every second.";
    }
    dm = Dm::NotAnswering;
    scanner = Scanner::Unknown;
    dmWhere = where;
    dmReason = reason;
    SendLocked(line);
}

void OperatorStatus::DmLost(const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock);
    // Only a link that was up can be lost; from Starting or NotAnswering the call does nothing.
    if (dm != Dm::Up) return;
    dm = Dm::Lost;
    scanner = Scanner::Unknown;
    dmReason = reason;
    SendLocked("DM link lost (" + reason + "); reconnecting to " + dmWhere + ".");
}

void OperatorStatus::DmConnected(const std::string& where, bool scannerReported) {
    std::lock_guard<std::mutex> guard(lock);
    // Taken before dm is overwritten: with a scanner reported, a first connect from Starting sends
    // no line, while a reconnect after an outage does.
    const bool outage = dm == Dm::NotAnswering || dm == Dm::Lost;
    dm = Dm::Up;
    dmWhere = where;
    dmReason.clear();
    std::string line;
    if (scannerReported) {
        // Its bring-up follows at once and tells its own outcome.
        scanner = Scanner::Pending;
        if (outage) line = "DM connected at " + where + ".";
    } else {
        scanner = Scanner::Absent;
        line = "DM connected at " + where + "; no scanner attached: " + kNoScannerAdvice;
    }
    SendLocked(line);
}

void OperatorStatus::ScannerUp() {
    std::lock_guard<std::mutex> guard(lock);
    std::string line;
    // Success is announced only after a told failure code or a Failed state, or when the scanner
    // was absent; from Pending or Unknown only a summary change, if any, goes out.
    if (toldFailureCode != 0 || scanner == Scanner::Failed) {
        line = "Scanner brought up after the earlier failure.";
    } else if (scanner == Scanner::Absent) {
        line = "Scanner attached and brought up.";
    }
    scanner = Scanner::Up;
    failure.clear();
    toldFailureCode = 0;
    // The bring-up read the record key: the key file serves again.
    keyProblem.clear();
    SendLocked(line);
}

void OperatorStatus::ScannerFailed(int code, const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock);
    scanner = Scanner::Failed;
    failure = reason;
    std::string line;
    // The same code twice tells its line once; a new reason under that code still reaches the
    // summary through failure.
    if (code != toldFailureCode) {
        toldFailureCode = code;
        line = "Scanner bring-up failed (" + reason +
               "): the DM gets no Arrival and captures fail until a bring-up succeeds.";
    }
    SendLocked(line);
}

void OperatorStatus::ScannerDetached() {
    std::lock_guard<std::mutex> guard(lock);
    // Ignored while the link is not up, and when the scanner is already absent, so the line is
    // never repeated.
    if (dm != Dm::Up || scanner == Scanner::Absent) return;
    scanner = Scanner::Absent;
    const std::string line = "Scanner detached; the DM gets its Arrival once one is plugged in.";
    SendLocked(line);
}

void OperatorStatus::KeyFileProblem(const std::string& problem) {
    std::lock_guard<std::mutex> guard(lock);
    // The same problem again sends nothing; an empty problem clears it and sends only the summary
    // change.
    if (problem == keyProblem) return;
    keyProblem = problem;
    SendLocked(problem.empty() ? std::string()
                               : "Key file unusable (" + problem +
                                     "): no scanner can be brought up until it is mended.");
}

// Returns the last summary sent, not one rebuilt from the current state, so after End the two can
// differ.
std::string OperatorStatus::Text() const {
    std::lock_guard<std::mutex> guard(lock);
    return sent;
}

std::string OperatorStatus::TextLocked() const {
    std::vector<std::string> causes;
    switch (dm) {
        case Dm::Starting:
            break;
        case Dm::NotAnswering:
            causes.push_back("no DM answering at " + dmWhere + " (" + dmReason + ")");
            break;
        case Dm::Lost:
            causes.push_back("DM link lost (" + dmReason + "), reconnecting to " + dmWhere);
            break;
        case Dm::Up:
            if (scanner == Scanner::Absent) {
                causes.push_back("no scanner attached (DM connected at " + dmWhere + ")");
            } else if (scanner == Scanner::Failed) {
                causes.push_back("the scanner could not be brought up (" + failure + ")");
            }
            break;
    }
    // A bring-up failure that already names the key file's problem says it once.
    if (!keyProblem.empty() && !(dm == Dm::Up && scanner == Scanner::Failed &&
                                 failure.find(keyProblem) != std::string::npos)) {
        // With the DM up, the scanner failed as "bad key (short file)" and keyProblem "short
        // file", the key cause is left out and only the scanner cause is shown.
        causes.push_back("key file unusable (" + keyProblem + ")");
    }
    // Each cause is appended after "; ", so an up DM with no scanner and a key problem gives
    // "Running; no scanner attached (...); key file unusable (...)."
    if (causes.empty()) return "Running.";
    std::string text = "Running";
    for (const std::string& cause : causes) text += "; " + cause;
    return text + ".";
}

void OperatorStatus::SendLocked(const std::string& line) {
    if (ended) return;
    const std::string text = TextLocked();
    const bool changed = text != sent;
    // With no line and an unchanged summary the sink is not called; a line alone reaches it with
    // an empty summary.
    if (!changed && line.empty()) return;
    sent = text;
    sink(changed ? text : std::string(), line);
}
