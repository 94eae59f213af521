#pragma once

// D-Bus server addresses ("unix:path=/run/x;tcp:host=h,port=1") and dialling them. Understood
// transports: unix (path= or abstract=), tcp (host=, port=, family=) and nonce-tcp (as tcp,
// plus noncefile=, whose 16 bytes are sent first). Values are percent-decoded.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace vorrel::dbus {

// The address used when DBUS_SYSTEM_BUS_ADDRESS is unset or empty.
inline constexpr std::string_view kDefaultSystemBusAddress =
    "unix:path=/var/run/dbus/system_bus_socket";

// One entry of an address: its transport and its key=value pairs in order.
struct AddressEntry {
  std::string transport;
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of `key`, or nullptr.
  const std::string* Get(std::string_view key) const;
};

// Parses one entry (no ";"). Fails for a missing ":" ("dbus: invalid bus address (no
// transport)") or a bad key=value list.
Result<AddressEntry> ParseAddressEntry(std::string_view entry);

// Dials the entries of `address` (separated by ";") in order and returns the first socket that
// connects (blocking, O_CLOEXEC). When none does, the error is the last entry's: an address
// error ("dbus: invalid bus address (invalid or unsupported transport)", "dbus: invalid
// address (neither path nor abstract set)", ...) or the socket layer's, as "dial unix
// /var/run/dbus/system_bus_socket: connect: no such file or directory".
Result<UniqueFd> DialAddress(std::string_view address);

}  // namespace vorrel::dbus
