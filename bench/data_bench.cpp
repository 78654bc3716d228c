// The file manager's listing of a folder of 100,000 files (time to the first page and to the whole
// listing paged through), and the data channel's cost per message on the relay: a request and its
// answer through a host DataSession, beside a bare echo of a message of the same size on channel
// 3 through the same transports (a host thread sending each message back). A timed program.
//
// usage: data_bench [files, default 100000] [round trips, default 200]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_client/broker_client.h"
#include "channel/managed_handshake.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "data/data_session.h"
#include "files/listing.h"
#include "temp_folder.h"
#include "transport/transport.h"
#include "viewer_api.h"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

// Returns the elapsed time as a fraction of a millisecond, so sub-millisecond round trips on the
// relay keep their precision.
double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's vector alone. For an even count it
// picks the upper of the two middle values, e.g. index 100 of 200 round trips; for the five
// listing timings it picks index 2, the true middle.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- Listing
// --------------------------------------------------------------------------------------

void listingFigures(size_t files) {
    qb::testing::TempFolder folder;
    // Creates `files` empty files named file0.txt, file1.txt and so on. Each temporary ofstream
    // creates its file and closes it at the end of the statement.
    for (size_t i = 0; i < files; ++i)
        std::ofstream(folder / ("file" + std::to_string(i) + ".txt"));
    // The path is quoted as a JSON string, so the request text stays valid JSON whatever
    // characters the folder path holds.
    const std::string path = quoteJson(folder.path());
    std::vector<double> first;
    // Sends five requests without Offset or PageSize, each timed on its own. A reply without
    // "Error":null throws, which ends the whole run through the handler in main.
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const files::ListingReply reply = files::listDirectory("{\"Path\":" + path + "}");
        first.push_back(millisSince(start));
        if (reply.json.find("\"Error\":null") == std::string::npos)
            throw std::runtime_error(reply.json.substr(0, 200));
    }
    const auto start = Clock::now();
    size_t pages = 0;
    // Advances Offset by 500 until a reply no longer contains "HasMore":true. Every request counts
    // as a page, including the one whose reply stops the loop.
    for (size_t offset = 0;; offset += 500) {
        const files::ListingReply reply = files::listDirectory(
            "{\"Path\":" + path + ",\"Offset\":" + std::to_string(offset) + ",\"PageSize\":500}");
        ++pages;
        if (reply.json.find("\"HasMore\":true") == std::string::npos)
            break;
    }
    const double whole = millisSince(start);
    std::printf("Listing a folder of %zu files:\n", files);
    std::printf("  first page (400 entries, median of 5)  %8.1f ms\n", median(first));
    // Divides the whole time by the number of requests made, so the per-page figure includes the
    // final page.
    std::printf("  whole listing (%zu pages of 500)        %8.1f ms  (%.1f ms a page)\n", pages,
                whole, whole / static_cast<double>(pages));
}

// --- The relay --------------------------------------------------------------------------------

class BrokerChild {
public:
    // Starts the broker as a child process and learns its addresses from the first line it prints.
    // The child's stdout goes to a pipe, and the parent reads that line one byte at a time up to
    // the newline and parses it as JSON.
    BrokerChild() {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        // In the child, execv returns only on failure. _exit(127) then ends the child without
        // running exit handlers or flushing the stdio buffers copied from the parent.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const char* argv[] = {QB_BROKER_PATH,    "--listen", "127.0.0.1:0",
                                  "--test-controls", "--quiet",  nullptr};
            ::execv(QB_BROKER_PATH, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        // If the child ends before printing a newline, read returns 0 or less and the loop stops.
        // parseJson is then given whatever partial line was read.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        start_ = parseJson(line);
    }
    // Sends SIGTERM, then waits for the child so it does not remain as a zombie.
    ~BrokerChild() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The relay URL is the "httpUrl" member of the JSON line the broker printed at start.
    std::string url() const { return text(member(start_, "httpUrl"), 256); }

private:
    pid_t pid_ = -1;
    Json start_;
};

// Messages a side received, in order.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Bytes> messages;

    // Called from the transports' receive callbacks. notify_all wakes a pop that is waiting on
    // another thread.
    void push(ByteView message) {
        std::lock_guard lock(mutex);
        messages.emplace_back(message.begin(), message.end());
        changed.notify_all();
    }
    // Waits at most 20 seconds for a message and throws "no answer" otherwise, so a lost reply
    // ends the benchmark instead of hanging it. Messages come out in arrival order.
    Bytes pop() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return !messages.empty(); }))
            throw std::runtime_error("no answer");
        Bytes message = std::move(messages.front());
        messages.pop_front();
        return message;
    }
};

// Lets a DataSession send through a Transport. Every frame goes out on channel 3, and each
// delivery token the session confirms is passed on to the transport.
class HostLink : public data::DataLink {
public:
    explicit HostLink(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
    bool usable() const override { return transport_->usable(); }
    void send(ByteView frame) override { transport_->send(frame, 3); }
    void confirm(uint64_t token) override { transport_->confirmDelivery(token); }

private:
    std::shared_ptr<Transport> transport_;
};

// Owns both broker clients and both transports of one session. The transports' callbacks hold a
// raw pointer to it, so it sits behind a unique_ptr whose address does not move. `data` picks the
// route for host messages: null means the echo path through hostInbox, otherwise the DataSession
// it points at.
struct Pair {
    std::unique_ptr<BrokerClient> hostBroker;
    std::unique_ptr<BrokerClient> operatorBroker;
    std::shared_ptr<Transport> host;
    std::shared_ptr<Transport> operator_;
    Inbox hostInbox;      // raw mode: what the echo thread sends back
    Inbox operatorInbox;  // everything the host sent
    std::atomic<data::DataSession*> data{nullptr};
};

// A host and an operator transport for one approved session (view and files) over the relay.
std::unique_ptr<Pair> connectPair(const BrokerChild& broker, const Identity& identity) {
    auto pair = std::make_unique<Pair>();
    pair->hostBroker = std::make_unique<BrokerClient>(broker.url(), false);
    pair->operatorBroker = std::make_unique<BrokerClient>(broker.url(), false);
    BrokerClient& host = *pair->hostBroker;
    // The host side takes a lease for the identity's fingerprint and stores the lease id and token
    // on its client for its later requests.
    const Json lease =
        host.request("/api/host-leases", "{\"publicKeyFingerprint\":\"" + identity.fingerprint() +
                                             "\",\"clientRateKey\":\"\"}");
    host.setLease(text(member(lease, "leaseId"), 256), text(member(lease, "leaseToken"), 256));
    // A short-lived third client plays the viewer and asks for capabilities 9 at the lease's host
    // locator. The host approves exactly 9, and the decision yields the session id.
    BrokerClient viewer(broker.url(), false);
    const Json request =
        viewer.request("/api/viewer/requests",
                       "{\"hostLocator\":" + quoteJson(text(member(lease, "hostLocator"), 64)) +
                           ",\"requestedCapabilities\":9}");
    const Json decision =
        host.request("/api/host-requests/" + text(member(request, "requestId"), 256) + "/decision",
                     std::string("{\"approve\":true,\"approvedCapabilities\":9}"));
    const std::string sessionId = text(member(decision, "sessionId"), 256);
    // The operator client takes over using the viewer token from the request.
    viewer::actAsOperator(*pair->operatorBroker, text(member(request, "viewerToken"), 512));

    // One fresh key exchange links the two contexts. The host expects an operator key whose
    // SHA-256, in upper-case hex, matches the commitment; the operator expects the host identity's
    // fingerprint.
    const auto operatorExchange = Exchange::generate();
    auto hostContext = std::make_shared<ManagedAuthContext>();
    hostContext->hostIdentityPublicKey = identity.publicKeySpki();
    hostContext->operatorKeyCommitment = hexUpper(sha256(operatorExchange->publicKeySpki));
    // The signer captures identity by reference, so the Identity passed in must outlive the host
    // transport.
    hostContext->signer = [&identity](ByteView data) { return identity.sign(data); };
    auto operatorContext = std::make_shared<ManagedAuthContext>();
    operatorContext->exchange = operatorExchange;
    operatorContext->hostIdentityFingerprint = identity.fingerprint();
    host.managedAuth = hostContext;
    pair->operatorBroker->managedAuth = operatorContext;

    // A stop flag that is never set. It is static, so the reference stays valid after this
    // function returns.
    static const std::atomic<bool> never{false};
    Pair* raw = pair.get();
    // The operator connects on another thread while this thread connects the host, so both ends of
    // the session connect at the same time. The lambda captures sessionId by reference, which is
    // why get() is called before returning.
    auto operatorSide = std::async(std::launch::async, [&] {
        return Transport::connect(
            *raw->operatorBroker, sessionId, 9,
            [raw](uint8_t channel, ByteView message, uint64_t owed) {
                if (owed != 0)
                    raw->operator_->confirmDelivery(owed);
                if (channel == 3 && !message.empty())
                    raw->operatorInbox.push(message);
            },
            never, false, 2, 4);
    });
    pair->host = Transport::connect(
        host, sessionId, 9,
        [raw](uint8_t channel, ByteView message, uint64_t owed) {
            if (channel != 3 || message.empty())
                return;
            // With a DataSession set, the message and its delivery token go to it. Otherwise the
            // host confirms delivery itself and queues the message for the echo thread.
            if (data::DataSession* session = raw->data.load()) {
                session->receive(message, owed);
            } else {
                raw->host->confirmDelivery(owed);
                raw->hostInbox.push(message);
            }
        },
        never, false, 1, 4);
    pair->operator_ = operatorSide.get();
    return pair;
}

void relayFigures(size_t roundTrips) {
    // One broker serves both measurements, each on a session of its own from connectPair.
    BrokerChild broker;
    const Identity identity;
    qb::testing::TempFolder folder;
    // A request that the data channel answers without real file work: creating a folder that
    // exists.
    const std::string payload = "{\"SourcePath\":" + quoteJson(folder.path()) + ",\"Operation\":3}";

    // A bare echo of a message of the request's size on channel 3.
    std::vector<double> bare;
    {
        const auto pair = connectPair(broker, identity);
        std::atomic<bool> stop{false};
        // Sends each message the host received back on channel 3. pop throws after 20 seconds
        // without a message; the exception is swallowed, so the thread simply checks stop again.
        std::thread echo([&] {
            while (!stop.load()) {
                try {
                    const Bytes message = pair->hostInbox.pop();
                    pair->host->send(message, 3);
                } catch (const std::exception&) {
                }
            }
        });
        // Its length is kDataHeaderSize plus the payload's size, the same size the printout
        // reports for the data channel request. The content is filler.
        const Bytes message(data::kDataHeaderSize + payload.size(), 0x51);
        for (size_t i = 0; i < roundTrips; ++i) {
            const auto start = Clock::now();
            // Each round trip is timed from the operator's send until the echoed message is taken
            // from the operator's inbox.
            pair->operator_->send(message, 3);
            (void)pair->operatorInbox.pop();
            bare.push_back(millisSince(start));
        }
        stop.store(true);
        // Once stop is set, this extra message lets a waiting pop return at once instead of after
        // its 20-second timeout, so join does not wait that long.
        pair->hostInbox.push(message);  // wakes the echo thread
        echo.join();
    }

    // The same exchange as a data channel request and its OperationResult.
    std::vector<double> requests;
    {
        const auto pair = connectPair(broker, identity);
        data::DataSessionOptions options;
        options.capabilities = 9;
        // Capabilities 9 match what connectPair approved for the session.
        data::DataSession session(std::move(options));
        auto link = std::make_shared<HostLink>(pair->host);
        session.start(link);
        pair->data.store(&session);
        (void)pair->operatorInbox.pop();  // the capability announcement
        for (size_t i = 0; i < roundTrips; ++i) {
            // Each request gets a fresh GUID and a sequence number counting from 1. The answer
            // must carry the same GUID, so a reply to an earlier request raises "answer out of
            // order".
            const GuidBytes id = newGuid();
            const Bytes frame = data::buildDataFrame(data::DataType::kFileOperationRequest, id,
                                                     i + 1, asBytes(payload));
            const auto start = Clock::now();
            pair->operator_->send(frame, 3);
            const Bytes answer = pair->operatorInbox.pop();
            requests.push_back(millisSince(start));
            if (data::parseDataFrame(answer).id != id)
                throw std::runtime_error("answer out of order");
        }
        session.stop();
        // Locals are destroyed in reverse order, so session dies before pair. With the pointer
        // cleared first, a host message arriving in between takes the echo path instead of
        // reaching a destroyed DataSession.
        pair->data.store(nullptr);
    }
    std::printf(
        "\nOne request and its answer on channel 3 through the relay by UDP, medians of %zu:\n",
        roundTrips);
    std::printf("  bare echo of %zu bytes                    %8.3f ms\n",
                data::kDataHeaderSize + payload.size(), median(bare));
    std::printf("  data channel request (create an existing folder) %8.3f ms\n", median(requests));
    // The overhead is the difference of the two medians, not a median of per-trip differences.
    std::printf("  per-message overhead of the data channel %8.3f ms\n",
                median(requests) - median(bare));
}

}  // namespace

int main(int argc, char** argv) {
    // strtoul turns text that is not a number into 0.
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const size_t roundTrips = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    // Any failure, such as an error reply, a missing answer or a failed pipe, prints its message
    // and exits with status 1.
    try {
        listingFigures(files);
        relayFigures(roundTrips);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "data_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
