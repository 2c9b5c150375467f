/*
 * Finds a free name by trying to create each candidate in turn, so the creation itself settles who
 * gets a name.
 */
#include "records/numbered_file.h"

#include "interp/constants.h"
#include "interp/error.h"

namespace records {

using namespace interp;

Ref open_numbered(const std::function<Ref(long)>& name_for,
                  const std::function<Ref(PyObject*)>& open_new, Ref& chosen) {
    for (long n = 1;; ++n) {
        Ref name = name_for(n);
        try {
            Ref file = open_new(name.get());
            chosen = std::move(name);
            return file;
        } catch (const Error&) {
            // Another error, such as a missing directory, would recur for every n and never end
            // the loop.
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                throw;
            }
            // The next name_for call must not start with an exception pending.
            PyErr_Clear();
        }
    }
}

Ref numbered_suffix(long n) {
    if (n == 1) {
        return Ref::borrow(k::empty_str);
    }
    return require(PyUnicode_FromFormat("_%ld", n));
}

} // namespace records
