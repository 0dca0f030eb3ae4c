#pragma once

// The areas whose names this area uses without qualification. Every area has a namespace of its own, so
// that two classes of one name in two areas stay two classes in the program.
namespace marrobel::peer {}
namespace marrobel::transport {}
namespace marrobel::identity {}
namespace marrobel::webrtc {}
namespace marrobel::l10n {}
namespace marrobel::hashing {}
namespace marrobel::store {}
namespace marrobel::models {}
namespace marrobel::platform {}

namespace marrobel::receiving {
using namespace marrobel::peer;
using namespace marrobel::transport;
using namespace marrobel::identity;
using namespace marrobel::webrtc;
using namespace marrobel::l10n;
using namespace marrobel::hashing;
using namespace marrobel::store;
using namespace marrobel::models;
using namespace marrobel::platform;
}  // namespace marrobel::receiving
