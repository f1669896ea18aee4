#include "ProxyRecovery.h"

#include <unistd.h>

#include "ProcessIdentity.h"
#include "quillon/core/Logger.h"
#include "quillon/core/ProxyConfHelper.h"

namespace fs = std::filesystem;

namespace quillon {

bool ProxyRecovery::runsEngine(pid_t pid, const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    auto same = [&](const std::string& candidate) {
        return !candidate.empty() && (candidate == path || (!ec && candidate == canonical.string()));
    };
    if (same(ProcessIdentity::executable(pid))) return true;
    auto arguments = ProcessIdentity::arguments(pid);
    return arguments.size() > 1 && same(arguments[1]);
}

void ProxyRecovery::mend(const ProxyStateRecord::Contents& earlier, const std::string& enginePath,
                         const fs::path& file) {
    // The engine is asked to end first and waited for last, so that the
    // helper's run and the engine's end overlap.
    const auto asked = std::chrono::steady_clock::now();
    const ProxyStateRecord::Engine* engine = earlier.engine ? &*earlier.engine : nullptr;
    bool ending = false;
    if (engine && engine->path != enginePath) {
        Logger::warning("The proxy state record names %@, which is not this program's engine; it is left alone.",
                        engine->path);
    } else if (engine) {
        const auto& id = engine->identity;
        ending = ProcessIdentity::isAlive(id.pid, id.startTime, id.bootId) && runsEngine(id.pid, enginePath) &&
                 ProcessIdentity::askGroupToEnd(id.pid, id.startTime, id.bootId);
    }

    bool switchedOff = true;
    if (const auto& set = earlier.systemProxy) {
        switchedOff = ProxyConfHelper::shared().switchOff(set->port, set->pacURL);
        if (switchedOff)
            Logger::info("Switched off the system proxy (mode %@, port %d, PAC URL %@) that an earlier run left set.",
                         set->mode, set->port, set->pacURL.empty() ? std::string("none") : set->pacURL);
        else
            Logger::error("The system proxy that an earlier run left set could not be switched off; the next start tries again.");
    }

    if (ending) {
        const auto& id = engine->identity;
        const pid_t pid = id.pid;
        if (ProcessIdentity::finishGroup(pid, id.startTime, id.bootId, asked + kGrace, kKillWait))
            Logger::info("Ended the engine (process %d) that an earlier run left running.", pid);
        else
            Logger::error("The engine (process %d) that an earlier run left running did not end.", pid);
    }

    // What could not be switched off stays on record for the next start (its
    // engine, ended or not, is checked again then and harms nothing).
    std::error_code ec;
    if (switchedOff) fs::remove(file, ec);
}

}  // namespace quillon
