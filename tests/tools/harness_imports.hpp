#pragma once

// The areas whose names the test harness (the loopback pair and the receiver double) uses without
// qualification. The harness has a namespace of its own, so that its classes never meet a product class of
// the same name.
namespace marrobel::peer {}
namespace marrobel::identity {}
namespace marrobel::models {}
namespace marrobel::signaling {}

namespace marrobel::harness {
using namespace marrobel::peer;
using namespace marrobel::identity;
using namespace marrobel::models;
using namespace marrobel::signaling;
}  // namespace marrobel::harness
