#include "ProxyRecovery.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "quillon/core/ProcessIdentity.h"
#include "quillon/core/Logger.h"
#include "quillon/core/ProxyConfHelper.h"

namespace fs = std::filesystem;

namespace quillon {
namespace {

// A process named once: its id and start time.
struct Named {
    pid_t pid;
    std::uint64_t started;
};

bool alive(const Named& process) {
    return ProcessIdentity::isAlive(process.pid, process.started, ProcessIdentity::bootId());
}

}  // namespace

bool ProxyRecovery::runs(pid_t pid, const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    auto same = [&](const std::string& candidate) {
        return !candidate.empty() && (candidate == path || (!ec && candidate == canonical.string()));
    };
    if (same(ProcessIdentity::executable(pid))) return true;
    auto arguments = ProcessIdentity::arguments(pid);
    return arguments.size() > 1 && same(arguments[1]);
}

int ProxyRecovery::endHelperRuns(const ProxyStateRecord::Identity& program, const std::string& helperPath) {
    if (program.bootId != ProcessIdentity::bootId()) return 0;
    // The runs name their program (QUILLON_HELPER_PROGRAM); a later process
    // with the same id started after this one's end.
    const std::string mark = "QUILLON_HELPER_PROGRAM=" + std::to_string(program.pid);
    std::vector<Named> found, below;
    for (pid_t pid : ProcessIdentity::processes()) {
        auto started = ProcessIdentity::startTime(pid);
        if (!started || *started < program.startTime || !runs(pid, helperPath)) continue;
        const auto environment = ProcessIdentity::environment(pid);
        if (std::find(environment.begin(), environment.end(), mark) == environment.end()) continue;
        found.push_back({pid, *started});
        // Found now: once the run has gone, what it runs has another parent.
        for (pid_t child : ProcessIdentity::descendants(pid))
            if (auto since = ProcessIdentity::startTime(child)) below.push_back({child, *since});
    }
    // The run itself only: the desktop tool it waits for finishes its one
    // change (and lets the helper's lock go), none is cut short.
    for (const Named& run : found) {
        Logger::info("Ending the helper tool's run (process %d) of the program that ended.", run.pid);
        ProcessIdentity::signalIfNamed(run.pid, run.started, ProcessIdentity::bootId(), SIGTERM);
    }
    below.insert(below.end(), found.begin(), found.end());
    const auto deadline = std::chrono::steady_clock::now() + kHelperRunEndWait;
    auto anyAlive = [&] { return std::any_of(below.begin(), below.end(), alive); };
    while (anyAlive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const Named& process : below)
        ProcessIdentity::signalIfNamed(process.pid, process.started, ProcessIdentity::bootId(), SIGKILL);
    return static_cast<int>(found.size());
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
        // A leader that has ended is asked through what is left of its group.
        if (!ProcessIdentity::isAlive(id.pid, id.startTime, id.bootId) || runs(id.pid, enginePath))
            ending = ProcessIdentity::askGroupToEnd(id.pid, id.startTime, id.bootId);
    }

    bool switchedOff = true;
    if (const auto& set = earlier.systemProxy) {
        // A run of the earlier program's own would go on setting values,
        // and the "off" would wait for it behind the helper's lock.
        endHelperRuns(earlier.owner, ProxyConfHelper::helperPath());
        switchedOff = ProxyConfHelper::shared().switchOff(set->port, set->pacURL);
        if (switchedOff)
            Logger::info("Switched off the system proxy (mode %@, port %d, PAC URL %@) that an earlier run left set.",
                         set->mode, set->port, set->pacURL.empty() ? std::string("none") : set->pacURL);
        else
            Logger::error("The system proxy that an earlier run left set could not be switched off; the next start tries again.");
    }

    bool engineGone = true;
    if (ending) {
        const auto& id = engine->identity;
        const pid_t pid = id.pid;
        engineGone = ProcessIdentity::finishGroup(pid, id.startTime, id.bootId, asked + kGrace, kKillWait);
        if (engineGone)
            Logger::info("Ended the engine (process %d) that an earlier run left running.", pid);
        else
            Logger::error("The engine (process %d) that an earlier run left running did not end.", pid);
    }

    // What could not be switched off or ended stays on record for the next
    // start, which checks it again.
    std::error_code ec;
    if (switchedOff && engineGone) fs::remove(file, ec);
}

}  // namespace quillon
