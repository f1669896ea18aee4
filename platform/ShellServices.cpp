// The process-wide slots of the shell's platform services and their stand-ins
// until a process sets the real ones.
#include <mutex>

#include "platform/ServiceSlot.h"
#include "platform/SoundPlayer.h"
#include "platform/fake/FakeShellServices.h"

namespace quillon {
namespace {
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

ServiceSlot<Pasteboard, MemoryPasteboard> generalPasteboard;
ServiceSlot<DockTile, MemoryDockTile> sharedDockTile;
ServiceSlot<FilePanels, NoFilePanels> sharedFilePanels;
ServiceSlot<SoundPlayer, NoSoundPlayer> sharedSoundPlayer;
}  // namespace

Pasteboard& Pasteboard::general() { return generalPasteboard.get(); }
void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) { generalPasteboard.set(std::move(pasteboard)); }

DockTile& DockTile::shared() { return sharedDockTile.get(); }
void DockTile::setShared(std::shared_ptr<DockTile> tile) { sharedDockTile.set(std::move(tile)); }

FilePanels& FilePanels::shared() { return sharedFilePanels.get(); }
void FilePanels::setShared(std::shared_ptr<FilePanels> panels) { sharedFilePanels.set(std::move(panels)); }

SoundPlayer& SoundPlayer::shared() { return sharedSoundPlayer.get(); }
void SoundPlayer::setShared(std::shared_ptr<SoundPlayer> player) { sharedSoundPlayer.set(std::move(player)); }

}  // namespace quillon
