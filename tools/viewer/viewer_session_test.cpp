// The viewer library and program: the screen stream decoded onto the canvas (from packets built by
// the host's own builders), the request flow against a real qb-broker with the test playing the
// host's side of the broker (and of the transport), and the program's exit statuses.
#include "viewer_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>

#include "broker_client/broker_client.h"
#include "broker_fixture.h"
#include "channel/managed_handshake.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "crypto/identity.h"
#include "runtime/request_authentication.h"
#include "screen/image_codec.h"
#include "screen/screen_control.h"
#include "screen/screen_packets.h"
#include "transport/transport.h"
#include "transport/transport_test_support.h"

// The test's own environment, which runViewer passes on to the spawned program after dropping the
// two variables that could supply a password or a CA file.
extern char** environ;

namespace qb::viewer {
namespace {

using broker::test::BrokerProcess;
using broker::test::httpRequest;

// A temporary folder, removed with everything in it.
struct TempDir {
    // mkdtemp rewrites the XXXXXX in the writable local array to a unique name and creates the
    // folder; path takes its own copy, because the array dies with the constructor.
    TempDir() {
        char name[] = "/tmp/qb-viewer-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    // Removes the folder and all files under it when the TempDir leaves scope, so every test and
    // every runViewer call cleans up after itself.
    ~TempDir() { std::filesystem::remove_all(path); }
    // Only builds the path under the folder; nothing is created until something writes there.
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Pixels that differ everywhere, so a misplaced tile shows.
std::vector<uint32_t> picture(uint32_t w, uint32_t h, uint32_t seed) {
    // Each channel mixes x, y and seed in its own way and is masked to one byte, with alpha always
    // 0xFF and pixels stored row by row. For example, x=2, y=1, seed=1 gives red 2*3+1=7, green
    // 1*5+1=6 and blue 2+1+7=10, so the pixel is 0xFF07060A.
    std::vector<uint32_t> px(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            px[size_t{y} * w + x] = 0xFF000000u | ((x * 3 + seed) & 0xFF) << 16 |
                                    ((y * 5 + seed) & 0xFF) << 8 | ((x + y + seed * 7) & 0xFF);
    return px;
}

// A smooth area for JPEG, whose error is then small.
std::vector<uint32_t> smooth(uint32_t w, uint32_t h) {
    // Red rises by one per column, green by one per row and blue stays at 200. There is no mask,
    // so each channel stays within its byte only while x < 156 and y < 206; the test uses 20×20.
    std::vector<uint32_t> px(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            px[size_t{y} * w + x] = 0xFF000000u | (100 + x) << 16 | (50 + y) << 8 | 200;
    return px;
}

// Compresses the `source` rectangle of px (rows w pixels wide) as PNG, or as JPEG at quality 90,
// and labels the result with the destination rectangle `at`. A zero-width source means the
// at-sized area at the top left. A separate source lets a case state one tile size while the image
// has another. A failed encode is recorded with EXPECT_TRUE, but the tile is still returned.
EncodedTile encode(const std::vector<uint32_t>& px, uint32_t w, ImageRect at, TileCodec codec,
                   ImageRect source = {}) {
    if (source.width == 0)
        source = {0, 0, at.width, at.height};
    ImageCodec codecs;
    const bool ok = codec == TileCodec::kPng ? codecs.encodePng(px.data(), w, source)
                                             : codecs.encodeJpeg(px.data(), w, source, 90);
    EXPECT_TRUE(ok);
    // The tile gets a Bytes of its own, built from the codec stream, so it stays usable after
    // `codecs` is destroyed.
    const auto bytes = codecs.stream().bytes();
    return {at, codec, Bytes(bytes.begin(), bytes.end())};
}

// One lossless PNG tile that covers the whole w×h screen, sent as a full frame with the given
// sequence number.
Bytes fullFrame(uint64_t sequence, uint32_t w, uint32_t h, const std::vector<uint32_t>& px) {
    const EncodedTile tile = encode(px, w, {0, 0, w, h}, TileCodec::kPng);
    return buildFramePacket(FrameType::kFull, sequence, 1, w, h, std::span(&tile, 1));
}

// Runs f and returns the ViewerFailure message, storing its kind when asked. Any other exception
// comes back with an "unexpected: " prefix, so a string comparison fails visibly, and no exception
// at all gives "". Only a ViewerFailure writes *kind, so callers preset it to a value their check
// would reject.
std::string failureOf(const std::function<void()>& f, FailureKind* kind = nullptr) {
    try {
        f();
    } catch (const ViewerFailure& e) {
        if (kind != nullptr)
            *kind = e.kind;
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected: ") + e.what();
    }
    return "";
}

// Options with only a host ID, for the tests that feed packets straight into handleScreenMessage
// without a broker.
ViewerOptions offline() {
    ViewerOptions o;
    o.hostId = "123";
    return o;
}

// One session takes a full frame, a partial frame of two tiles and a cursor. The test then checks
// the canvas, the events, their JSON lines and the snapshots, and finally that a full frame of a
// new size replaces the picture.
TEST(ViewerScreen, DecodesFramesOntoTheCanvasAndReportsThem) {
    constexpr uint32_t W = 64;
    constexpr uint32_t H = 48;
    TempDir dir;
    ViewerOptions options = offline();
    options.snapshotPath = dir.file("latest.png");
    options.snapshotDir = dir.path;
    std::vector<std::string> lines;
    // Each reported event is also kept as JSON, so lines[i] belongs to events[i].
    ViewerSession viewer(options, [&](const ViewerEvent& e) { lines.push_back(e.json()); });

    std::vector<uint32_t> expected = picture(W, H, 1);
    viewer.handleScreenMessage(fullFrame(1, W, H, expected));
    // The full frame is a single PNG tile, so the canvas has to match it exactly.
    EXPECT_EQ(viewer.canvas().pixels, expected);

    // A partial update: a PNG tile and a JPEG tile, the second reaching the corner.
    const std::vector<uint32_t> patch = picture(16, 16, 9);
    const std::vector<uint32_t> soft = smooth(20, 20);
    // The JPEG tile covers x 44..63 and y 28..47, which reaches the last column and row of the
    // 64×48 screen.
    const EncodedTile tiles[] = {
        encode(patch, 16, {8, 8, 16, 16}, TileCodec::kPng),
        encode(soft, 20, {44, 28, 20, 20}, TileCodec::kJpeg),
    };
    const Bytes partial = buildFramePacket(FrameType::kPartial, 2, 2, W, H, tiles);
    viewer.handleScreenMessage(partial);
    viewer.handleScreenMessage(buildCursorPacket(3, 3, W, H, 10, 20, true));

    const Canvas canvas = viewer.canvas();
    ASSERT_EQ(canvas.width, W);
    ASSERT_EQ(canvas.height, H);
    // The lossless PNG patch is copied into the model picture; the JPEG area is compared by its
    // error below instead of exactly.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            expected[(8 + y) * W + 8 + x] = patch[y * 16 + x];
    long jpegError = 0;
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            // Inside the JPEG area each of the three colour bytes, at shifts 0, 8 and 16, adds its
            // absolute error to the total, while alpha must still be 0xFF.
            if (x >= 44 && y >= 28) {
                const uint32_t want = soft[(y - 28) * 20 + x - 44];
                for (int s = 0; s < 24; s += 8)
                    jpegError += std::abs(int(canvas.at(x, y) >> s & 0xFF) - int(want >> s & 0xFF));
                EXPECT_EQ(canvas.at(x, y) >> 24, 0xFFu);
            } else {
                ASSERT_EQ(canvas.at(x, y), expected[y * W + x]) << x << "," << y;
            }
        }
    }
    // Integer mean over 20×20 pixels × 3 channels = 1200 samples. A total of 7199 still passes
    // with a mean of 5, but 7200 fails.
    EXPECT_LT(jpegError / (20 * 20 * 3), 6);

    // The three packets produce three events: the full frame, with no JPEG so not lossy; the
    // partial frame, lossy because it holds a JPEG tile, whose byte count is the whole packet; and
    // the cursor.
    const std::vector<ViewerEvent> events = viewer.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, EventKind::kFrame);
    EXPECT_EQ(events[0].frameType, FrameType::kFull);
    EXPECT_FALSE(events[0].lossy);
    EXPECT_EQ(events[1].sequence, 2u);
    EXPECT_EQ(events[1].tiles, 2u);
    EXPECT_EQ(events[1].bytes, partial.size());
    EXPECT_TRUE(events[1].lossy);
    EXPECT_EQ(events[2].kind, EventKind::kCursor);
    EXPECT_EQ(events[2].x, 10);
    EXPECT_TRUE(events[2].visible);
    // lines[1] is the partial frame's JSON, in which the partial type appears as 2.
    const Json frame = parseJson(lines[1]);
    EXPECT_EQ(text(member(frame, "event"), 32), "frame");
    EXPECT_EQ(integer(member(frame, "sequence")), 2);
    EXPECT_EQ(integer(member(frame, "type")), 2);
    EXPECT_EQ(integer(member(frame, "tiles")), 2);
    EXPECT_TRUE(boolean(member(frame, "lossy")));
    EXPECT_TRUE(boolean(member(parseJson(lines[2]), "visible")));

    // The snapshots hold the canvas after each frame packet.
    EXPECT_EQ(readPng(options.snapshotPath).pixels, canvas.pixels);
    EXPECT_EQ(readPng(dir.file("frame-2.png")).pixels, canvas.pixels);
    EXPECT_EQ(readPng(dir.file("frame-1.png")).pixels, picture(W, H, 1));

    // A full frame of another size (a display switch) replaces the picture.
    const std::vector<uint32_t> other = picture(30, 70, 4);
    // The full frame is 30×70 instead of 64×48, so both the size and the pixels change and nothing
    // of the old picture is kept.
    viewer.handleScreenMessage(fullFrame(4, 30, 70, other));
    EXPECT_EQ(viewer.canvas().width, 30u);
    EXPECT_EQ(viewer.canvas().pixels, other);
}

// These live at namespace scope so that partialWith's default arguments can name them; a local
// variable may not appear in a default argument.
constexpr uint32_t kRefusalW = 32;
constexpr uint32_t kRefusalH = 24;

// Each case gets a fresh session, optionally with a base picture, and feeds it one packet. The
// packet must raise a kBadPacket failure with the exact message and leave the canvas unchanged,
// which means empty when no picture was set.
TEST(ViewerScreen, RefusesPacketsThatBreakTheStreamAndKeepsThePicture) {
    constexpr uint32_t W = kRefusalW;
    constexpr uint32_t H = kRefusalH;
    const std::vector<uint32_t> base = picture(W, H, 2);
    // Wraps one tile in a partial frame with sequence 9, for the given screen size; by default
    // that is the base picture's size.
    const auto partialWith = [](EncodedTile tile, uint32_t w = kRefusalW, uint32_t h = kRefusalH) {
        return buildFramePacket(FrameType::kPartial, 9, 9, w, h, std::span(&tile, 1));
    };
    const std::vector<uint32_t> small = picture(8, 8, 3);
    // A switch request is a packet only a viewer sends, so one coming from the host's side must be
    // refused.
    DisplayPacket hostRequest;
    hostRequest.kind = DisplayPacketKind::kSwitchRequest;
    hostRequest.request = 1;
    struct Case {
        const char* name;
        bool withPicture;
        Bytes packet;
        const char* message;
    };
    // The cases cover the stream order, the size agreement between a frame and a screen, tiles
    // that do not decode to their stated size, a size limit, and malformed or wrong-direction
    // packets of each packet kind.
    const Case cases[] = {
        {"partial before any full frame", false,
         partialWith(encode(small, 8, {0, 0, 8, 8}, TileCodec::kPng)),
         "bad screen packet: partial update before any full frame"},
        {"partial of another size", true,
         partialWith(encode(small, 8, {0, 0, 8, 8}, TileCodec::kPng), W + 1, H),
         "bad screen packet: partial update for another screen size"},
        {"tile image of another size", true,
         partialWith(encode(small, 8, {0, 0, 8, 7}, TileCodec::kPng, {0, 0, 8, 8})),
         "bad screen packet: PNG tile does not decode to its stated size"},
        {"tile that is no image", true,
         partialWith({{0, 0, 4, 4}, TileCodec::kJpeg, Bytes(100, 0x5A)}),
         "bad screen packet: JPEG tile does not decode to its stated size"},
        {"screen larger than captured", true,
         [] {
             // A full frame 16385 wide is refused with the size message.
             const EncodedTile tile{{0, 0, 16385, 1}, TileCodec::kPng, Bytes(10, 1)};
             return buildFramePacket(FrameType::kFull, 9, 9, 16385, 1, std::span(&tile, 1));
         }(),
         "bad screen packet: screen larger than a host captures"},
        {"malformed QBS4", true,
         [] {
             // A valid cursor packet whose fifth byte is altered, so the parser reports invalid
             // protocol data.
             Bytes b = buildCursorPacket(1, 1, W, H, 0, 0, false);
             b[4] = 2;
             return b;
         }(),
         "bad screen packet: Invalid protocol data"},
        {"switch request from the host", true, buildDisplayPacket(hostRequest),
         "bad display packet: a switch request comes from a viewer, not from the host"},
        {"malformed QBM1", true, Bytes{'Q', 'B', 'M', '1', 9},
         "bad display packet: Invalid protocol data"},
        {"settings request from the host", true, buildScreenSettings({1, 1, 2, 720}),
         "bad screen settings packet: a request comes from a viewer, not from the host"},
        {"malformed QBQ1", true, Bytes{'Q', 'B', 'Q', '1'},
         "bad screen settings packet: Invalid screen settings packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerSession viewer(offline());
        if (c.withPicture)
            viewer.handleScreenMessage(fullFrame(1, W, H, base));
        FailureKind kind = FailureKind::kFailed;
        // The kind is preset to kFailed, so a packet that is accepted or that throws something
        // else leaves a value the next check rejects.
        EXPECT_EQ(failureOf([&] { viewer.handleScreenMessage(c.packet); }, &kind), c.message);
        EXPECT_EQ(kind, FailureKind::kBadPacket);
        // With no base picture the canvas must still be empty: a refused frame sets nothing.
        EXPECT_EQ(viewer.canvas().pixels, c.withPicture ? base : std::vector<uint32_t>{});
    }
}

// Display list, switch done, switch refused, settings, a video fallback notice and an unknown
// packet each produce exactly one reported line, and none of them throws.
TEST(ViewerScreen, ReportsDisplayAndSettingsPacketsAndSkipsOthers) {
    std::vector<std::string> lines;
    ViewerSession viewer(offline(), [&](const ViewerEvent& e) { lines.push_back(e.json()); });
    DisplayPacket list;
    list.kind = DisplayPacketKind::kList;
    list.displayIndex = 1;
    // The fields of each entry, as the checks read them back: index, width, height, primary.
    list.entries = {{0, 1920, 1080, true}, {1, 1280, 1024, false}};
    DisplayPacket done;
    done.kind = DisplayPacketKind::kSwitchDone;
    done.displayIndex = 1;
    done.request = 3;
    done.firstFrame = 77;
    DisplayPacket refused;
    refused.kind = DisplayPacketKind::kSwitchRefused;
    refused.displayIndex = 5;
    refused.request = 4;
    viewer.handleScreenMessage(buildDisplayPacket(list));
    viewer.handleScreenMessage(buildDisplayPacket(done));
    viewer.handleScreenMessage(buildDisplayPacket(refused));
    viewer.handleScreenMessage(buildScreenSettings({2, 0, 3, 1080}));
    VideoControl notice;  // the host left the generation-5 stream
    notice.kind = kVideoControlFallback;
    notice.epoch = kVideoFallbackEpoch;
    notice.protocol = std::string(kVideoProtocolQbs4);
    notice.reason = 5;
    viewer.handleScreenMessage(buildVideoControl(notice));
    // Two bytes with an unknown leading tag are skipped, not refused; the event names their
    // leading bytes, in \x escapes, as the magic.
    viewer.handleScreenMessage(Bytes{0x01, '"'});

    ASSERT_EQ(lines.size(), 6u);
    const Json listed = parseJson(lines[0]);
    EXPECT_EQ(text(member(listed, "event"), 32), "display_list");
    EXPECT_EQ(integer(member(listed, "selected")), 1);
    const Json& displays = member(listed, "displays");
    ASSERT_EQ(displays.items.size(), 2u);
    EXPECT_EQ(integer(member(displays.items[1], "width")), 1280);
    EXPECT_TRUE(boolean(member(displays.items[0], "primary")));
    const Json switched = parseJson(lines[1]);
    EXPECT_EQ(text(member(switched, "event"), 32), "display_switch_done");
    EXPECT_EQ(integer(member(switched, "request")), 3);
    EXPECT_EQ(integer(member(switched, "firstFrame")), 77);
    EXPECT_EQ(text(member(parseJson(lines[2]), "event"), 32), "display_switch_refused");
    const Json settings = parseJson(lines[3]);
    EXPECT_EQ(integer(member(settings, "quality")), 3);
    EXPECT_EQ(integer(member(settings, "heightCap")), 1080);
    EXPECT_EQ(text(member(parseJson(lines[4]), "event"), 32), "video_fallback");
    EXPECT_EQ(integer(member(parseJson(lines[4]), "reason")), 5);
    EXPECT_EQ(text(member(parseJson(lines[5]), "magic"), 16), "\\x01\\x22");
}

// ---- Against the broker ------------------------------------------------------------------------

class ViewerBroker : public ::testing::Test {
protected:
    // One identity for the whole suite. It is static so that the signer lambda in connectHost,
    // which captures nothing, can still reach it.
    static void SetUpTestSuite() { identity_ = new Identity(); }
    static void TearDownTestSuite() {
        delete identity_;
        identity_ = nullptr;
    }

    // Each test gets its own broker process on a free loopback port, with the test controls
    // enabled. The constructor saves the broker's certificate, registers a host lease signed with
    // the suite identity and keeps the host locator the viewer will ask for. dir_ is declared
    // before broker_, so the folder outlives the broker process.
    ViewerBroker() : broker_({"--listen", "127.0.0.1:0", "--test-controls", "--quiet"}) {
        caFile_ = dir_.file("ca.pem");
        // The same CA file is trusted by the host client here and by every viewer through
        // options().
        std::ofstream(caFile_) << broker_.certificatePem();
        host_ = std::make_unique<BrokerClient>(broker_.httpsUrl(), false);
        host_->setExtraTrustAnchors(caFile_);
        const Json lease = host_->request(
            "/api/host-leases", JsonWriter()
                                    .str("publicKeyFingerprint", identity_->fingerprint())
                                    .str("clientRateKey", "")
                                    .str("temporaryHostPublicKeySpki", identity_->publicKeySpki())
                                    .done());
        // The lease is set before decide and connectHost make their copies of host_.
        host_->setLease(token(member(lease, "leaseId"), 256),
                        token(member(lease, "leaseToken"), 256));
        locator_ = text(member(lease, "hostLocator"), 64);
    }

    // A viewer pointed at this broker and host, trusting its certificate and using the identity's
    // password, so the host's proof check can succeed.
    ViewerOptions options() const {
        ViewerOptions o;
        o.brokerUrl = broker_.httpsUrl();
        o.caFile = caFile_;
        o.hostId = locator_;
        o.password = identity_->password();
        return o;
    }

    // Uses the broker's plain HTTP test endpoint. The ASSERT only leaves this helper, so callers
    // go on after a failed control.
    void control(const std::string& path, const std::string& body) {
        ASSERT_EQ(httpRequest(broker_.httpUrl() + "/api/test/" + path, body, {}, "").status, 200);
    }

    // The host's side of the decision: waits for the one pending request, checks its password
    // proof (handing back the operator key commitment), calls `beforeDecision` and answers it.
    struct Decided {
        bool proofValid = false;
        std::string commitment;
        Json request;
        std::string sessionId;
    };
    // Runs on its own thread so the viewer's blocking requestAccess can proceed meanwhile. It
    // polls up to 400 times with 50 ms between polls, about 20 s in all. If no request shows up,
    // the result has no request and proofValid stays false. An approval grants `capabilities` with
    // settings on and display switching off; a denial grants 0.
    std::future<Decided> decide(bool approve, uint32_t capabilities,
                                std::function<void()> beforeDecision = {}) {
        return std::async(std::launch::async, [this, approve, capabilities, beforeDecision] {
            Decided out;
            // A copy of the host client of this thread's own, so the test thread and this thread
            // never call the same BrokerClient.
            BrokerClient host(*host_);
            for (int i = 0; i < 400; ++i) {
                const Json pending = host.request("/api/host-requests");
                if (!pending.items.empty()) {
                    out.request = pending.items.front();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The request is still not an object when nothing arrived in time.
            if (out.request.kind != JsonKind::Object)
                return out;
            // Besides checking the proof, this fills in the operator key commitment that
            // connectHost later gives the host's handshake.
            out.proofValid =
                verifyUnattendedAuthentication(*identity_, out.request, locator_, &out.commitment);
            const std::string id = text(member(out.request, "requestId"), 256);
            // Runs after the request has been seen and before it is answered; the refusal test
            // advances a manual clock here so the viewer can report that nobody answered.
            if (beforeDecision)
                beforeDecision();
            const Json decision = host.request(
                "/api/host-requests/" + id + "/decision",
                approve
                    ? JsonWriter()
                          .flag("approve", true)
                          .num("approvedCapabilities", capabilities)
                          .flag("screenSettings", true)
                          .flag("displaySwitch", false)
                          .done()
                    : JsonWriter().flag("approve", false).num("approvedCapabilities", 0).done());
            // Only an approval carries a session ID.
            if (approve)
                out.sessionId = token(member(decision, "sessionId"), 256);
            return out;
        });
    }

    // The host's transport (role 1) for the decided session, connecting while the viewer does.
    std::future<std::shared_ptr<Transport>> connectHost(const Decided& decided, uint32_t mode,
                                                        ::qb::test::Collector& received) {
        // The host's managed-handshake context: its public key, the commitment taken from the
        // viewer's proof, and a signer backed by the suite identity.
        auto context = std::make_shared<ManagedAuthContext>();
        context->hostIdentityPublicKey = identity_->publicKeySpki();
        context->operatorKeyCommitment = decided.commitment;
        context->signer = [](ByteView data) { return identity_->sign(data); };
        // hostBrokers_ keeps each client alive for the fixture's lifetime, so the reference
        // captured by the async task stays valid after this function returns; unique_ptr also
        // keeps it in place when the vector grows.
        hostBrokers_.push_back(std::make_unique<BrokerClient>(*host_));
        BrokerClient& broker = *hostBrokers_.back();
        broker.managedAuth = context;
        // `received` is captured by reference, so the caller's Collector must outlive the returned
        // future and the transport.
        return std::async(std::launch::async, [this, &broker, &received, decided, mode] {
            return Transport::connect(broker, decided.sessionId, 1, received.function(), cancel_,
                                      true, 1, mode);
        });
    }

    static Identity* identity_;
    TempDir dir_;
    BrokerProcess broker_;
    std::string caFile_;
    std::unique_ptr<BrokerClient> host_;
    std::string locator_;
    std::vector<std::unique_ptr<BrokerClient>> hostBrokers_;
    // Given to every host Transport::connect made by this fixture.
    std::atomic<bool> cancel_{false};
};

Identity* ViewerBroker::identity_ = nullptr;

// Each mode pair runs the whole flow: request, approval, connection, screen packets, the viewer's
// settings request, a refused display switch and the host closing the channel. `direct` is what
// the host transport must report about its path.
TEST_F(ViewerBroker, ApprovedSessionCarriesTheScreenBothWays) {
    // The viewer's mode and the host's: the relays, the direct paths, the race won by the direct
    // path, and the fallback to the WebSocket relay.
    struct Modes {
        uint32_t viewer;
        uint32_t host;
        bool direct;
    };
    for (const Modes modes : {Modes{4, 4, false}, Modes{1, 1, false}, Modes{2, 2, true},
                              Modes{3, 3, true}, Modes{0, 3, true}, Modes{11, 1, false}}) {
        const uint32_t mode = modes.host;
        SCOPED_TRACE(::testing::Message() << modes.viewer << "/" << modes.host);
        ViewerOptions o = options();
        // Three capabilities, quality 2 and a switch to display 1 are requested, while decide
        // grants 1 and withholds display switching; the later checks rest on that gap.
        o.capabilities = 3;
        o.transportMode = modes.viewer;
        o.allowLoopback = true;
        o.quality = 2;
        o.switchDisplay = 1;
        std::vector<EventKind> seen;
        ViewerSession viewer(o, [&](const ViewerEvent& e) { seen.push_back(e.kind); });
        // The host's side is started first, because requestAccess blocks until the request is
        // decided.
        auto decided = decide(true, 1);
        viewer.requestAccess();
        const Decided host = decided.get();

        // The proof carries the password and commits to the key the viewer's handshake uses.
        EXPECT_TRUE(host.proofValid);
        EXPECT_EQ(integer(member(host.request, "requestedCapabilities")), 3);
        EXPECT_TRUE(boolean(member(host.request, "screenSettings")));
        EXPECT_TRUE(boolean(member(host.request, "displaySwitch")));
        EXPECT_EQ(viewer.sessionId(), host.sessionId);
        EXPECT_EQ(viewer.grantedCapabilities(), 1u);
        EXPECT_TRUE(viewer.granted("screenSettings"));
        EXPECT_FALSE(viewer.granted("displaySwitch"));
        // So far only waiting and approved, in that order, have been reported.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], EventKind::kWaiting);
        EXPECT_EQ(seen[1], EventKind::kApproved);

        // The test plays the host's transport; the handshake holds only with that commitment.
        ::qb::test::Collector fromViewer;
        // The host connects on another thread while the viewer connects here; each side needs the
        // other to finish.
        auto hostSide = connectHost(host, mode, fromViewer);
        viewer.connect();
        const std::shared_ptr<Transport> hostTransport = hostSide.get();
        EXPECT_EQ(hostTransport->direct(), modes.direct);

        constexpr uint32_t W = 40;
        constexpr uint32_t H = 30;
        const std::vector<uint32_t> px = picture(W, H, 5);
        hostTransport->send(buildScreenSettings({2, 0, 3, 0}), 1);
        hostTransport->send(fullFrame(1, W, H, px), 1);
        hostTransport->send(buildCursorPacket(2, 2, W, H, 3, 4, true), 1);

        std::vector<ViewerEvent> events;
        // The callback returns false on the cursor, the third event, which stops run with
        // kStopped.
        const auto end = viewer.run(
            [&](const ViewerEvent& e) {
                events.push_back(e);
                return e.kind != EventKind::kCursor;
            },
            std::chrono::seconds(30));
        EXPECT_EQ(end, ViewerSession::End::kStopped);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0].kind, EventKind::kScreenSettings);
        EXPECT_EQ(events[1].kind, EventKind::kFrame);
        EXPECT_EQ(viewer.canvas().pixels, px);

        // After the first frame the viewer asked for quality 2, keeping the host's cap.
        ASSERT_TRUE(fromViewer.waitFor(1, std::chrono::seconds(30)));
        const auto received = fromViewer.take();
        EXPECT_EQ(received[0].channel, 1);
        EXPECT_EQ(parseScreenSettings(received[0].bytes), (ScreenSettings{1, 1, 2, 0}));

        // Display switching was not granted: the list makes the requested switch a refusal.
        DisplayPacket list;
        list.entries = {{0, W, H, true}, {1, W, H, false}};
        hostTransport->send(buildDisplayPacket(list), 1);
        FailureKind kind = FailureKind::kFailed;
        EXPECT_EQ(failureOf([&] { viewer.run({}, std::chrono::seconds(30)); }, &kind),
                  "the host did not grant display switching");
        EXPECT_EQ(kind, FailureKind::kDenied);

        // The host ending the screen channel ends the viewer's run.
        hostTransport->closeChannel(1);
        // Closing channel 1 from the host ends the next run with kClosed and a closed event.
        EXPECT_EQ(viewer.run({}, std::chrono::seconds(30)), ViewerSession::End::kClosed);
        EXPECT_EQ(viewer.events().back().kind, EventKind::kClosed);
        // Each mode pair gets a fresh viewer and host transport on the same broker.
        hostTransport->close();
    }
}

// A window sends screen settings and display switches from its own threads while run() serves
// the screen channel (and answers the host there): every request reaches the host with a number
// of its own, the numbers in the order they arrive.
TEST_F(ViewerBroker, RequestsFromSeveralThreadsWhileRunningAreNumberedOnceInOrder) {
    ViewerOptions o = options();
    o.allowLoopback = true;
    ViewerSession viewer(o);
    auto decided = decide(true, 1);
    viewer.requestAccess();
    const Decided host = decided.get();
    ::qb::test::Collector fromViewer;
    // The host's transport uses mode 4, as in the other single-mode tests.
    auto hostSide = connectHost(host, 4, fromViewer);
    viewer.connect();
    const std::shared_ptr<Transport> hostTransport = hostSide.get();

    // Senders: one offer thread plus two settings threads and two switch threads, 12 messages
    // each. The viewer then owes the host 24 settings requests, 24 switch requests and 12
    // declines, which is 60 = 5 × kEach.
    constexpr uint32_t kEach = 12;
    // A failure in any thread is the test's failure, not the process's end.
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    // Wraps a thread body so that an exception is recorded under the mutex; an exception escaping
    // a std::thread would call std::terminate.
    const auto guarded = [&](std::function<void()> body) {
        return [&failuresMutex, &failures, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                std::lock_guard lock(failuresMutex);
                failures.push_back(e.what());
            }
        };
    };
    // run serves the channel for up to 60 s; viewer.close() ends it.
    std::thread running(guarded([&] { viewer.run({}, std::chrono::seconds(60)); }));
    std::vector<std::thread> senders;
    // The host offers the adaptive stream meanwhile: run() declines it on the same channel.
    senders.emplace_back(guarded([&] {
        VideoControl offer;
        offer.kind = kVideoControlOffer;
        offer.epoch = kVideoStreamEpoch;
        offer.protocol = std::string(kVideoProtocolQbs5);
        offer.profile = std::string(kVideoProfileAdaptive);
        for (uint32_t i = 0; i < kEach; ++i)
            hostTransport->send(buildVideoControl(offer), 1);
    }));
    for (int twice = 0; twice < 2; ++twice) {
        senders.emplace_back(guarded([&] {
            for (uint32_t i = 0; i < kEach; ++i)
                viewer.sendScreenSettings(1 + i % 4, 0);
        }));
        senders.emplace_back(guarded([&] {
            for (uint32_t i = 0; i < kEach; ++i)
                viewer.requestDisplaySwitch(i % 2);
        }));
    }
    for (std::thread& sender : senders)
        sender.join();
    // The wait comes before close so that messages still in flight are not cut off. The result is
    // asserted only after running is joined, because an early return with a joinable thread would
    // terminate the process.
    const bool allArrived = fromViewer.waitFor(5 * kEach, std::chrono::seconds(60));
    viewer.close();
    running.join();
    EXPECT_EQ(failures, std::vector<std::string>());
    ASSERT_TRUE(allArrived);

    std::vector<uint32_t> settingsNumbers;
    std::vector<uint32_t> switchNumbers;
    size_t declines = 0;
    // Messages are sorted by their four-byte tag; any other message must be the viewer's decline,
    // a video control request.
    for (const auto& message : fromViewer.take()) {
        ASSERT_EQ(message.channel, 1);
        const ByteView bytes(message.bytes);
        if (std::memcmp(bytes.data(), "QBQ1", 4) == 0) {
            settingsNumbers.push_back(parseScreenSettings(bytes).request);
        } else if (std::memcmp(bytes.data(), "QBM1", 4) == 0) {
            switchNumbers.push_back(parseDisplayPacket(bytes).request);
        } else {
            EXPECT_EQ(parseVideoControl(bytes).kind, kVideoControlRequest);
            ++declines;
        }
    }
    // Each kind is numbered from 1 on its own, so both sequences must be exactly 1..24; a repeat,
    // a gap or a swap breaks the equality.
    std::vector<uint32_t> expected(2 * kEach);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(settingsNumbers, expected);
    EXPECT_EQ(switchNumbers, expected);
    EXPECT_EQ(declines, kEach);
    hostTransport->close();
}

TEST_F(ViewerBroker, RefusalsAreReportedWithTheirReason) {
    // `message` is compared as a prefix, because some refusals go on with details, such as the
    // broker's URL.
    struct Case {
        const char* name;
        std::function<void(ViewerOptions&)> setUp;
        bool hostDenies;
        FailureKind kind;
        std::string message;  // the start of it
    };
    // Given only to the unanswered case, whose host advances it by kHostConsentTimeoutMs before
    // denying; for the other denial case the advance does not matter, because that viewer keeps
    // its own clock.
    ManualClock clock;
    const Case cases[] = {
        {"denied by the host", [](ViewerOptions&) {}, true, FailureKind::kDenied,
         "the host denied the request (a wrong password, capabilities the host does not offer, "
         "or the person at the host declined)"},
        // The host declines by itself once its user has not answered for 45 s.
        {"unanswered at the host", [&](ViewerOptions& o) { o.clock = &clock; }, true,
         FailureKind::kDenied, "nobody at the host answered the request within 45 s"},
        {"no decision in the time allowed", [](ViewerOptions& o) { o.decisionWaitMs = 300; }, false,
         FailureKind::kDenied, "no decision from the host within the time allowed"},
        {"unknown host", [](ViewerOptions& o) { o.hostId = "999-999-999"; }, false,
         FailureKind::kBrokerRefused, "host 999-999-999 not found"},
        {"not a host ID", [](ViewerOptions& o) { o.hostId = "../api"; }, false,
         FailureKind::kFailed, "host ID must be digits"},
        {"broker not trusted", [](ViewerOptions& o) { o.caFile.clear(); }, false,
         FailureKind::kBrokerRefused, "the broker's certificate at https://"},
        {"no password", [](ViewerOptions& o) { o.password.clear(); }, false, FailureKind::kFailed,
         "host " + locator_ + " needs a password"},
        {"broker refuses the request",
         [this](ViewerOptions&) {
             // Injects one HTTP 429 for the viewer's next POST to /api/viewer/requests.
             control("faults", JsonWriter()
                                   .str("method", "POST")
                                   .str("path", "/api/viewer/requests")
                                   .num("status", 429)
                                   .str("title", "too_many_requests")
                                   .num("times", 1)
                                   .done());
         },
         false, FailureKind::kBrokerRefused,
         "broker refused the session request: HTTP 429 too_many_requests"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerOptions o = options();
        c.setUp(o);
        std::future<Decided> decided;
        if (c.hostDenies)
            decided = decide(false, 0, [&] { clock.advance(kHostConsentTimeoutMs); });
        ViewerSession viewer(o);
        FailureKind kind = FailureKind::kFailed;
        const std::string message = failureOf([&] { viewer.requestAccess(); }, &kind);
        // Compares only the leading c.message.size() characters; the full message is printed on a
        // mismatch.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_EQ(kind, c.kind);
        if (c.hostDenies) {
            // Even a denial must come after a valid proof: the refusal is the host's answer, not a
            // bad password.
            EXPECT_TRUE(decided.get().proofValid);
        }
    }
}

// The waiting event starts a thread that closes the session. requestAccess must then fail with
// kCancelled, and the broker must hold no pending request, so the request was withdrawn.
TEST_F(ViewerBroker, CloseWhileWaitingWithdrawsTheRequest) {
    std::unique_ptr<ViewerSession> viewer;
    std::thread closer;
    // viewer is assigned before requestAccess runs, so the closer thread's viewer->close() reaches
    // the live session.
    viewer = std::make_unique<ViewerSession>(options(), [&](const ViewerEvent& e) {
        if (e.kind == EventKind::kWaiting)
            closer = std::thread([&] { viewer->close(); });
    });
    FailureKind kind = FailureKind::kFailed;
    EXPECT_EQ(failureOf([&] { viewer->requestAccess(); }, &kind), "cancelled");
    // Joinable only if the waiting event came and started the closer.
    ASSERT_TRUE(closer.joinable());
    closer.join();
    EXPECT_EQ(kind, FailureKind::kCancelled);
    EXPECT_TRUE(host_->request("/api/host-requests").items.empty());
}

// ---- The program -------------------------------------------------------------------------------

struct ProgramRun {
    // Stays -1 when the spawn fails or the program does not exit normally.
    int status = -1;
    std::string out;
    std::string err;
};

// Spawns QB_VIEWER_PATH with stdout and stderr written to files in a temporary folder, waits for
// it to exit, then reads both files. The environment is the given entries followed by the test's
// own, minus QB_VIEWER_PASSWORD and QUILLBEAM_BROKER_CA_FILE, so only the caller can supply those
// two.
ProgramRun runViewer(std::vector<std::string> arguments,
                     const std::vector<std::string>& environment) {
    TempDir dir;
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // argv[0] is also the path posix_spawn runs; posix_spawn, unlike posix_spawnp, does no PATH
    // search.
    arguments.insert(arguments.begin(), QB_VIEWER_PATH);
    std::vector<char*> argv;
    // The pointers lead into `arguments`, which outlives the spawn.
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(environment);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // rfind with position 0 matches only at the start, so this is a prefix test.
        if (entry.rfind("QB_VIEWER_PASSWORD=", 0) != 0 &&
            entry.rfind("QUILLBEAM_BROKER_CA_FILE=", 0) != 0)
            envText.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ProgramRun run;
    // If the spawn fails, status stays -1 and the output strings come from files that may not
    // exist.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A program ended by a signal counts as -1, never as an exit status.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Reads a whole file; a file that cannot be opened gives an empty string.
    const auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

// Every bad usage must exit with 2, write exactly one error line to stderr and nothing to stdout;
// --help exits with 0 and prints the usage on stdout.
TEST(ViewerProgram, RefusesBadUsage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {{}, "qb-viewer: --host-id is required (see --help)\n"},
        {{"--host-id", "1", "--quality", "5"},
         "qb-viewer: --quality must be 1 to 4 (see --help)\n"},
        {{"--host-id", "1", "--height-cap", "900"},
         "qb-viewer: --height-cap must be 0, 720, 1080 or 1440 (see --help)\n"},
        {{"--host-id", "1", "--frames"}, "qb-viewer: --frames needs a value (see --help)\n"},
        {{"--host-id", "1", "--duration", "-1"},
         "qb-viewer: --duration needs a positive number of seconds (see --help)\n"},
        {{"--host-id=1", "--bogus"}, "qb-viewer: unknown option --bogus (see --help)\n"},
        {{"--host-id", "1", "--capabilities", "3", "--input", "click left;\nmove 0.5 2"},
         "qb-viewer: input script, line 2, column 10: '2' is not a fraction from 0 to 1 (see "
         "--help)\n"},
        {{"--host-id", "1", "--input", "click left"},
         "qb-viewer: --input needs control in --capabilities (for example 3) (see --help)\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = runViewer(c.arguments, {});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
    }
    const ProgramRun help = runViewer({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: qb-viewer --host-id ID"), std::string::npos);
}

// A program run with --frames 2 gets a settings packet and a full frame, answers with its own
// settings request, then gets a partial frame. It may not exit at two frames until the host
// answers that request. The patch at (20,12) ends exactly at the 24×16 corner.
TEST_F(ViewerBroker, ProgramFollowsTheScreenUntilItHasEnoughFrames) {
    auto decided = decide(true, 1);
    const std::string snapshot = dir_.file("screen.png");
    auto program = std::async(std::launch::async, [&] {
        return runViewer({"--broker", broker_.httpsUrl(), "--ca-file", caFile_, "--host-id",
                          locator_, "--password", identity_->password(), "--frames", "2",
                          "--quality", "2", "--snapshot", snapshot, "--duration", "60"},
                         {});
    });
    const Decided host = decided.get();
    ASSERT_TRUE(host.proofValid);
    ::qb::test::Collector fromViewer;
    const std::shared_ptr<Transport> hostTransport = connectHost(host, 4, fromViewer).get();

    constexpr uint32_t W = 24;
    constexpr uint32_t H = 16;
    std::vector<uint32_t> px = picture(W, H, 6);
    hostTransport->send(buildScreenSettings({2, 0, 3, 0}), 1);
    hostTransport->send(fullFrame(1, W, H, px), 1);
    ASSERT_TRUE(fromViewer.waitFor(1, std::chrono::seconds(30)));
    EXPECT_EQ(parseScreenSettings(fromViewer.take()[0].bytes), (ScreenSettings{1, 1, 2, 0}));
    // Two frames have arrived, but the program waits for the answer to its request.
    const std::vector<uint32_t> patch = picture(4, 4, 7);
    const EncodedTile tile = encode(patch, 4, {20, 12, 4, 4}, TileCodec::kPng);
    hostTransport->send(buildFramePacket(FrameType::kPartial, 2, 2, W, H, std::span(&tile, 1)), 1);
    // After 300 ms the program must still be running, although two frames have arrived.
    EXPECT_EQ(program.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The host's answer to the program's request, after which the program can end with status 0.
    hostTransport->send(buildScreenSettings({2, 1, 2, 0}), 1);

    const ProgramRun run = program.get();
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> kinds;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        kinds.push_back(text(member(parseJson(line), "event"), 32));
    const std::vector<std::string> expected = {"waiting_for_approval", "approved", "connected",
                                               "screen_settings",      "frame",    "frame",
                                               "screen_settings"};
    EXPECT_EQ(kinds, expected) << run.out;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            px[(12 + y) * W + 20 + x] = patch[y * 4 + x];
    EXPECT_EQ(readPng(snapshot).pixels, px);
    // The password was given on the command line but must never appear in the events.
    EXPECT_EQ(run.out.find(identity_->password()), std::string::npos);
    hostTransport->close();
}

// The password and the CA file reach the program only through the environment. A denial must exit
// with 3, write exactly two stderr lines and two JSON lines, and the error's code must match the
// exit status.
TEST_F(ViewerBroker, ProgramReportsADenialAndNeverShowsThePassword) {
    auto decided = decide(false, 0);
    const ProgramRun run = runViewer(
        {"--broker", broker_.httpsUrl(), "--host-id", locator_},
        {"QB_VIEWER_PASSWORD=" + identity_->password(), "QUILLBEAM_BROKER_CA_FILE=" + caFile_});
    EXPECT_TRUE(decided.get().proofValid);
    EXPECT_EQ(run.status, 3);
    const std::string denied =
        "the host denied the request (a wrong password, capabilities the host does not offer, or "
        "the person at the host declined)";
    EXPECT_EQ(run.err, "qb-viewer: waiting for approval\nqb-viewer: " + denied + "\n");
    std::istringstream lines(run.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(text(member(parseJson(line), "event"), 32), "waiting_for_approval");
    ASSERT_TRUE(std::getline(lines, line));
    const Json error = parseJson(line);
    EXPECT_EQ(text(member(error, "event"), 32), "error");
    EXPECT_EQ(integer(member(error, "code")), 3);
    EXPECT_EQ(text(member(error, "message"), 256), denied);
    EXPECT_FALSE(std::getline(lines, line));
    EXPECT_EQ(run.out.find(identity_->password()), std::string::npos);
    EXPECT_EQ(run.err.find(identity_->password()), std::string::npos);

    // A broker that is not there.
    const ProgramRun unreachable =
        runViewer({"--broker", "http://127.0.0.1:1", "--host-id", locator_, "--password", "x"}, {});
    EXPECT_EQ(unreachable.status, 4);
    EXPECT_EQ(unreachable.err.rfind("qb-viewer: broker unreachable at http://127.0.0.1:1", 0), 0u)
        << unreachable.err;
}

// --duration counts from the start: it also bounds the wait for the host's decision.
TEST_F(ViewerBroker, ProgramDurationBoundsTheWaitForApproval) {
    // No decide() runs here, so nobody answers, and one second of --duration ends the wait.
    const ProgramRun run = runViewer({"--broker", broker_.httpsUrl(), "--ca-file", caFile_,
                                      "--host-id", locator_, "--password", "x", "--duration", "1"},
                                     {});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("no decision from the host within the time allowed"), std::string::npos)
        << run.err;
    EXPECT_TRUE(host_->request("/api/host-requests").items.empty());  // withdrawn
}

// The host ending the session is the end of a run without a frame goal, and a failure for one
// whose goal was not reached.
TEST_F(ViewerBroker, ProgramStatusWhenTheHostEndsTheSession) {
    struct Case {
        std::vector<std::string> goal;
        int status;
    };
    // No frame goal gives 0 when the host closes; a goal of 5 with one frame sent gives 1.
    for (const Case& c : {Case{{}, 0}, Case{{"--frames", "5"}, 1}}) {
        SCOPED_TRACE(c.status);
        auto decided = decide(true, 1);
        auto program = std::async(std::launch::async, [&] {
            std::vector<std::string> arguments = {"--broker",   broker_.httpsUrl(),   "--ca-file",
                                                  caFile_,      "--host-id",          locator_,
                                                  "--password", identity_->password()};
            arguments.insert(arguments.end(), c.goal.begin(), c.goal.end());
            return runViewer(arguments, {});
        });
        const Decided host = decided.get();
        ASSERT_TRUE(host.proofValid);
        ::qb::test::Collector fromViewer;
        const std::shared_ptr<Transport> hostTransport = connectHost(host, 4, fromViewer).get();
        hostTransport->send(fullFrame(1, 8, 8, picture(8, 8, 3)), 1);
        hostTransport->closeChannel(1);
        const ProgramRun run = program.get();
        EXPECT_EQ(run.status, c.status) << run.err;
        // Any error event in the output marks a failed run; it must appear exactly when the status
        // is not 0.
        const bool failed = run.out.find("\"event\":\"error\"") != std::string::npos;
        EXPECT_EQ(failed, c.status != 0) << run.out;
        hostTransport->close();
    }
}

}  // namespace
}  // namespace qb::viewer
