#pragma once

// The root command "vorrel": its flags, the start-up hook and the run step. Runs on the main
// thread before any other thread exists.

namespace vorrel::cli {

// Parses the process arguments, answers help and version, runs the start-up hook and the
// run step. Every failure is logged (argument errors through the initial output, the run
// step's error through the output the hook chose); returns afterwards. Only an unknown log
// level ends the process from inside (status 1).
void Execute();

}  // namespace vorrel::cli
