#pragma once

#include "unit/utils/temp_dir.hpp"

namespace marrobel {

using testing::TempDir;

}  // namespace marrobel
