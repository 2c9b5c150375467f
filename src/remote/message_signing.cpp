/*
 * Turns three command-line options into a tuple of paths and switches a Celery application over to
 * signed messages with it. One table, signing_options, drives the declaring, the lookup and the
 * checking of the options, and its order is also the order of the tuple that sign_messages
 * unpacks. The arguments must be declared on the parser before its result reaches
 * signing_argument, whose tuple then goes to sign_messages. A bad option leaves through
 * parser.error as a Python exception, so a returned tuple has passed the checks.
 */
#include "remote/message_signing.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/os_error.h"
#include "interp/text.h"
#include "interp/with.h"

#include <array>

namespace remote {

using namespace interp;

namespace {

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

struct SigningOption {
    const char* flag;
    const char* dest;
    const char* metavar;
    const char* help;
};

// The order matters: check_usable picks its test by the index here, and signing_argument packs the
// values in this order for sign_messages to read as items 0, 1 and 2.
constexpr std::array<SigningOption, 3> signing_options = {{
    {"--sign-key", "sign_key", "FILE",
     "sign the tasks and records on the broker with this private key (PEM, RSA, without a "
     "passphrase); with --sign-cert and --sign-certs"},
    {"--sign-cert", "sign_cert", "FILE", "the X.509 certificate (PEM) of --sign-key"},
    {"--sign-certs", "sign_certs", "PATH",
     "read only messages signed by a certificate found here (a PEM file, a folder of them, or "
     "a glob pattern)"},
}};

// argparse's error() raises SystemExit, which leaves through the call itself. The SystemError
// covers a parser whose error() returns, so that [[noreturn]] holds.
[[noreturn]] void usage_error(PyObject* parser, PyObject* message) {
    Ref ignored = method(parser, s::error, message);
    PyErr_SetString(PyExc_SystemError, "parser.error() returned");
    raise();
}

// The content is assigned to a variable outside the block, so it outlives the file, which is
// closed when the block ends.
Ref read_text(PyObject* path) {
    Ref file = call(global(s::open), path, kw(s::encoding, s::utf_8));
    Ref content;
    with(file, [&](PyObject* f) { content = method(f, s::read); });
    return content;
}

// Celery's own reading of the file of `option` (`index` in signing_options): a usage error
// when it cannot be used.
void check_usable(PyObject* parser, std::size_t index, PyObject* path) {
    Ref security = import("celery.security.key");
    Ref certificate = import("celery.security.certificate");
    Ref security_error = attr(import("celery.exceptions"), text_of("SecurityError").get());
    try {
        // Building the object is the whole test; it is dropped at once, and sign_messages later
        // passes on the path, not the content.
        if (index == 0) {
            Ref key = call(attr(security, text_of("PrivateKey").get()), read_text(path));
        } else if (index == 1) {
            Ref cert = call(attr(certificate, text_of("Certificate").get()), read_text(path));
        } else {
            Ref store = call(attr(certificate, text_of("FSCertStore").get()), path);
            // itercerts() yields lazily, so a list is made to count it: a glob pattern that
            // matches no file gives an empty store without an error of its own.
            Ref certs = call(reinterpret_cast<PyObject*>(&PyList_Type),
                             method(store, text_of("itercerts").get()));
            if (PyList_GET_SIZE(certs.get()) == 0) {
                PyErr_SetString(PyExc_ValueError, "no certificate there");
                raise();
            }
        }
    } catch (const Error&) {
        // A file that is not UTF-8 text lands here too, as UnicodeDecodeError is a ValueError.
        // Anything else, such as a failed import, is no fault of the option and passes through.
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(security_error.get())) {
            throw;
        }
        // Taking the exception also clears it, so that parser.error is called with none pending.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        usage_error(parser,
                    text(s::argument_, text_of(signing_options[index].flag), s::colon_cannot_use_,
                         require(PyObject_Repr(path)), s::colon_blank, failure_words(exc.get()))
                        .get());
    }
}

} // namespace

void add_signing_arguments(PyObject* group) {
    for (const SigningOption& option : signing_options) {
        Ref ignored =
            method(group, s::add_argument, text_of(option.flag), kw(s::dest, text_of(option.dest)),
                   kw(s::metavar, text_of(option.metavar)), kw(s::help, text_of(option.help)));
    }
}

// First means first in the table, whatever the order on the command line.
Ref first_signing_option(PyObject* args) {
    for (const SigningOption& option : signing_options) {
        if (attr(args, text_of(option.dest).get()).get() != Py_None) {
            return text_of(option.flag);
        }
    }
    return {};
}

Ref signing_argument(PyObject* parser, PyObject* args) {
    std::array<Ref, 3> values;
    int first_given = -1;
    int first_missing = -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = attr(args, text_of(signing_options[i].dest).get());
        if (values[i].get() != Py_None && first_given < 0) {
            first_given = static_cast<int>(i);
        }
        // With --sign-cert alone, first_missing is 0 and first_given is 1, which reads "argument
        // --sign-key: needed with --sign-cert". Only None counts as missing; an empty string
        // counts as given.
        if (values[i].get() == Py_None && first_missing < 0) {
            first_missing = static_cast<int>(i);
        }
    }
    if (first_given < 0) {
        return Ref::borrow(Py_None);
    }
    if (first_missing >= 0) {
        usage_error(parser,
                    text(s::argument_, text_of(signing_options[first_missing].flag),
                         text_of(": needed with "), text_of(signing_options[first_given].flag))
                        .get());
    }
    // Reached only with all three given, so no None is passed on as a path.
    for (std::size_t i = 0; i < values.size(); ++i) {
        check_usable(parser, i, values[i].get());
    }
    return require(PyTuple_Pack(3, values[0].get(), values[1].get(), values[2].get()));
}

void sign_messages(PyObject* app, PyObject* signing) {
    Ref auth = text_of("auth");
    Ref settings = require(PyDict_New());
    check(PyDict_SetItemString(settings.get(), "task_serializer", auth.get()));
    check(PyDict_SetItemString(settings.get(), "accept_content", list_of(auth).get()));
    check(PyDict_SetItemString(settings.get(), "security_key", PyTuple_GET_ITEM(signing, 0)));
    check(
        PyDict_SetItemString(settings.get(), "security_certificate", PyTuple_GET_ITEM(signing, 1)));
    check(
        PyDict_SetItemString(settings.get(), "security_cert_store", PyTuple_GET_ITEM(signing, 2)));
    check(PyDict_SetItemString(settings.get(), "security_digest", text_of("sha256").get()));
    Ref ignored = method(attr(app, s::conf), s::update, settings);
    // This must follow the update: setup_security takes the key, the certificate and the store
    // from app.conf. JSON is the format of the content inside the signed envelope.
    ignored = method(app, text_of("setup_security").get(),
                     kw(text_of("allowed_serializers").get(), list_of(s::json)),
                     kw(s::serializer, s::json));
}

} // namespace remote
