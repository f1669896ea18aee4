#pragma once

#include "shell/page/Command.h"

namespace quillon {

// `Dialog`: the page's own open and save panels (the app process's file
// choosers). Both return at once; the callback gets the answer on the main
// thread, and a cancelled panel calls nothing.
class Dialog : public Command {
public:
    using Command::Command;
    static void describe(script::ClassBuilder<Dialog>& c) {
        c.name("Dialog");
        c.method("openDialog:", &Dialog::openDialog);
        c.method("saveDialog:", &Dialog::saveDialog);
    }
    void openDialog(script::Value options);
    void saveDialog(script::Value options);
};

}  // namespace quillon
