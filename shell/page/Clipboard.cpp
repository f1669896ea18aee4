/*
 * Sends the Clipboard and Dock script calls straight to the shared pasteboard and dock tile; both
 * classes are registered at program start, so the context set-up can make them by name.
 */
#include "shell/page/Clipboard.h"

#include "platform/DockTile.h"
#include "platform/Pasteboard.h"
#include "quillon/script/Class.h"
#include "shell/page/CommandRegistry.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Clipboard);
QUILLON_REGISTER_COMMAND(Dock);

void Clipboard::copy(std::optional<std::string> text) { Pasteboard::general().setText(text); }

std::string Clipboard::paste() { return Pasteboard::general().text().value_or(""); }

// A missing label clears the badge, exactly as removeBadge does.
void Dock::addBadge(std::optional<std::string> label) { DockTile::shared().setBadgeLabel(label); }

void Dock::removeBadge() { DockTile::shared().setBadgeLabel(std::nullopt); }

std::optional<std::string> Dock::badge() const { return DockTile::shared().badgeLabel(); }

}  // namespace quillon
