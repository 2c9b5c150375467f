// try/finally:
//
//     try:
//         body()
//     finally:
//         last()
//
// `last` runs however `body` ends. While it runs after a failure, the exception in flight is
// the one being handled (an exception of `last` gets it as its __context__ and replaces it);
// otherwise the exception goes on once `last` is done.
#pragma once

#include "interp/error.h"
#include "interp/ref.h"

#include <utility>

namespace interp {

template <class Body, class Last> void finally(Body&& body, Last&& last) {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        error_from_current_exception();
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        {
            Handling handling(raised.get());
            last();
        }
        PyErr_SetRaisedException(raised.release());
        raise();
    }
    std::forward<Last>(last)();
}

} // namespace interp
