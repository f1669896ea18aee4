// The process-wide slots of the shell's platform services: each is the one
// its process sets.
#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/ServiceSlot.h"
#include "platform/SoundPlayer.h"

namespace quillon {
namespace {
// Each slot starts empty; until the process calls the matching setter, the getters below throw
// ServiceNotSet with the slot's name, unless a test installed a standIn for that type.
ServiceSlot<Pasteboard> generalPasteboard("pasteboard");
ServiceSlot<DockTile> sharedDockTile("dock tile");
ServiceSlot<FilePanels> sharedFilePanels("file panels");
ServiceSlot<SoundPlayer> sharedSoundPlayer("sound player");
}  // namespace

// The reference does not keep the service alive: a later setGeneral call can release the object a
// caller still refers to.
Pasteboard& Pasteboard::general() { return generalPasteboard.get(); }
void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) { generalPasteboard.set(std::move(pasteboard)); }

DockTile& DockTile::shared() { return sharedDockTile.get(); }
void DockTile::setShared(std::shared_ptr<DockTile> tile) { sharedDockTile.set(std::move(tile)); }

FilePanels& FilePanels::shared() { return sharedFilePanels.get(); }
void FilePanels::setShared(std::shared_ptr<FilePanels> panels) { sharedFilePanels.set(std::move(panels)); }

SoundPlayer& SoundPlayer::shared() { return sharedSoundPlayer.get(); }
void SoundPlayer::setShared(std::shared_ptr<SoundPlayer> player) { sharedSoundPlayer.set(std::move(player)); }

}  // namespace quillon
