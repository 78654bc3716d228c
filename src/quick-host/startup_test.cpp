/*
 * Runs createHostFromArguments over a table of command lines. Each case expects either a created
 * host (exit code 0, no message, a non-zero handle that is then destroyed) or exactly one message
 * with the product name as caption and the expected German text, plus exit code 2 and no handle. A
 * second test checks the default address and that both messages switch to English with setEnglish.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quillbeam/host.h"
#include "translation.h"

namespace qb::quick {
namespace {

struct Shown {
    QString caption;
    QString text;
};

TEST(CommandLine, NoneOrBrokerAndAddressElseAMessageAndExitCode2) {
    const QString usage =
        QStringLiteral("Aufruf: quillbeam-quick-host [--broker https://server:port]");
    const QString invalid = QStringLiteral("Eine gueltige HTTPS-Serveradresse ist erforderlich.");
    // An empty message marks a case where a host must be created.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        QString message;  // empty: a host is created
    } cases[] = {
        {"no arguments", {}, {}},
        {"broker address", {"--broker", "https://127.0.0.1:47999"}, {}},
        {"broker without address", {"--broker"}, usage},
        {"two addresses", {"--broker", "https://127.0.0.1:1", "https://127.0.0.1:2"}, usage},
        {"address without option", {"https://127.0.0.1:1"}, usage},
        {"misspelt option", {"--brokers", "https://127.0.0.1:1"}, usage},
        {"option with equals sign", {"--broker=https://127.0.0.1:1"}, usage},
        {"not HTTPS", {"--broker", "ftp://127.0.0.1"}, invalid},
        {"empty address", {"--broker", ""}, invalid},
        {"address with a path", {"--broker", "https://127.0.0.1:1/api"}, invalid},
        {"address too long", {"--broker", "https://127.0.0.1/" + std::string(2040, 'a')}, invalid},
    };
    for (const auto& c : cases) {
        std::vector<Shown> shown;
        const Startup startup =
            createHostFromArguments(c.arguments, [&](const QString& caption, const QString& text) {
                shown.push_back({caption, text});
            });
        if (c.message.isEmpty()) {
            EXPECT_EQ(startup.exitCode, 0) << c.name;
            EXPECT_TRUE(shown.empty()) << c.name;
            ASSERT_NE(startup.handle, 0u) << c.name;
            // Each created host is destroyed so cases do not leave hosts behind.
            EXPECT_EQ(destroyHost(startup.handle), QB_STATUS_OK);
        } else {
            EXPECT_EQ(startup.exitCode, 2) << c.name;
            EXPECT_EQ(startup.handle, 0u) << c.name;
            ASSERT_EQ(shown.size(), 1u) << c.name;
            EXPECT_EQ(shown[0].caption, QStringLiteral("Lumenoria")) << c.name;
            EXPECT_EQ(shown[0].text, c.message) << c.name;
        }
    }
}

TEST(CommandLine, DefaultIsTheBundledBrokerAndMessagesFollowTheLanguage) {
    const Startup startup = createHostFromArguments({}, [](const QString&, const QString&) {});
    EXPECT_EQ(startup.brokerAddress, "https://127.0.0.1:47800");
    EXPECT_EQ(destroyHost(startup.handle), QB_STATUS_OK);

    // The language is process-wide, so it is set back to German at the end.
    setEnglish(true);
    QString text;
    createHostFromArguments({"--broker"},
                            [&](const QString&, const QString& shown) { text = shown; });
    EXPECT_EQ(text, QStringLiteral("Usage: quillbeam-quick-host [--broker https://server:port]"));
    createHostFromArguments({"--broker", "http://192.0.2.1"},
                            [&](const QString&, const QString& shown) { text = shown; });
    EXPECT_EQ(text, QStringLiteral("A valid HTTPS server address is required."));
    setEnglish(false);
}

}  // namespace
}  // namespace qb::quick
