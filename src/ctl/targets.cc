#include "ctl/targets.h"

#include "ctl/inventory.h"

namespace vorrel::ctl {

Result<std::vector<Target>> SelectTargets(const TargetSources& sources) {
  Inventory inv;
  for (const std::string& h : sources.hosts) {
    VORREL_RETURN_IF_ERROR(inv.AddTargetList(h, sources.default_port));
  }
  for (const std::string& f : sources.files) {
    VORREL_RETURN_IF_ERROR(inv.AddTargetFile(f, sources.default_port));
  }
  for (const std::string& i : sources.inventories) {
    VORREL_RETURN_IF_ERROR(inv.AddInventory(i, sources.default_port));
  }
  return inv.Select(sources.pattern, sources.default_port);
}

}  // namespace vorrel::ctl
