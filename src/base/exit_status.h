#pragma once

// The exit statuses of the operator's command, vorrelctl, shared by all its verbs (pki
// included), so that a script reads them the same whatever the verb.

namespace vorrel {

inline constexpr int kExitOk = 0;
// Some host failed (non-zero exit or signal) or answered another error; for pki, a
// certificate failed its check or could not be made.
inline constexpr int kExitFailed = 1;
// Some host timed out, was unreachable or refused the connection; wins over kExitFailed.
inline constexpr int kExitUnreachable = 2;
// A usage or configuration error: nothing was sent, nothing was made.
inline constexpr int kExitUsage = 64;
// Interrupted by Ctrl-C.
inline constexpr int kExitInterrupted = 130;

}  // namespace vorrel
