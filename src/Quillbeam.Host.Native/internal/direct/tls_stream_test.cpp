/*
 * Tests the listener certificate's fields, the loopback handshake, concurrent framed traffic
 * through NativeDirectMessageStream, half-closing, malformed frames and headers, cancellation, and
 * handshake failures. connectPair runs connect on a second thread because accept and connect each
 * block until the handshake finishes. Most tests wrap the raw streams in NativeDirectMessageStream
 * and compare failureOf's text against the stream's error strings.
 */
#include "direct/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <future>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "direct/direct_client.h"
#include "direct/direct_message_stream.h"
#include "failure_message.h"
#include "tcp_test_peers.h"

namespace qb {
namespace {

using testing::failureOf;

// A TCP listener on 127.0.0.1 and an ephemeral port.
struct LoopbackListener {
    // The address is left zeroed apart from family and loopback host, so port 0 lets the kernel
    // pick a free port, which getsockname then reads back.
    SocketFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
    LoopbackListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(socket.get(), 4), 0);
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    // Blocks until a client connects; with a backlog of 4, a client may connect before this is
    // called.
    SocketFd accept() { return SocketFd(::accept(socket.get(), nullptr, nullptr)); }
};

struct TlsPair {
    std::unique_ptr<NativeTlsStream> server;
    std::unique_ptr<NativeTlsStream> client;
};

// A stop flag that is never set, shared by calls that should end only on their deadline.
const std::atomic<bool> kNoStop{false};

// An absolute monotonic deadline `ms` milliseconds from now.
uint64_t in(uint64_t ms) {
    return monotonicMillis() + ms;
}

// The server accepts on this thread while the client connects and handshakes on another; both have
// 5 s deadlines, and client.get() rethrows any client failure here.
TlsPair connectPair(const DirectCertificate& certificate) {
    LoopbackListener listener;
    auto client = std::async(std::launch::async, [&] {
        return NativeTlsStream::connect(connectIpv4("127.0.0.1", listener.port, kNoStop, in(5000)),
                                        "", kNoStop, in(5000));
    });
    TlsPair pair;
    pair.server = NativeTlsStream::accept(listener.accept(), certificate, kNoStop, in(5000));
    pair.client = client.get();
    return pair;
}

class TlsStreamTest : public ::testing::Test {
protected:
    // A new certificate for each test, so fingerprints never carry over between tests.
    std::shared_ptr<const DirectCertificate> certificate_ = DirectCertificate::create();
};

TEST_F(TlsStreamTest, CertificateIsShortLivedSelfSignedP256WithCriticalLimits) {
    const Bytes& der = certificate_->der();
    const unsigned char* p = der.data();
    // Parses the exported DER back, so the checks see the encoded certificate rather than the
    // in-memory object.
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x509, nullptr);

    char subject[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x509), NID_commonName, subject, sizeof subject);
    EXPECT_STREQ(subject, "Quillbeam Direct Session");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x509), X509_get_issuer_name(x509)), 0);
    EXPECT_EQ(X509_get_signature_nid(x509), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(x509);
    ASSERT_NE(key, nullptr);
    char group[64] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    // OpenSSL names the P-256 curve "prime256v1".
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(x509, key), 1);

    // Valid from 5 minutes ago (clock skew between host and viewer) to 24 hours from now.
    const time_t now = ::time(nullptr);
    int days = 0;
    int seconds = 0;
    ASN1_TIME* reference = ASN1_TIME_set(nullptr, now);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, reference, X509_get0_notBefore(x509)), 1);
    // Allows 5 s of drift between certificate creation and this check: -300 s for notBefore and
    // +86400 s for notAfter.
    EXPECT_NEAR(days * 86400 + seconds, -300, 5);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, reference, X509_get0_notAfter(x509)), 1);
    EXPECT_NEAR(days * 86400 + seconds, 86400, 5);
    ASN1_TIME_free(reference);

    int critical = -1;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(x509, NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(critical, 1);
    EXPECT_EQ(constraints->ca, 0);
    BASIC_CONSTRAINTS_free(constraints);
    auto* usage =
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x509, NID_key_usage, &critical, nullptr));
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(critical, 1);
    // The key usage bits must be exactly digital signature, with nothing else set.
    EXPECT_EQ(X509_get_key_usage(x509), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    ASN1_BIT_STRING_free(usage);
    X509_free(x509);

    EXPECT_EQ(certificate_->fingerprint(), hexUpper(sha256(der)));
    // A second certificate has a different fingerprint because its key and serial are random.
    EXPECT_NE(DirectCertificate::create()->fingerprint(), certificate_->fingerprint());
}

TEST_F(TlsStreamTest, ClientRecordsTheServersCertificateHash) {
    TlsPair pair = connectPair(*certificate_);
    EXPECT_EQ(pair.client->peerFingerprint(), certificate_->fingerprint());
    // Only the connecting side records a fingerprint.
    EXPECT_TRUE(pair.server->peerFingerprint().empty());
    // Over loopback, the client's view of its peer is the server's own local end.
    EXPECT_EQ(pair.client->peerAddress(), pair.server->localAddress());
}

TEST_F(TlsStreamTest, FramesTravelWholeBothWaysWhileTheOtherSideSends) {
    TlsPair pair = connectPair(*certificate_);
    NativeDirectMessageStream server(std::move(pair.server));
    NativeDirectMessageStream client(std::move(pair.client));
    EXPECT_FALSE(server.relayed());

    // Larger than kMaxRecordBuffer and than many records. Each byte is i*31 truncated to 8 bits,
    // so misordered or lost data changes the content.
    Bytes big(3 * 1048576 + 17);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 31);
    // An empty frame, a small one, the large one and one at the frame limit.
    const std::vector<Bytes> messages = {Bytes{}, Bytes{1, 2, 3}, big, Bytes(kMaxDirectFrame, 7)};
    // Both ends send and receive at once: neither may wait for the other to read first.
    std::string upstreamFailure;
    std::vector<Bytes> atClient;
    std::string downstreamFailure;
    {
        // One thread sends client-to-server and another reads server-to-client. Meanwhile the main
        // thread sends all frames before reading any, so both directions are full at once.
        std::jthread upstream([&] {
            upstreamFailure = failureOf([&] {
                for (const Bytes& message : messages)
                    client.send(message, kNoStop, in(60000));
            });
        });
        std::jthread downstreamReader([&] {
            downstreamFailure = failureOf([&] {
                for (size_t i = 0; i < messages.size(); ++i)
                    atClient.push_back(client.receive(kNoStop, in(60000)));
            });
        });
        EXPECT_EQ(failureOf([&] {
                      for (const Bytes& message : messages)
                          server.send(message, kNoStop, in(60000));
                      for (const Bytes& message : messages) {
                          EXPECT_EQ(server.receive(kNoStop, in(60000)), message);
                      }
                  }),
                  "");
    }
    EXPECT_EQ(upstreamFailure, "");
    EXPECT_EQ(downstreamFailure, "");
    EXPECT_EQ(atClient, messages);

    // One byte over the frame limit is refused by the message stream.
    EXPECT_EQ(failureOf([&] { client.send(Bytes(kMaxDirectFrame + 1), kNoStop, in(1000)); }),
              "Direct frame too large");
}

// The viewer's end of its input channel: the host reads everything sent before the end, and
// closing its side in turn is what the viewer waits for.
TEST_F(TlsStreamTest, FinishingSendsEndsThePeersReceiveAfterWhatCameBefore) {
    TlsPair pair = connectPair(*certificate_);
    NativeDirectMessageStream server(std::move(pair.server));
    NativeDirectMessageStream client(std::move(pair.client));
    // 100000 bytes span seven 16384-byte records.
    const std::vector<Bytes> messages = {Bytes{1, 2, 3}, Bytes(100000, 9)};  // the second: records
    for (const Bytes& message : messages)
        client.send(message, kNoStop, in(5000));
    client.finishSending(kNoStop, in(5000));
    // After finishSending, any further send fails.
    EXPECT_NE(failureOf([&] { client.send(Bytes{4}, kNoStop, in(1000)); }), "");

    // The finished end still reads.
    server.send(Bytes{5, 6}, kNoStop, in(5000));
    EXPECT_EQ(client.receive(kNoStop, in(5000)), (Bytes{5, 6}));
    for (const Bytes& message : messages)
        EXPECT_EQ(server.receive(kNoStop, in(5000)), message);
    EXPECT_THROW(server.receive(kNoStop, in(5000)), NativeChannelClosed);
    // The peer's stream closed with its end, which the finished end sees as the channel's close.
    EXPECT_THROW(client.receive(kNoStop, in(5000)), NativeChannelClosed);
}

TEST_F(TlsStreamTest, MalformedFrameHeadersAreRefusedAndCloseTheStream) {
    struct Case {
        std::vector<uint8_t> header;
    };
    const Case cases[] = {{{2, 0, 0, 0, 1}}, {{1, 0, 0x80, 0, 1}}, {{0, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        TlsPair pair = connectPair(*certificate_);
        NativeTlsStream& client = *pair.client;
        NativeDirectMessageStream server(std::move(pair.server));
        // Writes raw bytes with sendAll, bypassing frame encoding, so the server's message stream
        // parses a header it would never produce itself.
        client.sendAll(c.header, kNoStop, in(1000));
        EXPECT_EQ(failureOf([&] { server.receive(kNoStop, in(5000)); }), "Invalid direct frame");
        // The stream is closed: nothing more is read from it.
        EXPECT_EQ(failureOf([&] { server.receive(kNoStop, in(200)); }),
                  "TLS receive cancelled or timed out");
    }
}

TEST_F(TlsStreamTest, PeerClosingMidFrameIsAClosedChannel) {
    TlsPair pair = connectPair(*certificate_);
    NativeDirectMessageStream server(std::move(pair.server));
    const uint8_t partial[] = {1, 0, 0, 0, 10, 'a', 'b'};
    // Sends only the start of a frame, then destroys the client, whose destructor shuts the socket
    // down before the frame is complete.
    pair.client->sendAll(partial, kNoStop, in(1000));
    pair.client.reset();
    try {
        server.receive(kNoStop, in(5000));
        ADD_FAILURE() << "received a frame that was never completed";
    } catch (const NativeChannelClosed& closed) {
        EXPECT_STREQ(closed.what(), "Peer closed the message channel");
    }
}

TEST_F(TlsStreamTest, ReceiveEndsOnDeadlineStopAndLocalClose) {
    TlsPair pair = connectPair(*certificate_);
    NativeDirectMessageStream server(std::move(pair.server));
    EXPECT_EQ(failureOf([&] { server.receive(kNoStop, in(100)); }),
              "TLS receive cancelled or timed out");
    const std::atomic<bool> stopped{true};
    // A stop flag that is already set fails at once, even with no deadline (0).
    EXPECT_EQ(failureOf([&] { server.receive(stopped, 0); }), "TLS receive cancelled or timed out");

    // This receive has no deadline; the local close() 50 ms later must end it with the
    // cancellation text.
    auto blocked = std::async(std::launch::async,
                              [&] { return failureOf([&] { server.receive(kNoStop, 0); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.close();
    EXPECT_EQ(blocked.get(), "TLS receive cancelled or timed out");
}

TEST_F(TlsStreamTest, HandshakeFailures) {
    {  // a client that connects and says nothing
        LoopbackListener listener;
        // The silent client never sends a ClientHello, so only the 300 ms deadline ends the
        // accept.
        const int silent = testing::connectLoopback(listener.port);
        const uint64_t start = monotonicMillis();
        EXPECT_EQ(failureOf([&] {
                      NativeTlsStream::accept(listener.accept(), *certificate_, kNoStop, in(300));
                  }),
                  "TLS handshake cancelled or timed out");
        // The 2000 ms bound shows the accept ends near its deadline rather than hanging.
        EXPECT_LT(monotonicMillis() - start, 2000u);
        ::close(silent);
    }
    {  // a client that speaks something else
        LoopbackListener listener;
        const int talker = testing::connectLoopback(listener.port);
        // Plain HTTP text is not a TLS record, so the server's handshake fails as rejected rather
        // than timing out.
        testing::writeAll(talker, std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(failureOf([&] {
                      NativeTlsStream::accept(listener.accept(), *certificate_, kNoStop,
                                              in(5000));
                  }),
                  "TLS handshake rejected");
        ::close(talker);
    }
    {  // a client may not name a peer it would trust
        LoopbackListener listener;
        EXPECT_EQ(failureOf([&] {
                      // A non-empty trust binding fails before the handshake starts.
                      NativeTlsStream::connect(
                          connectIpv4("127.0.0.1", listener.port, kNoStop, in(1000)), "host",
                          kNoStop, in(1000));
                  }),
                  "Invalid TLS trust binding");
    }
}

TEST_F(TlsStreamTest, HandshakeMessagesKeepTheirLengthLimits) {
    TlsPair pair = connectPair(*certificate_);
    EXPECT_EQ(failureOf([&] {
                  // A 4097-byte message is refused on the sending side.
                  sendHandshakeMessage(*pair.client, std::string(4097, 'x'), kNoStop, in(1000));
              }),
              "Direct handshake too large");
    // One quote, 4094 x characters and another quote make exactly 4096 bytes, which is accepted
    // and read back unchanged.
    std::string largest = "\"";
    largest.append(4094, 'x');
    largest += '"';
    sendHandshakeMessage(*pair.client, largest, kNoStop, in(1000));
    EXPECT_EQ(receiveHandshakeMessage(*pair.server, kNoStop, in(5000)).get(), largest);

    for (const uint32_t length : {0u, 4097u}) {
        TlsPair bad = connectPair(*certificate_);
        uint8_t prefix[4];
        // Sends only a four-byte big-endian length prefix with no body; lengths 0 and 4097 are
        // both refused by the receiver.
        storeBe32(prefix, length);
        bad.client->sendAll(prefix, kNoStop, in(1000));
        EXPECT_EQ(failureOf([&] { receiveHandshakeMessage(*bad.server, kNoStop, in(5000)); }),
                  "Invalid direct handshake length");
    }
}

}  // namespace
}  // namespace qb
