// The one builder of the HTTP service's components for tests, benchmarks and
// fuzz targets: every system edge is a stand-in, so nothing it builds makes
// network traffic or touches the desktop keyring.
#pragma once

#include <memory>
#include <string>

#include "api/helper_api.h"
#include "testing/fakes.h"

namespace lumora::testing {

// Fresh session and token stores, a routing table without a default gateway,
// a prober that finds nothing and an installer that does nothing; `state` may
// be null for callers that never reach it. Replace any member before use.
helperComponents standInComponents(std::shared_ptr<helperStateStore> state = nullptr);

// A state store in `dataDir` whose passwords go to `secrets` (an in-memory
// keyring when null).
Result<std::shared_ptr<helperStateStore>> standInStateStore(
    const std::string& dataDir, std::shared_ptr<secretStore> secrets = nullptr,
    instantClock now = nowUTC);

}  // namespace lumora::testing
