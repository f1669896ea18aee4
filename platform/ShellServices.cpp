// The process-wide slots of the shell's platform services and their stand-ins
// until a process sets the real ones.
#include <mutex>

#include "platform/SoundPlayer.h"
#include "platform/fake/FakeShellServices.h"

namespace quillon {
namespace {
std::mutex slotsMutex;
std::shared_ptr<Pasteboard> generalPasteboard;
std::shared_ptr<DockTile> sharedDockTile;
std::shared_ptr<FilePanels> sharedFilePanels;
std::shared_ptr<SoundPlayer> sharedSoundPlayer;

class NoSoundPlayer : public SoundPlayer {
public:
    bool playFile(const std::filesystem::path&, Finished) override { return false; }
    bool playNamed(const std::string&, Finished) override { return false; }
};

// Answers every panel as cancelled.
class NoFilePanels : public FilePanels {
public:
    void runOpenPanel(const OpenOptions&, OpenHandler done) override { done(std::nullopt); }
    void runSavePanel(const SaveOptions&, SaveHandler done) override { done(std::nullopt); }
};

template <typename T, typename Fallback>
T& slotOrFallback(std::shared_ptr<T>& slot) {
    std::lock_guard lock(slotsMutex);
    if (!slot) slot = std::make_shared<Fallback>();
    return *slot;
}
template <typename T>
void setSlot(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
    std::lock_guard lock(slotsMutex);
    slot = std::move(value);
}
}  // namespace

Pasteboard& Pasteboard::general() { return slotOrFallback<Pasteboard, MemoryPasteboard>(generalPasteboard); }
void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) { setSlot(generalPasteboard, std::move(pasteboard)); }

DockTile& DockTile::shared() { return slotOrFallback<DockTile, MemoryDockTile>(sharedDockTile); }
void DockTile::setShared(std::shared_ptr<DockTile> tile) { setSlot(sharedDockTile, std::move(tile)); }

FilePanels& FilePanels::shared() { return slotOrFallback<FilePanels, NoFilePanels>(sharedFilePanels); }
void FilePanels::setShared(std::shared_ptr<FilePanels> panels) { setSlot(sharedFilePanels, std::move(panels)); }

SoundPlayer& SoundPlayer::shared() { return slotOrFallback<SoundPlayer, NoSoundPlayer>(sharedSoundPlayer); }
void SoundPlayer::setShared(std::shared_ptr<SoundPlayer> player) { setSlot(sharedSoundPlayer, std::move(player)); }

}  // namespace quillon
