#pragma once

// The root command "vorrel": its flags, the start-up hook and the run step. Runs on the main
// thread before any other thread exists.

#include <string>

namespace vorrel::cli {

// Parses the process arguments (argv[1] onwards), answers help and version, runs the start-up
// hook and the run step. Every failure is logged (argument errors through the initial output,
// the run step's error through the output the hook chose), then it returns. Only an unknown
// log level ends the process from inside, with status 1.
void Execute(int argc, char** argv);

// "%s, commit: %s, date: %s" of the three build-time strings.
std::string VersionText();

}  // namespace vorrel::cli
