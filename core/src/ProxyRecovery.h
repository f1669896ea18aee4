#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "ProxyStateRecord.h"

namespace quillon {

// Switches off and ends what a run of the program left behind, as its record
// names it: the helper's "off" with the recorded port and PAC URL, and the
// engine's process group while its leader is still this program's engine.
// The guard does it right after its program's end; the next start does it for
// a run whose guard could not. Runs on the caller's thread and takes at most
// the helper's run and kGrace plus kKillWait.
class ProxyRecovery {
public:
    // How long a left engine may take to end after SIGTERM, and after SIGKILL.
    static constexpr std::chrono::milliseconds kGrace{1000};
    static constexpr std::chrono::milliseconds kKillWait{500};

    // `enginePath` is this program's engine: a record that names another
    // program is not acted on. The record file is removed when everything
    // was mended; it stays when the "off" could not run.
    static void mend(const ProxyStateRecord::Contents& earlier, const std::string& enginePath,
                     const std::filesystem::path& file);
    // The process runs the engine at this path: its executable, or the
    // script an interpreter (or the engine's gate) runs.
    static bool runsEngine(pid_t pid, const std::string& enginePath);
};

}  // namespace quillon
