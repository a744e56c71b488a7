// One cause, one error: a library built for another ARM flavour than the device's (armhf,
// a newer architecture, an FPU) fails several ABI and architecture checks at once, all
// with the same fix. They are reported as one error that names the flavour the file was
// built for, with each failed check as a note under it.
#pragma once
#include <string>

#include "checks.h"

namespace check {

// The flavour a library was built for, as far as its ELF flags and build attributes tell:
// "armhf (ARMv7, hard-float)", "ARMv7 soft-float", "ARMv5TE softfp (soft-float calls, FPU
// instructions)", ...
std::string flavour_name(const Library &lib);

// check_abi and check_architecture of one file, their errors gathered under one error
// (check "flavour") that names the flavour; their warnings stay as they are.
Findings check_flavour(const Library &lib);

// Moves each finding that a file needs the hard-float dynamic loader, which a device of
// soft-float never has, under that file's flavour error: it has the same cause.
void note_under_flavour(Findings &findings);

// For a file the device's loader passes over (hard-float): the loader never gets as far as
// its needs, so the findings about them (libraries, versions, symbols) are what a build
// for the device must meet as well. Gathers them into one note under its flavour error.
void needs_under_flavour(Findings &findings, const std::string &file);

}  // namespace check
