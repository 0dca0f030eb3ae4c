#pragma once

#include "temp_dir.hpp"

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {

using testing::TempDir;

}  // namespace marrobel
