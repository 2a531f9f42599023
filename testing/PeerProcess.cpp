/*
 * Launches dm_peer with port 0 and a port file, then waits until that file has text or the peer
 * has exited. Count and CountAfter read the peer's output file again on each call. They count
 * occurrences of a space followed by the kind. The destructor terminates and reaps a peer that is
 * still known to be running.
 */
#include "vdmtest/PeerProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "vdmtest/Programs.h"
#include "vdmtest/TempFiles.h"
#include "vdmtest/Wait.h"

namespace vdmtest {

PeerProcess::PeerProcess(const std::filesystem::path& dir, std::vector<std::string> args) {
    out = dir / "dm_peer.out";
    const fs::path portFile = dir / "dm_peer.port";
    // The port options come first, so the caller's args follow them.
    args.insert(args.begin(), {(ProgramDir() / "dm_peer").string(), "--port", "0", "--port-file",
                               portFile.string()});
    pid = StartProgram(std::move(args), out);
    // A loaded machine can take seconds to start a program: the wait ends early only when the
    // peer has ended (its output says why), and then the port stays 0.
    bool ended = false;
    const auto portOrEnd = [&] {
        if (!ReadAll(portFile).empty()) return true;
        // WNOHANG reaps a peer that has already exited. Once reaped, its pid may be reused by
        // another process, so it must not be signalled later.
        ended = pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid;
        return ended;
    };
    // On a timeout with no port file and no exit, port stays 0 and pid stays set, so the
    // destructor still kills the peer.
    if (WaitUntil(portOrEnd, kEventDeadline) && !ended) {
        // atoi gives 0 for text that does not start with a number.
        port = static_cast<uint16_t>(std::atoi(ReadAll(portFile).c_str()));
    }
    // The peer was reaped above; -1 stops the destructor from signalling or waiting on it.
    if (ended) pid = -1;
}

PeerProcess::~PeerProcess() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

std::string PeerProcess::Output() const {
    return ReadAll(out);
}

std::size_t PeerProcess::Count(const std::string& kind) const {
    const std::string text = Output();
    std::size_t n = 0;
    // These are substring matches after a space, so kind "Arrival" also counts " Arrivals".
    // Resuming at at + 1 counts overlapping matches too.
    for (std::size_t at = text.find(" " + kind); at != std::string::npos;
         at = text.find(" " + kind, at + 1)) {
        ++n;
    }
    return n;
}

std::size_t PeerProcess::CountAfter(const std::string& kind, const std::string& mark,
                                    std::size_t n) const {
    const std::string text = Output();
    std::size_t at = 0;
    // With n = 2, the first mark is found from 0 and the second from one past the first, so at
    // ends on the second mark. With n = 0, at stays 0 and every kind is counted.
    for (std::size_t seen = 0; seen < n; ++seen) {
        at = text.find(" " + mark, seen == 0 ? 0 : at + 1);
        if (at == std::string::npos) return 0;
    }
    std::size_t count = 0;
    // The search starts at the mark itself, so a kind equal to mark counts the mark too.
    for (at = text.find(" " + kind, at); at != std::string::npos;
         at = text.find(" " + kind, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace vdmtest
