#pragma once

#include "quillon/core/Bundle.h"

namespace quillon {

// The settings of Info.json that the service supplies: the probe reply text
// that its servers answer with, and the key material of the built-in and the
// extra-info key. A build that leaves them empty still runs, but marks every
// server unavailable or cannot decrypt: at start each one still unset is
// logged as a warning, by name only.
void warnAboutUnsetServiceSettings(const Bundle& bundle);

}  // namespace quillon
