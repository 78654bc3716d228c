// The program's command line and the creation of its host: no arguments, or exactly "--broker"
// and the broker's HTTPS base address. A wrong command line or an unusable address is reported in
// a message box and ends the program with exit code 2.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qb::quick {

// The bundled local broker (scripts/run starts it there).
inline constexpr char kDefaultBrokerAddress[] = "https://127.0.0.1:47800";
inline constexpr int kBadCommandLineExitCode = 2;

// Shows an error message box with the caption and text (already in the chosen language) and
// returns when the user has closed it.
using ShowMessage = std::function<void(const QString& caption, const QString& text)>;

// Creates the window's host (view, control, clipboard and files; the adaptive stream may be
// offered) through the control interface. 0 when the address cannot be used.
uint64_t createWindowHost(const std::string& brokerAddress);

struct Startup {
    int exitCode = 0;     // non-zero: the program ends with it
    uint64_t handle = 0;  // the created host when exitCode is 0; the caller destroys it
    std::string brokerAddress;
};

// `arguments` are the command line's arguments after the program name.
Startup createHostFromArguments(const std::vector<std::string>& arguments,
                                const ShowMessage& showMessage);

}  // namespace qb::quick
