// Signed messages on a shared broker: the tasks, the workers' records and the remote control
// messages (revoke, the inspection) travel in Celery's `auth` serializer, signed with a private
// key and checked against a store of trusted certificates, so that whoever else can write to
// the broker can neither start sessions nor forge records. As Python:
//
//     def add_signing_arguments(group):
//         group.add_argument("--sign-key", metavar="FILE", help=...)     # PEM, RSA, no passphrase
//         group.add_argument("--sign-cert", metavar="FILE", help=...)    # its X.509 certificate
//         group.add_argument("--sign-certs", metavar="PATH", help=...)   # trusted: a file, a
//                                                                        # folder or a glob
//     def signing_argument(parser, args):               # None, or (key, cert, certs)
//         given = {o: v for o, v in <the three> if v is not None}
//         if not given: return None
//         if len(given) < 3:
//             parser.error(f"argument {<the first missing>}: needed with {<the first given>}")
//         try:
//             PrivateKey(read(key)); Certificate(read(cert))
//             if not FSCertStore(certs).itercerts(): raise ValueError("no certificate there")
//         except (OSError, ValueError, SecurityError) as exc:
//             parser.error(f"argument {option}: cannot use {path!r}: {exc}")
//         return (key, cert, certs)
//
//     def sign_messages(app, signing):
//         key, cert, certs = signing
//         app.conf.update(task_serializer="auth", accept_content=["auth"],
//                         security_key=key, security_certificate=cert,
//                         security_cert_store=certs, security_digest="sha256")
//         app.setup_security(allowed_serializers=["json"], serializer="json")
//
// setup_security sets the serializers of the whole process (kombu's registry): from then on
// nothing but JSON and signed messages is read in it.
#pragma once

#include "interp/ref.h"

namespace remote {

void add_signing_arguments(PyObject* group);

// The signing the options of `args` ask for: None, or a tuple (key, cert, certs) of paths that
// were read and found usable. Given only in part, or with a file that cannot be used, it ends
// the command through parser.error (exit status 2).
[[nodiscard]] interp::Ref signing_argument(PyObject* parser, PyObject* args);

// The first of the signing options given in `args` ("--sign-key", ...), or null for none.
[[nodiscard]] interp::Ref first_signing_option(PyObject* args);

// The Celery application `app` signs what it sends and reads only what is signed by a
// certificate of the store (`signing`: a tuple from signing_argument).
void sign_messages(PyObject* app, PyObject* signing);

} // namespace remote
