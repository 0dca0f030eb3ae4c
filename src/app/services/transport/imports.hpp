#pragma once

// The areas whose names this area uses without qualification. Every area has a namespace of its own, so
// that two classes of one name in two areas stay two classes in the program.
namespace marrobel::models {}
namespace marrobel::platform {}
namespace marrobel::webrtc {}
namespace marrobel::hashing {}

namespace marrobel::transport {
using namespace marrobel::models;
using namespace marrobel::platform;
using namespace marrobel::webrtc;
using namespace marrobel::hashing;
}  // namespace marrobel::transport
