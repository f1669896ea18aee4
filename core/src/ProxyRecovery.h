#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "ProxyStateRecord.h"

namespace quillon {

// Switches off and ends what a run of the program left behind, as its record
// names it: the helper's "off" with the recorded port and PAC URL (after the
// end of any helper run of that program that still goes on), and the
// engine's process group with everything below the engine's gate, while that
// is still this program's engine. The guard does it right after its
// program's end; the next start does it for a run whose guard could not.
// Runs on the caller's thread and takes at most kHelperRunEndWait, the
// helper's run and kGrace plus kKillWait.
class ProxyRecovery {
public:
    // How long a left engine may take to end after SIGTERM, and after SIGKILL.
    static constexpr std::chrono::milliseconds kGrace{1000};
    static constexpr std::chrono::milliseconds kKillWait{500};
    // How long a helper run that is told to end may take to finish the
    // change it is making before it is killed.
    static constexpr std::chrono::milliseconds kHelperRunEndWait{3000};

    // `enginePath` is this program's engine: a record that names another
    // program is not acted on. The record file is removed when everything
    // was mended; it stays when the "off" could not run or the engine's
    // group did not end.
    static void mend(const ProxyStateRecord::Contents& earlier, const std::string& enginePath,
                     const std::filesystem::path& file);
    // Ends the runs of the helper tool at this path that the program, which
    // has ended, started and that still go on: SIGTERM to each (the change
    // it is making finishes), SIGKILL for what is left of them after
    // kHelperRunEndWait. How many there were.
    static int endHelperRuns(const ProxyStateRecord::Identity& program, const std::string& helperPath);
    // The process runs the program at this path: its executable, or the
    // script an interpreter (or the engine's gate) runs.
    static bool runs(pid_t pid, const std::string& path);
};

}  // namespace quillon
