#pragma once

// The areas whose names this area uses without qualification. Every area has a namespace of its own, so
// that two classes of one name in two areas stay two classes in the program.
namespace marrobel::sending {}
namespace marrobel::receiving {}
namespace marrobel::signaling {}
namespace marrobel::peer {}
namespace marrobel::transport {}
namespace marrobel::hashing {}
namespace marrobel::store {}
namespace marrobel::identity {}
namespace marrobel::models {}
namespace marrobel::platform {}
namespace marrobel::l10n {}
namespace marrobel::webrtc {}

namespace marrobel::services {
using namespace marrobel::sending;
using namespace marrobel::receiving;
using namespace marrobel::signaling;
using namespace marrobel::peer;
using namespace marrobel::transport;
using namespace marrobel::hashing;
using namespace marrobel::store;
using namespace marrobel::identity;
using namespace marrobel::models;
using namespace marrobel::platform;
using namespace marrobel::l10n;
using namespace marrobel::webrtc;
}  // namespace marrobel::services
