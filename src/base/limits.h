#pragma once

// Process resource limits that a program holding one descriptor per connection needs.

namespace vorrel {

// Raises the soft limit on open descriptors to the hard limit. Best effort: a limit that
// cannot be raised leaves the process as it was.
void RaiseDescriptorLimit();

}  // namespace vorrel
