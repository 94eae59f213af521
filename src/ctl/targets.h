#pragma once

// The hosts vorrelctl acts on: targets given on the command line (-H) or in target files (-f),
// and inventories in the INI and YAML formats that Ansible users keep (-i), merged into one
// inventory and narrowed by a host pattern (-l). The pieces: addresses and host ranges
// (addresses.h), the pattern grammar (patterns.h), the inventory graph (inventory.h) and the
// two format readers (inventory_readers.h).

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "ctl/addresses.h"
#include "ctl/inventory.h"

namespace vorrel::ctl {

// Where the targets come from, as the command line gives them.
struct TargetSources {
  std::vector<std::string> hosts;        // -H values (each may be a comma list)
  std::vector<std::string> files;        // -f values ("-" = standard input)
  std::vector<std::string> inventories;  // -i values
  std::string pattern = "all";           // -l
  uint16_t default_port = 1337;
};

// All sources into one inventory, then the pattern; each (host, port) once, in first-seen
// order. Errors name the file and line of the fault, or the pattern part that matched nothing.
Result<std::vector<Target>> SelectTargets(const TargetSources& sources);

}  // namespace vorrel::ctl
