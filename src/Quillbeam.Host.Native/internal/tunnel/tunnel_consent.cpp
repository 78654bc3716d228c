#include "tunnel/tunnel_consent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace qb::tunnel {
namespace {

// One question on the user's screen at a time, whichever host or session asks.
std::atomic<bool> questionPending{false};

constexpr size_t kLargestLanguageFile = 32;
constexpr size_t kLargestEnvironmentValue = 32766;

std::string absoluteFolder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/' ||
        std::string_view(value).size() > kLargestEnvironmentValue) {
        return {};
    }
    return value;
}

std::string languageFile() {
    std::string base = absoluteFolder("XDG_DATA_HOME");
    if (base.empty()) {
        base = absoluteFolder("HOME");
        if (base.empty())
            return {};
        base += "/.local/share";
    }
    return base + "/Quillbeam/Languages/native-quick.json";
}

// The file's verdict: 1 English, 0 German, -1 none.
int storedChoice(const std::string& path) {
    if (path.empty())
        return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[kLargestLanguageFile + 1];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            content.assign(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (content == R"({"language":"en"})")
        return 1;
    if (content == R"({"language":"de"})")
        return 0;
    return -1;
}

bool displayLanguageIsEnglish() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr)
            continue;
        std::string_view locale(value);
        if (std::string_view(name) == "LANGUAGE")
            locale = locale.substr(0, locale.find(':'));
        while (!locale.empty() && std::isspace(static_cast<unsigned char>(locale.front())))
            locale.remove_prefix(1);
        if (locale.empty())
            continue;
        return !(locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'd' &&
                 std::tolower(static_cast<unsigned char>(locale[1])) == 'e');
    }
    return true;
}

}  // namespace

bool windowLanguageIsEnglish() {
    const int stored = storedChoice(languageFile());
    return stored >= 0 ? stored == 1 : displayLanguageIsEnglish();
}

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
        const auto ending = [&] { return stop.load() || (options.ending && options.ending()); };
        if (ending())
            return false;
        if (options.withoutAsking)
            return true;
        if (questionPending.exchange(true))
            throw std::runtime_error(kTunnelConsentUnavailable);
        struct Release {
            ~Release() { questionPending.store(false); }
        } release;
        const bool english = options.english ? options.english() : windowLanguageIsEnglish();
        std::unique_ptr<ConsentPrompt> prompt =
            options.ask ? options.ask(tunnelConsentQuestion(port, english)) : nullptr;
        if (!prompt)
            throw std::runtime_error(kTunnelConsentUnavailable);
        Clock& clock = *options.clock;
        const uint64_t asked = clock.nowMillis();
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
