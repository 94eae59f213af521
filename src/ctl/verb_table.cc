// The verb table: one entry per verb, in help order. Adding a verb is one entry here, its entry
// point in verbs.h and its file (verb_NAME.cc, on the pieces of verb.h) in src/ctl/CMakeLists.txt.

#include "ctl/ctl.h"
#include "ctl/verbs.h"
#include "pki/pki.h"

namespace vorrel::ctl {

namespace {

const Verb kVerbs[] = {
    {"run", "run a program and its arguments (no shell) on every target", RunMain},
    {"sh", "run a command line through /bin/sh -c on every target", ShMain},
    {"service", "start, stop, restart or query a systemd service on every target", ServiceMain},
    {"copy", "copy a local file to a path on every target, atomically", CopyMain},
    {"fetch", "fetch a file from every target into DESTDIR/HOST/NAME", FetchMain},
    {"info", "print what every target is: version, host, kernel, uptime, our identity, features", InfoMain},
    {"ping", "check that every target answers over TCP, TLS and RPC (no side effect)", PingMain},
    {"hosts", "print the selected targets; sends nothing", HostsMain},
    {"pki", "make a CA and certificates, revoke them, write the CRL, check both", pki::Main},
};

}  // namespace

std::span<const Verb> Verbs() { return kVerbs; }

}  // namespace vorrel::ctl
