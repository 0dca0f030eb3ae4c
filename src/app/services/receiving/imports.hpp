#pragma once

// The areas whose names this area uses without qualification. Every area has a namespace of its own, so
// that two classes of one name in two areas stay two classes in the program.
namespace marrobel::hashing {}
namespace marrobel::store {}
namespace marrobel::models {}
namespace marrobel::platform {}

namespace marrobel::receiving {
using namespace marrobel::hashing;
using namespace marrobel::store;
using namespace marrobel::models;
using namespace marrobel::platform;
}  // namespace marrobel::receiving
