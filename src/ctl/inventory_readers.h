#pragma once

// The two inventory formats, read into an Inventory (targets.h). Both report faults as
// "file:line: what is wrong" and stop at the first.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ctl/addresses.h"
#include "ctl/inventory.h"

namespace vorrel::ctl {

// Ansible's INI inventory: host lines, [group], [group:vars] and [group:children] sections.
Status ReadIniInventory(Inventory& inventory, std::string_view text, std::string_view source);
// Ansible's YAML inventory: groups with "hosts", "vars" and "children" mappings.
Status ReadYamlInventory(Inventory& inventory, std::string_view text, std::string_view source);

// The host names an inventory host entry stands for: "web[01:03].example.net:2222" gives the
// three expanded names (the port after the colon is the SSH port and is dropped once checked);
// "[2001:db8::1]:22" and a bare IPv6 address give the address.
Result<std::vector<std::string>> InventoryHostNames(std::string_view entry);

}  // namespace vorrel::ctl
