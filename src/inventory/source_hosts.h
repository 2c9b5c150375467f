// The hosts of the inventory's sources joined to those of the file, at the module's setup.
#pragma once

namespace inventory {

// When the inventory (`config`) has a `nautobot` key: its devices are read (inventory/
// nautobot_source.h) and `hosts_config` becomes the file's hosts followed by them. A problem is
// logged (ERROR) and ends the setup with exit(1), before any device is contacted; devices read
// from the cache are said so in a WARNING. The cache file is the importer's
// `__spec__.loader_state["inventory_cache"]` (the `netsweep` command's --inventory-cache).
// Without the key nothing is read and nothing changes.
void add_source_hosts();

} // namespace inventory
