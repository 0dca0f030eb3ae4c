#pragma once

namespace marrobel {

// The library's version text, shown by the host.
const char* marrobelVersion();

}  // namespace marrobel
