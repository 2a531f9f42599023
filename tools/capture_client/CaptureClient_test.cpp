// The client's XML half against a one-shot XML port: a service that closes the connection is told
// apart from one that stays silent, in the message and in the exit code.

#include "CaptureClient.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace captureclient;
using namespace std::chrono_literals;

enum class Then { Close, StaySilent };

// Accepts one client, reads its request, answers with `reply` (its requestId put in for "{id}";
// nothing when empty), then closes the connection or keeps it open until the client goes.
class OneShotXmlPort {
public:
    OneShotXmlPort(std::string reply, Then then)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          thread([this, reply, then] {
              tcp::socket socket(io);
              boost::system::error_code ec;
              acceptor.accept(socket, ec);
              if (ec) return;
              std::string request(4096, '\0');
              request.resize(socket.read_some(asio::buffer(request), ec));
              if (ec) return;
              if (!reply.empty()) {
                  std::string text = reply;
                  text.replace(text.find("{id}"), 4, AttributeValue(request, "requestId"));
                  asio::write(socket, asio::buffer(text), ec);
              }
              if (then == Then::StaySilent) {
                  char sink[16];
                  socket.read_some(asio::buffer(sink), ec);
              }
          }) {}
    ~OneShotXmlPort() {
        boost::system::error_code ec;
        acceptor.close(ec);
        thread.join();
    }
    uint16_t Port() const { return acceptor.local_endpoint().port(); }

private:
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
};

const std::string kSuccess =
    R"(<DeviceCommandResponse requestId="{id}"><Return value="Success" failureReason="Success"/>)"
    R"(<Video videoURI="127.0.0.1:1502"/></DeviceCommandResponse>)";
const std::string kFailed =
    R"(<DeviceCommandResponse requestId="{id}"><Return value="Failed" )"
    R"(failureReason="Unable to perform request"/></DeviceCommandResponse>)";

TEST(CaptureClient, TellsAClosedConnectionFromATimeOut) {
    struct Case {
        const char* name;
        std::string reply;
        Then then;
        std::string error;
        int exitCode;
    };
    const Case cases[] = {
        {"closed after the reply", kSuccess, Then::Close,
         "The service closed the connection before CaptureComplete.", 6},
        {"closed before any reply", "", Then::Close,
         "The service closed the connection before the DeviceCommandResponse.", 6},
        {"silent after the reply", kSuccess, Then::StaySilent,
         "No CaptureComplete within the time limit.", 3},
        {"silent from the start", "", Then::StaySilent,
         "No DeviceCommandResponse within the time limit.", 2},
        // The answer itself says why: a close after it changes nothing.
        {"closed after Failed", kFailed, Then::Close, "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotXmlPort port(c.reply, c.then);
        std::string error;
        // A close must end the run when it happens: its cases get a limit it could not reach.
        const char* limit = c.then == Then::Close ? "60" : "1";
        std::optional<Options> options =
            ParseArguments({"--port", std::to_string(port.Port()), "--timeout", limit}, error);
        ASSERT_TRUE(options) << error;
        const auto began = std::chrono::steady_clock::now();
        const Outcome outcome = captureclient::Run(*options);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(ExitCode(*options, outcome), c.exitCode);
        if (c.then == Then::Close) {
            EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
        }
    }
}

}  // namespace
