#pragma once

namespace quillon {

// Runs the application of the app process with its delegate until it ends;
// a second start hands over to the running instance and returns at once.
int runApplication(int argc, char** argv);

}  // namespace quillon
