#pragma once
// The dm_peer program as the DM of a test: started on a free port, its port read back, ended when
// this goes. The peer inside a test's own process is dmpeer::Peer ("DmPeer.h").

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vdmtest {

class PeerProcess {
public:
    // dm_peer with `args` (its options beyond the port); what it receives is printed to
    // dir/dm_peer.out. `port` stays 0 when the program has not told its port within 5 s.
    PeerProcess(const std::filesystem::path& dir, std::vector<std::string> args);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::string Output() const;
    // How many messages of `kind` it has printed so far.
    std::size_t Count(const std::string& kind) const;
    // How many messages of `kind` it has printed after its n-th message of `mark` (0 while there
    // are fewer than n of those). The service may announce the scanner twice as it starts (the
    // SDK's report at registration can overlap its detection thread's first), so a test waits for
    // the Arrival that follows a Removal rather than for a count of Arrivals.
    std::size_t CountAfter(const std::string& kind, const std::string& mark, std::size_t n) const;

    pid_t pid = -1;
    uint16_t port = 0;
    std::filesystem::path out;
};

}  // namespace vdmtest
