#pragma once

#include "interp/ref.h"

#include <functional>

namespace inventory {

// The YAML document of `file` (a text file object) read by yaml.load(text, Loader=fast), `fast`
// being a loader on libyaml's parser (yaml.CSafeLoader; None or null when PyYAML has none),
// where libyaml reads the text as PyYAML's own parser would; otherwise, and whenever anything
// goes wrong on the way, slow(), which reads `file` from its start again: what it returns or
// raises is then what the result is. (load_config.cpp says which texts the two parsers read
// differently.) `yaml` is the module whose load is called.
interp::Ref fast_yaml_document(PyObject* file, PyObject* yaml, PyObject* fast,
                               const std::function<interp::Ref()>& slow);

// load_config(file_path): the inventory document (module function).
interp::Ref load_config(PyObject* file_path);

} // namespace inventory
