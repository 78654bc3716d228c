/*
 * Tests the host's client side of the desktop service against a fake service that runs in the test
 * process, over Unix sockets in a temporary folder. Each FakeService binds one path, accepts a
 * single connection on its own thread and runs a handler that plays the service's half of the
 * exchange. Meanwhile the test body drives requestSecureAttention, or openBridge and the
 * DesktopBridgeClient it returns, from the main thread. The fixture points the endpoints at that
 * folder and names the test program itself as the service program, so the trust checks find this
 * process behind the socket; for that reason the tests are skipped unless run as root. A last test
 * lists paths that the installation check must refuse.
 */
#include "input/prelogon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "input/input_packet.h"
#include "temp_folder.h"

namespace qb::prelogon {
namespace {

// A service in this process: one listening socket, one connection served by `handler` on a
// thread of its own. The test process is root and runs a protected program, so it passes the
// clients' trust checks as the service.
class FakeService {
public:
    using Handler = std::function<void(ServiceSocket&)>;
    // The listener is bound and listening before the constructor returns, so a client started
    // afterwards finds the socket. The handler is copied into the thread.
    FakeService(const std::string& path, Handler handler) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this, handler] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // A failed accept ends the thread without calling the handler.
            if (fd < 0)
                return;
            ServiceSocket socket(fd);
            handler(socket);
        });
    }
    // The listener is shut down before the join so that a thread still waiting in accept can end.
    // It is closed only once the thread no longer uses it.
    ~FakeService() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::thread thread_;
};

// A cancel flag that is never set, for calls that must run to their deadline.
const std::atomic<bool> kNever{false};

// A deadline five seconds from now on the monotonic millisecond clock, so only a stuck exchange
// reaches it.
uint64_t soon() {
    return monotonicMillis() + 5000;
}

class PrelogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service side must be root";
        endpoints_.secureAttentionSocket = folder_ / "sa";
        endpoints_.lockedDesktopSocket = folder_ / "ld";
        // The fake service runs in this process, so the peer check finds this test program behind
        // the socket. Naming it as the service program lets the trust checks pass.
        endpoints_.serviceExecutable = ownExecutable();
    }
    qb::testing::TempFolder folder_;
    ServiceEndpoints endpoints_;
};

TEST_F(PrelogonTest, SecureAttentionPassesResultsAndMapsUnknownOnesToSix) {
    // Each pair is the byte the service answers and the result expected: 4 and 1 pass through,
    // while 0 and 9 lie outside 1..7 and come back as 6.
    for (const auto& pair : {std::pair{4, 4}, {1, 1}, {0, 6}, {9, 6}}) {
        const int answer = pair.first;
        const int result = pair.second;
        SCOPED_TRACE(answer);
        uint8_t request[4] = {};
        {
            // The service is scoped to this block, so its destructor joins the handler's thread
            // before `request` is compared below.
            FakeService service(endpoints_.secureAttentionSocket, [&](ServiceSocket& s) {
                ASSERT_TRUE(s.readExact(request, 4, soon(), kNever));
                const uint8_t byte = static_cast<uint8_t>(answer);
                s.writeAll(ByteView(&byte, 1), soon(), kNever);
            });
            uint32_t stage = 0;
            EXPECT_EQ(requestSecureAttention(1, kNever, stage, endpoints_), result);
            EXPECT_EQ(stage, kStageAnswered);
        }
        // The four bytes the client sent for mode 1 must equal the expected request bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(request), 4), std::string("QB\x01\x01", 4));
        ::unlink(endpoints_.secureAttentionSocket.c_str());
    }
    // No service at all: not available, after the connection attempts gave up.
    uint32_t stage = 0;
    // With no socket at the path, the client reports 2 once its connection attempts give up. The
    // stage shows that it passed its own program check but never connected.
    EXPECT_EQ(requestSecureAttention(0, kNever, stage, endpoints_), 2);
    EXPECT_EQ(stage, kStageOwnProgramVerified);
    const std::atomic<bool> cancelled{true};
    // A flag that is already set gives 7.
    EXPECT_EQ(requestSecureAttention(0, cancelled, stage, endpoints_), 7);
}

// Serves the opening exchange; false when it did not go as the client must do it.
bool serveOpening(ServiceSocket& s, BridgeHeader& open) {
    Bytes payload;
    if (!readBridgeMessage(s, open, payload, soon(), kNever) || open.kind != kBridgeOpen)
        return false;
    // The answer echoes the request's identity, nonce and payload with sequence 1. The client then
    // sends one acknowledgement byte, which must be 1.
    s.writeAll(buildBridgeMessage({kBridgeOpened, 0, open.identity, open.nonce, 1, 0}, payload),
               soon(), kNever);
    uint8_t ack = 0;
    return s.readExact(&ack, 1, soon(), kNever) && ack == 1;
}

// The service answers each request with the sequence number that request should carry: 2 for
// capture, 3 for input and 4 for submit. The rejected input record takes no number, because the
// submit's answer with 4 is accepted.
TEST_F(PrelogonTest, BridgeCapturesSendsInputAndAcknowledgesFailureReports) {
    bool failureAcknowledged = false;
    Bytes inputSeen;
    FakeService service(endpoints_.lockedDesktopSocket, [&](ServiceSocket& s) {
        BridgeHeader open;
        ASSERT_TRUE(serveOpening(s, open));
        BridgeHeader h;
        Bytes payload;
        // Capture: a 2x1 picture with a trailer.
        ASSERT_TRUE(readBridgeMessage(s, h, payload, soon(), kNever));
        ASSERT_EQ(h.kind, kBridgeCapture);
        ASSERT_EQ(h.sequence, 2u);
        // Two pixels of four bytes each make 8 bytes for a 2x1 picture. The answer's argument 77
        // and its trailer byte 9 come back in the BridgePicture.
        const Bytes pixels = {1, 2, 3, 255, 4, 5, 6, 255};
        s.writeAll(buildBridgeMessage({kBridgeCaptured, 0, open.identity, open.nonce, 2, 77},
                                      buildCapturePayload(2, 1, pixels, Bytes{9})),
                   soon(), kNever);
        // Input.
        ASSERT_TRUE(readBridgeMessage(s, h, inputSeen, soon(), kNever));
        s.writeAll(buildBridgeMessage({kBridgeDone, 0, open.identity, open.nonce, 3, 0}, {}),
                   soon(), kNever);
        // Submit: a failure report, which the client acknowledges before raising it.
        ASSERT_TRUE(readBridgeMessage(s, h, payload, soon(), kNever));
        // The failure payload is two u32 values, code 44 and error 5, which the client raises as a
        // DesktopBridgeFailure.
        ByteWriter report(8);
        report.u32(44).u32(5);
        s.writeAll(
            buildBridgeMessage({kBridgeFailure, 0, open.identity, open.nonce, 4, 0}, report.take()),
            soon(), kNever);
        uint8_t ack = 0;
        // This flag is set before the service reads the finish request. Because the client got an
        // answer to finish, the flag is final by the time the test checks it.
        failureAcknowledged = s.readExact(&ack, 1, soon(), kNever) && ack == 1;
        // Finish: answered with the right kind but another sequence number.
        ASSERT_TRUE(readBridgeMessage(s, h, payload, soon(), kNever));
        // 9 is not the finish request's sequence number, so the client must reject the answer as
        // bad protocol data rather than take it for a failure report.
        s.writeAll(buildBridgeMessage({kBridgeDone, 0, open.identity, open.nonce, 9, 0}, {}),
                   soon(), kNever);
    });
    // Identity 0x1234, opening flag 1 and argument 7. The picture's identity checked below comes
    // from this value.
    const auto client = openBridge(false, 0x1234, 1, 7, endpoints_, kNever);
    const BridgePicture picture = client->capture();
    EXPECT_EQ(picture.width(), 2u);
    EXPECT_EQ(picture.height(), 1u);
    EXPECT_EQ(picture.argument, 77u);
    EXPECT_EQ(picture.identity, 0x1234u);
    EXPECT_EQ(picture.pixels.size(), 8u);
    EXPECT_EQ(picture.trailer, Bytes{9});

    const Bytes move = buildInputPacket({InputKind::kMove, 0, 1, 10, 20, 0});
    client->sendInput(move);
    // Input kind 5 is not among the record kinds 1 to 4 or 6, so sendInput throws before writing
    // anything. The service's next read must be the submit request.
    EXPECT_THROW(client->sendInput(buildInputPacket({InputKind::kSecureAttention, 0, 2, 1, 0, 0})),
                 std::runtime_error);
    try {
        client->submit(Bytes{1});
        ADD_FAILURE() << "no failure raised";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, 44);
        EXPECT_EQ(failure.error, 5);
    }
    try {
        client->finish();
        ADD_FAILURE() << "a foreign sequence number was accepted";
    } catch (const DesktopBridgeFailure&) {
        ADD_FAILURE() << "a foreign sequence number was taken for a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kInvalidProtocolData);
    }
    // Ends the client's socket I/O before the client and then the service go out of scope.
    client->cancel();
    EXPECT_TRUE(failureAcknowledged);
    // The 28-byte move record reached the service unchanged.
    EXPECT_EQ(Bytes(inputSeen), move);
}

TEST_F(PrelogonTest, BridgeWithoutServiceOrWithAWrongAnswerFails) {
    try {
        // No fake service exists yet, so opening fails with code 23.
        openBridge(false, 1, 1, 0, endpoints_, kNever);
        ADD_FAILURE();
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, 23);
    }
    FakeService service(endpoints_.lockedDesktopSocket, [](ServiceSocket& s) {
        BridgeHeader open;
        Bytes payload;
        ASSERT_TRUE(readBridgeMessage(s, open, payload, soon(), kNever));
        // The opening payload holds the flag byte and the argument, so it is not empty. Flipping a
        // bit of its last byte makes the echo differ from the request, and the client must refuse
        // it.
        payload.back() ^= 1;  // not the request's payload
        s.writeAll(buildBridgeMessage({kBridgeOpened, 0, open.identity, open.nonce, 1, 0}, payload),
                   soon(), kNever);
    });
    EXPECT_THROW(openBridge(false, 1, 1, 0, endpoints_, kNever), std::runtime_error);
}

TEST(PrelogonInstallation, OnlyProtectedPlainPathsPass) {
    // The test program passes, since running these tests requires it to be root-owned in protected
    // folders.
    EXPECT_NO_THROW(checkInstallation(ownExecutable()));
    qb::testing::TempFolder folder;  // below the world-writable temporary folder
    const std::string file = folder / "program";
    ::close(::creat(file.c_str(), 0755));
    const std::string own = ownExecutable();
    const std::string dir = own.substr(0, own.rfind('/'));
    // Every one of these must be refused: a file below the world-writable temporary folder, a path
    // through "..", a path with an empty part, a folder and a relative name.
    for (const std::string& path : {file, dir + "/../" + own.substr(own.rfind('/') + 1),
                                    dir + "//x", dir, std::string("x"), std::string("")}) {
        SCOPED_TRACE(path);
        try {
            checkInstallation(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kProgramNotProtected);
        }
    }
}

}  // namespace
}  // namespace qb::prelogon
