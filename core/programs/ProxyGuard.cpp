// The proxy guard: started by the program before it first sets the desktop
// proxy, it waits for the program's end on its standard input, a pipe whose
// writing end only the program holds. "done" on it dismisses the guard; the
// pipe's end without it (quit, SIGKILL, a crash, a lost display) makes the
// guard switch off and end what the program's state record still names, as
// the next start would, and end. It holds the program's proxy lock (its
// descriptor 3) until then, so that no other instance sets the proxy
// meanwhile.
//
//   quillon-guard --bundle BUNDLE --owner PID START-TIME BOOT-ID
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quillon/core/ProcessIdentity.h"
#include "ProxyRecovery.h"
#include "ProxyStateRecord.h"
#include "TunnelcliHelper.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"

using namespace quillon;

namespace {

// What the program said before its end; "" when it said nothing.
std::string waitForTheProgramsEnd() {
    std::string said;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) return said;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The session's end signals everything in it; the guard goes only when
    // its program has gone, and then within a second or two.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(signal, SIG_IGN);
    if (argc != 7 || std::strcmp(argv[1], "--bundle") != 0 || std::strcmp(argv[3], "--owner") != 0) return 2;
    ProxyStateRecord::Identity owner;
    try {
        const long long pid = std::stoll(argv[4]);
        if (!ProcessIdentity::isValidPid(pid)) return 2;
        owner = {static_cast<pid_t>(pid), std::stoull(argv[5]), argv[6]};
    } catch (const std::exception&) {
        return 2;
    }
    Bundle::setMain(argv[2]);

    if (waitForTheProgramsEnd().find("done") != std::string::npos) return 0;

    // Nothing is made (no log folder either) unless something is left to mend.
    const auto file = ProxyStateRecord::file();
    auto left = ProxyStateRecord::read(file);
    if (!left || !(left->owner == owner) || (!left->systemProxy && !left->engine)) return 0;
    Logger::setupLogger();
    Logger::info("The program (process %d) ended without switching the proxy off; its guard does it.", owner.pid);
    ProxyRecovery::mend(*left, TunnelcliHelper::shared()->tunnelCliDir() + "tunnelcli", file);
    Logger::flush();
    return 0;
}
