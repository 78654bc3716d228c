// The JSON parser and writer on a ~200 KiB broker-like document, next to nlohmann::json doing the
// same work and a one-pass floor (UTF-8 validation of the same bytes). The document is generated
// deterministically so figures from different runs and machines compare.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"

namespace {

// The document stops growing near this size. Requests fill it to 90%, sessions to 200 bytes short,
// and then the closing member is added.
constexpr size_t kTargetBytes = 200 * 1024;

// A 64-bit linear congruential generator with fixed constants. The same seed always yields the
// same sequence, so the document is identical across runs.
class Lcg {
public:
    explicit Lcg(uint64_t seed) : state_(seed) {}
    uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // Returns the top 31 bits of the state, which vary more than the low bits of such a
        // generator.
        return static_cast<uint32_t>(state_ >> 33);
    }
    // Returns a value in [0, bound) by modulo, so bound must not be zero.
    uint32_t below(uint32_t bound) { return next() % bound; }

private:
    uint64_t state_;
};

std::string hex(Lcg& rng, size_t digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < digits; ++i)
        out += kDigits[rng.below(16)];
    return out;
}

// Produces text shaped like base64 of rawBytes bytes: four characters per full group of three,
// then two characters and "==" or three and "=" for a remainder of one or two. For 16 bytes that
// is 20 + 2 + 2 = 24 characters; for 256 bytes, 344.
std::string base64(Lcg& rng, size_t rawBytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < rawBytes / 3 * 4; ++i)
        out += kAlphabet[rng.below(64)];
    if (rawBytes % 3 == 1)
        out += std::string{kAlphabet[rng.below(64)], kAlphabet[rng.below(64)]} + "==";
    if (rawBytes % 3 == 2) {
        out += std::string{kAlphabet[rng.below(64)], kAlphabet[rng.below(64)],
                           kAlphabet[rng.below(64)]} +
               "=";
    }
    return out;
}

std::string token(Lcg& rng, size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += kAlphabet[rng.below(64)];
    return out;
}

// Builds a timestamp string with a random day from 1 to 28 and a random time of day, milliseconds
// included.
std::string utc(Lcg& rng) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "2024-06-%02uT%02u:%02u:%02u.%03u+00:00",
                  1 + rng.below(28), rng.below(24), rng.below(60), rng.below(60), rng.below(1000));
    return buffer;
}

void appendRequest(std::string& out, Lcg& rng, unsigned index) {
    static const char* const kNames[] = {
        R"(Operator \"Support\" Team)", R"(J\u00fcrgen M\u00fcller)", "Service desk 2nd level",
        R"(\u00c5sa \u00d6berg \u2013 IT)", R"(Helpdesk \ud83d\udee0 Night)"};
    static const char* const kNotes[] = {
        "", R"(Line one\nLine two\ttabbed)", R"(Path C:\\Users\\share\/docs)",
        "Requested from the web portal", R"(Price 12 \u20ac \ud83d\ude00)"};
    // Ranges from 1 to 31, so at least one of the five tag bits is set and the tags array is never
    // empty.
    const unsigned capabilities = 1 + rng.below(31);
    out += "{\"requestId\":\"req-" + hex(rng, 24) + "\"";
    out += ",\"leaseToken\":\"" + token(rng, 43) + "\"";
    out += ",\"viewerName\":\"" + std::string(kNames[rng.below(5)]) + "\"";
    out += ",\"requestedCapabilities\":" + std::to_string(capabilities);
    out += ",\"createdUnixMs\":" + std::to_string(1718000000000ULL + rng.next());
    out += ",\"expiresUtc\":\"" + utc(rng) + "\"";
    // Writes a number such as 0.4711e-2, with an exponent from 0 to 2, so the parsers also read
    // fractions with exponents.
    out +=
        ",\"score\":0." + std::to_string(rng.below(100000)) + "e-" + std::to_string(rng.below(3));
    out += ",\"approved\":" + std::string(rng.below(2) ? "true" : "false");
    out += ",\"previous\":null";
    out += ",\"unattendedAuthentication\":{\"scheme\":\"rsa-oaep-sha256\",\"keyId\":\"k-" +
           hex(rng, 16) + "\",\"nonce\":\"" + base64(rng, 16) + "\",\"proof\":\"" +
           base64(rng, 256) + "\"}";
    out += ",\"client\":{\"version\":\"1." + std::to_string(rng.below(9)) + "." +
           std::to_string(rng.below(30)) +
           "\",\"platform\":\"linux-x86_64\",\"locale\":\"de-DE\",\"addresses\":[\"192.168.1." +
           std::to_string(rng.below(255)) + "\",\"10.0." + std::to_string(rng.below(255)) + "." +
           std::to_string(rng.below(255)) + "\",\"fd00::" + hex(rng, 4) + "\"],\"ports\":[" +
           std::to_string(1024 + rng.below(60000)) + ",52755,443]}";
    out += ",\"tags\":[";
    for (unsigned bit = 0; bit < 5; ++bit) {
        static const char* const kTags[] = {"view", "control", "clipboard", "files", "tunnels"};
        if ((capabilities & (1u << bit)) == 0)
            continue;
        // A comma goes before every tag but the first, detected by whether the last character is
        // still the opening bracket.
        if (out.back() != '[')
            out += ',';
        out += '"' + std::string(kTags[bit]) + '"';
    }
    // Notes cycle by index rather than by the generator, so every fifth request carries the same
    // note.
    out += "],\"note\":\"" + std::string(kNotes[index % 5]) + "\"}";
}

// {"hostId":...,"requests":[...],"sessions":[...],"serverTimeUtc":...} of about kTargetBytes.
std::string makeBrokerDocument() {
    Lcg rng(0x5175696c6c6265ULL);
    std::string out = "{\"hostId\":\"" + hex(rng, 32) + "\",\"pollAfterMs\":350,\"requests\":[";
    // The size check comes before each request, so the last request can carry the text past 90% of
    // the target.
    for (unsigned i = 0; out.size() < kTargetBytes * 9 / 10; ++i) {
        if (i != 0)
            out += ',';
        appendRequest(out, rng, i);
    }
    out += "],\"sessions\":[";
    // Sessions continue until the text is within 200 bytes of the target, leaving room for the
    // closing serverTimeUtc member.
    for (unsigned i = 0; out.size() < kTargetBytes - 200; ++i) {
        if (i != 0)
            out += ',';
        out += "{\"sessionId\":\"s-" + hex(rng, 20) +
               "\",\"viewAllowed\":true,\"controlAllowed\":" + (rng.below(2) ? "true" : "false") +
               ",\"expiresUtc\":\"" + utc(rng) + "\",\"bytes\":" + std::to_string(rng.next()) + "}";
    }
    out += "],\"serverTimeUtc\":\"" + utc(rng) + "\"}";
    return out;
}

// Builds and checks the document once, on first use; later calls return the same string, so
// generation stays out of every timed loop.
const std::string& document() {
    static const std::string doc = [] {
        std::string text = makeBrokerDocument();
        // Both parsers must accept it, or the figures would measure failure paths.
        try {
            if (qb::parseJson(text).kind != qb::JsonKind::Object ||
                !nlohmann::json::parse(text).is_object()) {
                std::abort();
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "benchmark document rejected: %s\n", error.what());
            std::abort();
        }
        return text;
    }();
    return doc;
}

// Reports bytes processed as iterations times document length, so the library prints throughput;
// the document size also appears as a counter.
void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(document().size()));
    state.counters["doc_bytes"] = static_cast<double>(document().size());
}

// The floor is one validating pass over the same bytes, with no tree built.
void BM_FloorValidateUtf8(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state)
        benchmark::DoNotOptimize(qb::isValidUtf8(doc));
    setBytes(state);
}

void BM_QbParse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        qb::Json value = qb::parseJson(doc);
        // DoNotOptimize keeps the result in use, so the compiler cannot drop the parse.
        benchmark::DoNotOptimize(value);
    }
    setBytes(state);
}

void BM_QbParseSerialize(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        // Parses and writes back in one iteration; the gap to BM_QbParse is the writer's cost.
        std::string text = qb::serializeJson(qb::parseJson(doc));
        benchmark::DoNotOptimize(text);
    }
    setBytes(state);
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(value);
    }
    setBytes(state);
}

void BM_NlohmannParseDump(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        // Does the same work as BM_QbParseSerialize, so the two figures compare directly.
        std::string text = nlohmann::json::parse(doc).dump();
        benchmark::DoNotOptimize(text);
    }
    setBytes(state);
}

}  // namespace

// Registered in this order, which is also the order of the report.
BENCHMARK(BM_FloorValidateUtf8);
BENCHMARK(BM_QbParse);
BENCHMARK(BM_QbParseSerialize);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_NlohmannParseDump);

// Supplies main, which runs the registered benchmarks and takes the library's command-line
// options.
BENCHMARK_MAIN();
