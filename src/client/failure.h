#pragma once

// How a connection or a call to a daemon failed, as the operator's tools report it. Every Error
// this library makes for a failed connection or call carries one of the classes below
// (FailureOf reads it back); deadlines are points on the steady clock.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorrel::client {

using Clock = std::chrono::steady_clock;
// When a step must be over; Clock::time_point::max() for no bound.
using Deadline = Clock::time_point;

// Error classes of failed connections and calls.
// The daemon could not be reached: name lookup, connection refused, no route, no answer to the
// TCP connect or the TLS handshake within its deadline.
inline constexpr std::string_view kUnreachable = "unreachable";
// The TLS handshake failed: the daemon refused us (our certificate, our offer), or its
// certificate does not verify for the name we connected to.
inline constexpr std::string_view kRefused = "refused";
// No answer to a call within its deadline. The daemon may still be running the call.
inline constexpr std::string_view kTimeout = "timeout";
// The connection ended or broke the wire rules before the call's answer was complete.
inline constexpr std::string_view kConnectionLost = "connection lost";

enum class Failure { kUnreachable, kRefused, kTimeout, kConnectionLost };
// The class of a failure made by this library (kConnectionLost for any other error).
Failure FailureOf(const Error& error);
// The text of a failure without its leading class name ("connect to ...: connection refused"
// for "unreachable: connect to ...: connection refused").
std::string FailureText(const Error& error);

}  // namespace vorrel::client
