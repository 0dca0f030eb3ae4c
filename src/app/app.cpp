#include "app/app.hpp"

namespace marrobel {

const char* marrobelVersion() { return "0.1.0"; }

}  // namespace marrobel
