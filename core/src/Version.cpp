/*
 * Exports the core library's version number and string with C linkage.
 */
#include "quillon/core/Version.h"

extern "C" {
const double CoreVersionNumber = 1.0;
const unsigned char CoreVersionString[] = "@(#)PROGRAM:Core  PROJECT:Pembrel-1\n";
}
