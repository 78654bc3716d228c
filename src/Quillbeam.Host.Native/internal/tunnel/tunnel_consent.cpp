/*
 * Builds the consent function that the accepting tunnel end calls with the hello's port. It
 * refuses once the stop flag or the ending check is set, and allows at once when asking is
 * switched off. Otherwise it shows a German or English question through the ask callback and polls
 * the prompt on the options' clock until it gets an answer, the session ends or 90 s pass. A
 * process-wide flag makes a second question fail while one is shown.
 */
#include "tunnel/tunnel_consent.h"

#include "core/window_language.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string_view>

namespace qb::tunnel {
namespace {

// One question on the user's screen at a time, whichever host or session asks.
std::atomic<bool> questionPending{false};

}  // namespace

ConsentQuestion tunnelConsentQuestion(uint16_t port, bool english) {
    const std::string number = std::to_string(port);
    ConsentQuestion question;
    if (english) {
        question.title = "Quillbeam tunnel";
        question.text = "An authenticated QB connection requests access to TCP port ";
        question.text += number;
        question.text += " on this computer. No screen will be transmitted. Allow tunnel?";
        question.yes = "Allow";
        question.no = "Deny";
    } else {
        question.title = "Quillbeam-Tunnel";
        question.text = "Eine authentisierte QB-Verbindung möchte auf TCP-Port ";
        question.text += number;
        question.text +=
            " dieses Rechners zugreifen. Es wird kein Bildschirm übertragen. "
            "Tunnel erlauben?";
        question.yes = "Erlauben";
        question.no = "Ablehnen";
    }
    return question;
}

ConsentFunction makeTunnelConsent(TunnelConsentOptions options) {
    return [options = std::move(options)](uint16_t port, const std::atomic<bool>& stop) {
        // Checked before asking, on every poll and again after a yes, so a session that ends while
        // the dialog is up never gets a tunnel.
        const auto ending = [&] { return stop.load() || (options.ending && options.ending()); };
        if (ending())
            return false;
        if (options.withoutAsking)
            return true;
        // exchange sets the flag and returns its old value: true means another question is already
        // on screen, so this one fails instead of waiting.
        if (questionPending.exchange(true))
            throw std::runtime_error(kTunnelConsentUnavailable);
        // Clears the flag on every exit from here on, including the throws below.
        struct Release {
            ~Release() { questionPending.store(false); }
        } release;
        const bool english = options.english ? options.english() : qb::windowLanguageIsEnglish();
        std::unique_ptr<ConsentPrompt> prompt =
            options.ask ? options.ask(tunnelConsentQuestion(port, english)) : nullptr;
        if (!prompt)
            throw std::runtime_error(kTunnelConsentUnavailable);
        Clock& clock = *options.clock;
        const uint64_t asked = clock.nowMillis();
        // Example: asked at 1,000 ms, the loop runs while now − 1,000 < 90,000, and each sleep
        // target min(now + 10, 91,000) stops at the limit.
        while (!ending() && clock.nowMillis() - asked < kConsentWaitMs) {
            switch (prompt->answer()) {
                case ConsentPrompt::Answer::kYes:
                    return !ending();
                case ConsentPrompt::Answer::kNo:
                    return false;
                case ConsentPrompt::Answer::kFailed:
                    throw std::runtime_error(kTunnelConsentUnavailable);
                case ConsentPrompt::Answer::kPending:
                    break;
            }
            // Never past the end of the wait, so that the answer "no" comes right at 90 s.
            clock.sleepUntilMicros(
                std::min(clock.nowMillis() + kConsentPollMs, asked + kConsentWaitMs) * 1000);
        }
        return false;  // unanswered in time, or the session ends: the dialog is withdrawn
    };
}

}  // namespace qb::tunnel
