#include "server.h"

namespace lumora {

Result<std::unique_ptr<helperServer>> newHelperServer() { return fail("not built yet"); }
Status helperServer::serve() { return fail("not built yet"); }

}  // namespace lumora
