// Whether what the module's console prints now reaches anyone: not while it is quiet (a run's
// --quiet, run/quiet_console.h). rich renders whatever it is given before it looks at its quiet
// setting, so whoever prints a costly thing (a panel, a table) asks first.
#pragma once

namespace console {

//     not console.quiet
[[nodiscard]] bool console_shows();

} // namespace console
