#include "shell/page/App.h"

#include "shell/page/CommandRegistry.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(App);

}  // namespace quillon
