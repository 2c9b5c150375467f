#include "console/console_shows.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"

namespace console {

using namespace interp;

bool console_shows() { return !truthy(attr(global(s::console), s::quiet)); }

} // namespace console
