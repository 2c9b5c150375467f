#include "records/file_names.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/text.h"
#include "records/numbered_file.h"

namespace records {

using namespace interp;

Ref device_file_name_part(PyObject* hostname) {
    Ref name = str(hostname);
    name = require(PyUnicode_Replace(name.get(), s::slash, s::underscore, -1));
    return require(PyUnicode_Replace(name.get(), k::nul, s::underscore, -1));
}

Ref device_file_name(PyObject* name_part, long n) {
    Ref file_name =
        text(name_part, s::underscore, global(s::timestamp), numbered_suffix(n), s::dot_txt);
    return method(attr(global(s::os), s::path), s::join, global(s::results_dir), file_name);
}

Ref csv_file_name(long n) {
    return text(s::command_results_, global(s::timestamp), numbered_suffix(n), s::dot_csv);
}

} // namespace records
