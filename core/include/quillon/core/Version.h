/*
 * Exports the core library's version number and version string with C linkage.
 */
#pragma once

extern "C" {
__attribute__((visibility("default"))) extern const double CoreVersionNumber;
__attribute__((visibility("default"))) extern const unsigned char CoreVersionString[];
}
