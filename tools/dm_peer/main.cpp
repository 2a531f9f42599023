// dm_peer: a stand-in device manager for the demo and the tests. Prints every request it receives
// with a time stamp and answers as told on the command line.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "DmPeer.h"

namespace {

// Set only by OnSignal and polled by the main loop every 100 ms; volatile sig_atomic_t is the type
// a signal handler may write so the main thread sees the change.
volatile std::sig_atomic_t g_stop = 0;

// Only raises the flag; the peer is stopped on the main thread once the wait loop notices it.
void OnSignal(int) {
    g_stop = 1;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: dm_peer [options]\n"
                 "  --address A        IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --port P           port to listen on (default 4401; 0 = any free port)\n"
                 "  --heartbeat H      heartBeat of the ConnectResponse, as written (default 30;\n"
                 "                     an empty text leaves the attribute out)\n"
                 "  --no-connect-response  answer Connect without a ConnectResponse\n"
                 "  --return VALUE     value of Return in every answer (default Success)\n"
                 "  --silent-after N   answer only the first N requests (0: answer nothing)\n"
                 "  --close-after N    close the connection on the N-th request, unanswered\n"
                 "  --garbage          answer every request with a text that is not XML\n"
                 "  --split MS         send every answer in two pieces, MS milliseconds apart\n"
                 "  --port-file F      write the port listened on into F once listening\n"
                 "  --quiet            print one line per request without its text\n");
}

// Local time with milliseconds taken from the epoch count, so a count ending in 123 ms prints as
// ".123" after the seconds.
std::string Stamp(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::system_clock::to_time_t(t);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(ms));
    return buf;
}

// Accepts only a whole decimal number from -1 to 1000000: "12x" fails because end stops at 'x',
// and an empty text fails because end equals text. Callers add their own lower bounds, so "-1"
// parses here but is refused by every option that reads a number.
bool ParseInt(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -1 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    dmpeer::Options opts;
    // Overrides the library's default of 0, so without --port the peer listens on the fixed 4401.
    opts.port = 4401;
    std::string portFile;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument and advances i past it; returns false when the option is the
        // last argument, which sends the option to the usage branch.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        int n = 0;
        // Any unknown option, missing value or value out of range reaches the final else, prints
        // usage and exits with 2.
        if (a == "--address" && value(v)) {
            opts.address = v;
        } else if (a == "--port" && value(v) && ParseInt(v, n) && n >= 0 && n <= 65535) {
            opts.port = static_cast<uint16_t>(n);
        } else if (a == "--heartbeat" && value(v)) {
            opts.heartBeat = v;
        } else if (a == "--no-connect-response") {
            opts.connectResponse = false;
        } else if (a == "--return" && value(v)) {
            opts.returnValue = v;
        } else if (a == "--silent-after" && value(v) && ParseInt(v, n) && n >= 0) {
            opts.silentAfter = n;
        } else if (a == "--close-after" && value(v) && ParseInt(v, n) && n > 0) {
            opts.closeAfter = n;
        } else if (a == "--garbage") {
            opts.garbage = true;
        } else if (a == "--split" && value(v) && ParseInt(v, n) && n >= 0) {
            opts.splitMs = n;
        } else if (a == "--port-file" && value(v)) {
            portFile = v;
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            Usage();
            return 2;
        }
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    // The observer runs on the peer's worker thread while the listening line is printed from this
    // one, so both take this lock to keep lines whole.
    std::mutex outLock;
    // Called once per request, after it is recorded and before any answer is sent; --quiet leaves
    // out the request's text.
    dmpeer::Peer peer(opts, [&](const dmpeer::Message& m) {
        std::lock_guard lk(outLock);
        if (quiet)
            std::printf("%s #%d %s\n", Stamp(m.wallTime).c_str(), m.connection, m.kind.c_str());
        else
            std::printf("%s #%d %s %s\n", Stamp(m.wallTime).c_str(), m.connection, m.kind.c_str(),
                        m.text.c_str());
        std::fflush(stdout);
    });
    try {
        // Throws when the address is not IPv4 or binding fails, for example when the port is
        // already taken, and the program then exits with 1.
        peer.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dm_peer: %s\n", e.what());
        return 1;
    }
    {
        std::lock_guard lk(outLock);
        // Prints the bound port rather than the requested one, so --port 0 shows the port actually
        // chosen.
        std::printf("%s dm_peer listening on %s:%u\n",
                    Stamp(std::chrono::system_clock::now()).c_str(), opts.address.c_str(),
                    static_cast<unsigned>(peer.Port()));
        std::fflush(stdout);
    }
    if (!portFile.empty()) {
        // Written under a temporary name and renamed, so a reader never sees half a number.
        std::string tmp = portFile + ".tmp";
        std::ofstream(tmp) << peer.Port() << "\n";
        std::rename(tmp.c_str(), portFile.c_str());
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stop joins the worker thread before the listening socket is closed.
    peer.Stop();
    return 0;
}
