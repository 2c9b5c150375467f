// The five module functions: their implementations, one per subsystem, and their publication.
#pragma once

#include "interp/ref.h"

namespace inventory {
interp::Ref load_config(PyObject* file_path);
}
namespace console {
interp::Ref display_hosts(PyObject* hosts);
interp::Ref get_user_selection(PyObject* hosts, PyObject* max_retries);
} // namespace console
namespace devices {
interp::Ref execute_commands(PyObject* host);
}
namespace run {
interp::Ref main();
}

namespace module {

enum class Function { load_config, display_hosts, get_user_selection, execute_commands, main };

// Creates the function object and binds it in the module namespace under its name.
void publish(Function function);

} // namespace module
